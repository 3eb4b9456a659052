/*
 * Keeps a log of data channel callbacks that tests can query, wait on and hook into. Each callback
 * turns its arguments into an event name, a list of integers and, where it has one, a payload, and
 * passes them to record(). That method appends the event under mutex_, wakes waiters through
 * changed_, then runs the matching hooks with the mutex free. Readers get copies, so callback
 * threads may keep adding events while a test inspects its result.
 */
#include "relay/p2p/test_support/recording_listener.h"

#include <chrono>
#include <cstring>

namespace mirado {

std::vector<ListenerEvent> RecordingListener::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<ListenerEvent> RecordingListener::named(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ListenerEvent> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

// Drops the events only. Hooks and the payload setting stay, and a later waitForCount() counts
// from zero again.
void RecordingListener::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// The predicate is tested before the first sleep, so an event that is already recorded satisfies
// the wait at once. On timeout the result is the predicate's final value. It runs with mutex_ held
// and that mutex is not recursive, so it must look only at the vector it is given and not call
// events(), named() or another method that locks.
bool RecordingListener::waitFor(
    const std::function<bool(const std::vector<ListenerEvent>&)>& pred, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return pred(events_); });
}

// Counts what the log holds now, not just events that arrive during the wait. With two "video"
// events recorded, n = 3 waits for one more and n = 2 returns true immediately; n = 0 is true even
// for an empty log.
bool RecordingListener::waitForCount(const std::string& name, size_t n, int timeoutMs) const {
    return waitFor(
        [&](const std::vector<ListenerEvent>& events) {
            size_t seen = 0;
            for (const auto& e : events) seen += e.name == name;
            return seen >= n;
        },
        timeoutMs);
}

// Adds a hook and replaces none: two hooks under one name both run, in the order they were set.
// Events recorded earlier are not replayed to it.
void RecordingListener::setHook(const std::string& name,
                                std::function<void(const ListenerEvent&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.emplace_back(name, std::move(hook));
}

// Affects events recorded from now on; bytes already stored are left alone.
void RecordingListener::keepPayloads(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepPayloads_ = keep;
}

void RecordingListener::record(std::string name, std::vector<long long> ints, const void* data,
                               size_t length) {
    // The name is moved into the event here, so the code below must compare event.name; the
    // parameter no longer holds the text.
    ListenerEvent event{std::move(name), std::move(ints), {}};
    std::vector<std::function<void(const ListenerEvent&)>> hooks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool frame = event.name == "video" || event.name == "audio";
        // Only the exact names "video" and "audio" count as frames. Their bytes are dropped unless
        // keepPayloads_ is set, which keeps long streams from filling memory, while other payloads
        // are copied either way. The copy is needed because the caller's buffer is only borrowed
        // for the call.
        if (data != nullptr && (keepPayloads_ || !frame)) {
            const auto* p = static_cast<const uint8_t*>(data);
            event.bytes.assign(p, p + length);
        }
        // The log gets its own copy. The hooks below use the local event, since a reference into
        // events_ could dangle once another thread appends or clears.
        events_.push_back(event);
        // Matching hooks are copied out so that they can run after the unlock. A hook may
        // therefore call events(), clear() or setHook() without deadlock, and one set meanwhile
        // does not see this event.
        for (const auto& [hookName, hook] : hooks_)
            if (hookName == event.name) hooks.push_back(hook);
    }
    // Waiters are woken before the hooks run, so a finished wait does not prove that a hook has
    // completed. Hooks run on the calling thread, and record() returns only after the last one.
    changed_.notify_all();
    for (const auto& hook : hooks) hook(event);
}

void RecordingListener::onConnecting(DataChannel*) { record("connecting", {}); }
// The address text becomes the event's bytes, without a terminating zero. A null ip leaves the
// bytes empty but still records mode and port.
void RecordingListener::onConnected(int mode, const char* ip, uint16_t port) {
    record("connected", {mode, port}, ip, ip != nullptr ? strlen(ip) : 0);
}
void RecordingListener::onModeChanged(int mode, const char* ip, uint16_t port) {
    record("modeChanged", {mode, port}, ip, ip != nullptr ? strlen(ip) : 0);
}
void RecordingListener::onDisconnected(int errcode) { record("disconnected", {errcode}); }
void RecordingListener::onAuthorized(int loginRs, int loginPermit) {
    record("authorized", {loginRs, loginPermit});
}
void RecordingListener::onDataRate(uint32_t bytesPerSecond) { record("dataRate", {bytesPerSecond}); }
void RecordingListener::onReConnecting() { record("reconnecting", {}); }
// The format block is copied even when frame payloads are off, because "format" is not a frame
// name.
void RecordingListener::onAVStreamFormat(void* format, uint32_t length) {
    record("format", {length}, format, length);
}
// The length stays in the integers when the bytes are dropped: a 1000-byte frame then gives {1000,
// timestamp} and no bytes.
void RecordingListener::onAudioData(const void* data, uint32_t length, uint32_t timestamp) {
    record("audio", {length, timestamp}, data, length);
}
void RecordingListener::onVideoData(const void* data, uint32_t length, uint32_t frameIndex,
                                    uint32_t timestamp, int isIFrame) {
    record("video", {length, frameIndex, timestamp, isIFrame}, data, length);
}
void RecordingListener::onIOCtrl(uint16_t type, const void* data, uint16_t length) {
    record("ioctrl", {type, length}, data, length);
}
void RecordingListener::onKeepliveResp(int value) { record("keepalive", {value}); }
void RecordingListener::onTalkingResp(int result, int audioCodec, int channels, int sampleRate,
                                      int bitsPerSample, int action) {
    record("talk", {result, audioCodec, channels, sampleRate, bitsPerSample, action});
}
void RecordingListener::onVideoConnResp(int a, int b, int c) { record("videoConn", {a, b, c}); }
// Of the second buffer only manuLength is kept. The video bytes are stored whatever keepPayloads_
// says, as "videoManu" differs from "video".
void RecordingListener::onVideoDataManu(const void* video, uint32_t length, const void*,
                                        uint32_t manuLength, uint32_t frameIndex,
                                        uint32_t timestamp, int isIFrame) {
    record("videoManu", {length, manuLength, frameIndex, timestamp, isIFrame}, video, length);
}
void RecordingListener::onAudioDataManu(const void* audio, uint32_t length, const void*,
                                        uint32_t manuLength, uint32_t timestamp) {
    record("audioManu", {length, manuLength, timestamp}, audio, length);
}
void RecordingListener::onIOCtrlByManu(const void* data, uint16_t length) {
    record("ioctrlManu", {length}, data, length);
}
void RecordingListener::onRemoteFileSearchResp(int result, int count) {
    record("fileSearch", {result, count});
}
void RecordingListener::onRemoteFileSearchItem(const char* name, int v0, int v1, int v2, int v3,
                                               int v4, int v5, int v6, int v7, int v8, int v9,
                                               int v10, int v11, int v12, int v13, int v14,
                                               int v15) {
    record("fileItem", {v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15}, name,
           strlen(name));
}
void RecordingListener::onRemoteFileResp(int kind, int result, int value) {
    record("fileResp", {kind, result, value});
}
void RecordingListener::onRemoteFileEOF() { record("fileEof", {}); }
void RecordingListener::onRemoteFileCtrlResp(int a, int b) { record("fileCtrl", {a, b}); }
void RecordingListener::onRemoteFileSearchResp2(int result, int count) {
    record("fileSearch2", {result, count});
}
void RecordingListener::onRemoteFileSearchItem2(int v0, int v1, int v2, int v3, int v4, int v5,
                                                int v6, int v7, int v8, int v9, int v10, int v11,
                                                int v12, int v13, int v14) {
    record("fileItem2", {v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14});
}
void RecordingListener::onRemoteFileCtrlResp2(int a, int b) { record("fileCtrl2", {a, b}); }
void RecordingListener::onRemoteFileResp2(int kind, int result, int value) {
    record("fileResp2", {kind, result, value});
}
void RecordingListener::onEndofPlaybackRequest2(int value) { record("playbackEnd2", {value}); }
void RecordingListener::onGetPlayBackVersionRsp(int a, int b) {
    record("playbackVersion", {a, b});
}
void RecordingListener::onDownloadResp(int a, int b) { record("downloadResp", {a, b}); }
// The integer list keeps length even if data is null, in which case the bytes stay empty.
void RecordingListener::onDownloadData(void* data, int length) {
    record("downloadData", {length}, data, static_cast<size_t>(length));
}
void RecordingListener::onDownloadDataInfo(int a, int b) { record("downloadInfo", {a, b}); }
void RecordingListener::onDownloadEOF(int value) { record("downloadEof", {value}); }
void RecordingListener::onSwitchStreamResp(void* data, int length) {
    record("switchStream", {length}, data, static_cast<size_t>(length));
}
void RecordingListener::onOpenVideoProcess(int code) { record("openVideo", {code}); }
// The two text arguments are not recorded, so e is the third integer, at index 2.
void RecordingListener::onPanoFileDownload(int a, int b, char*, char*, int e) {
    record("pano", {a, b, e});
}
void RecordingListener::onChangePwdResp(int a, int b) { record("changePwd", {a, b}); }
void RecordingListener::onOptLockResp(int a, int b) { record("optLock", {a, b}); }
void RecordingListener::onPrivateProtocolResp(char* data, int length) {
    record("private", {length}, data, static_cast<size_t>(length));
}
void RecordingListener::onCallBackJson(char* json) {
    record("json", {}, json, json != nullptr ? strlen(json) : 0);
}

}  // namespace mirado
