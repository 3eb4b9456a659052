/*
 * Turns listener callbacks into a uniform event list that tests can query or wait on. Each
 * callback passes a fixed name, its integer arguments and at most one block of bytes to record,
 * which appends the event under the mutex, wakes waiters and then runs matching hooks on the
 * calling thread. Queries return copies, so a test can inspect them while callbacks go on
 * arriving.
 */
#include "relay/p2p/test_support/channel_recorder.h"

#include <chrono>
#include <cstring>

namespace mirado {

std::vector<ListenerEvent> ChannelRecorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<ListenerEvent> ChannelRecorder::named(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ListenerEvent> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

// Only the events go; registered hooks and the payload setting stay in force.
void ChannelRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

bool ChannelRecorder::waitFor(const std::function<bool(const std::vector<ListenerEvent>&)>& pred,
                              int timeoutMs) const {
    // The wait releases the mutex while it sleeps, so record can append. The predicate is tested
    // before the first sleep, so events already present can satisfy it at once; false means it
    // still failed when the time ran out.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return pred(events_); });
}

bool ChannelRecorder::waitForCount(const std::string& name, size_t n, int timeoutMs) const {
    // The total includes everything since the last clear: with one "video" already recorded, n = 2
    // needs just one more. The lambda counts in its argument because calling count() here would
    // lock the mutex a second time.
    return waitFor(
        [&](const std::vector<ListenerEvent>& events) {
            size_t seen = 0;
            for (const auto& e : events) seen += e.name == name;
            return seen >= n;
        },
        timeoutMs);
}

void ChannelRecorder::setHook(const std::string& name,
                              std::function<void(const ListenerEvent&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hooks add up rather than replace each other: two under one name both run, in the order they
    // were set.
    hooks_.emplace_back(name, std::move(hook));
}

void ChannelRecorder::keepPayloads(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepPayloads_ = keep;
}

void ChannelRecorder::record(std::string name, std::vector<long long> ints, const void* data,
                             size_t length) {
    // The bytes start empty and stay so when data is null or a frame payload is being skipped.
    ListenerEvent event{std::move(name), std::move(ints), {}};
    std::vector<std::function<void(const ListenerEvent&)>> hooks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only these two names obey keepPayloads_; "videoManu" and "audioManu" keep their bytes
        // regardless. The integers are always stored, so a skipped 5000-byte video frame still
        // shows 5000 as its first integer.
        const bool frame = event.name == "video" || event.name == "audio";
        if (data != nullptr && (keepPayloads_ || !frame)) {
            const auto* p = static_cast<const uint8_t*>(data);
            event.bytes.assign(p, p + length);
        }
        // The list gets its own copy, since the local event is still handed to the hooks after the
        // lock is gone.
        events_.push_back(event);
        for (const auto& [hookName, hook] : hooks_)
            if (hookName == event.name) hooks.push_back(hook);
    }
    // Waiters are woken before the hooks run, so a wait that returns does not prove that the hook
    // for that event has finished.
    changed_.notify_all();
    // The mutex is free here, so a hook may query this recorder or trigger another callback
    // without deadlock. An event caused by a hook lands after the one that triggered it.
    for (const auto& hook : hooks) hook(event);
}

void ChannelRecorder::onConnecting(DataChannel*) {
    record("connecting", {});
}
void ChannelRecorder::onConnected(int mode, const char* ip, uint16_t port) {
    // The address text is stored as bytes without its terminator; a null ip is never passed to
    // strlen and gives an empty block.
    record("connected", {mode, port}, ip, ip != nullptr ? strlen(ip) : 0);
}
void ChannelRecorder::onModeChanged(int mode, const char* ip, uint16_t port) {
    record("modeChanged", {mode, port}, ip, ip != nullptr ? strlen(ip) : 0);
}
void ChannelRecorder::onDisconnected(int errcode) {
    record("disconnected", {errcode});
}
void ChannelRecorder::onAuthorized(int loginRs, int loginPermit) {
    record("authorized", {loginRs, loginPermit});
}
void ChannelRecorder::onDataRate(uint32_t bytesPerSecond) {
    // A long long holds every uint32_t value, so 4294967295 stays positive in the record.
    record("dataRate", {bytesPerSecond});
}
void ChannelRecorder::onReConnecting() {
    record("reconnecting", {});
}
void ChannelRecorder::onAVStreamFormat(void* format, uint32_t length) {
    record("format", {length}, format, length);
}
void ChannelRecorder::onAudioData(const void* data, uint32_t length, uint32_t timestamp) {
    record("audio", {length, timestamp}, data, length);
}
void ChannelRecorder::onVideoData(const void* data, uint32_t length, uint32_t frameIndex,
                                  uint32_t timestamp, int isIFrame) {
    // The integers follow the order of the arguments after data: length, frame index, timestamp,
    // I-frame flag.
    record("video", {length, frameIndex, timestamp, isIFrame}, data, length);
}
void ChannelRecorder::onIOCtrl(uint16_t type, const void* data, uint16_t length) {
    record("ioctrl", {type, length}, data, length);
}
void ChannelRecorder::onKeepliveResp(int value) {
    record("keepalive", {value});
}
void ChannelRecorder::onTalkingResp(int result, int audioCodec, int channels, int sampleRate,
                                    int bitsPerSample, int action) {
    record("talk", {result, audioCodec, channels, sampleRate, bitsPerSample, action});
}
void ChannelRecorder::onVideoConnResp(int a, int b, int c) {
    record("videoConn", {a, b, c});
}
void ChannelRecorder::onVideoDataManu(const void* video, uint32_t length, const void*,
                                      uint32_t manuLength, uint32_t frameIndex, uint32_t timestamp,
                                      int isIFrame) {
    // The manu block is not stored, only its length as the second integer; the bytes are those of
    // the video argument.
    record("videoManu", {length, manuLength, frameIndex, timestamp, isIFrame}, video, length);
}
void ChannelRecorder::onAudioDataManu(const void* audio, uint32_t length, const void*,
                                      uint32_t manuLength, uint32_t timestamp) {
    record("audioManu", {length, manuLength, timestamp}, audio, length);
}
void ChannelRecorder::onIOCtrlByManu(const void* data, uint16_t length) {
    record("ioctrlManu", {length}, data, length);
}
void ChannelRecorder::onRemoteFileSearchResp(int result, int count) {
    record("fileSearch", {result, count});
}
void ChannelRecorder::onRemoteFileSearchItem(const char* name, int v0, int v1, int v2, int v3,
                                             int v4, int v5, int v6, int v7, int v8, int v9,
                                             int v10, int v11, int v12, int v13, int v14, int v15) {
    // The integer at index i is the argument vi, and the name travels in the bytes.
    record("fileItem", {v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15}, name,
           strlen(name));
}
void ChannelRecorder::onRemoteFileResp(int kind, int result, int value) {
    record("fileResp", {kind, result, value});
}
void ChannelRecorder::onRemoteFileEOF() {
    record("fileEof", {});
}
void ChannelRecorder::onRemoteFileCtrlResp(int a, int b) {
    record("fileCtrl", {a, b});
}
void ChannelRecorder::onRemoteFileSearchResp2(int result, int count) {
    // The callbacks ending in 2 get names of their own. Names are compared whole, so a count of
    // "fileSearch" leaves these out.
    record("fileSearch2", {result, count});
}
void ChannelRecorder::onRemoteFileSearchItem2(int v0, int v1, int v2, int v3, int v4, int v5,
                                              int v6, int v7, int v8, int v9, int v10, int v11,
                                              int v12, int v13, int v14) {
    // Fifteen integers here and no name, so the bytes stay empty.
    record("fileItem2", {v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14});
}
void ChannelRecorder::onRemoteFileCtrlResp2(int a, int b) {
    record("fileCtrl2", {a, b});
}
void ChannelRecorder::onRemoteFileResp2(int kind, int result, int value) {
    record("fileResp2", {kind, result, value});
}
void ChannelRecorder::onEndofPlaybackRequest2(int value) {
    record("playbackEnd2", {value});
}
void ChannelRecorder::onGetPlayBackVersionRsp(int a, int b) {
    record("playbackVersion", {a, b});
}
void ChannelRecorder::onDownloadResp(int a, int b) {
    record("downloadResp", {a, b});
}
void ChannelRecorder::onDownloadData(void* data, int length) {
    record("downloadData", {length}, data, static_cast<size_t>(length));
}
void ChannelRecorder::onDownloadDataInfo(int a, int b) {
    record("downloadInfo", {a, b});
}
void ChannelRecorder::onDownloadEOF(int value) {
    record("downloadEof", {value});
}
void ChannelRecorder::onSwitchStreamResp(void* data, int length) {
    record("switchStream", {length}, data, static_cast<size_t>(length));
}
void ChannelRecorder::onOpenVideoProcess(int code) {
    record("openVideo", {code});
}
void ChannelRecorder::onPanoFileDownload(int a, int b, char*, char*, int e) {
    // Both strings are dropped, which puts e at index 2.
    record("pano", {a, b, e});
}
void ChannelRecorder::onChangePwdResp(int a, int b) {
    record("changePwd", {a, b});
}
void ChannelRecorder::onOptLockResp(int a, int b) {
    record("optLock", {a, b});
}
void ChannelRecorder::onPrivateProtocolResp(char* data, int length) {
    record("private", {length}, data, static_cast<size_t>(length));
}
void ChannelRecorder::onCallBackJson(char* json) {
    // No length is stored as an integer; the size of the bytes gives it, 0 for a null pointer.
    record("json", {}, json, json != nullptr ? strlen(json) : 0);
}

}  // namespace mirado
