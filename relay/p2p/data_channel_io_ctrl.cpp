#include "relay/p2p/data_channel_io_ctrl.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "relay/foundation/byte_order.h"
#include "relay/foundation/mir_log.h"
#include "relay/foundation/time_format_tool.h"
#include "relay/net/print_flag.h"

namespace mirado {
namespace {

constexpr const char* kTag = "DataChannelIOCtrl";

// The smallest value each fixed-layout reply needs for the fields read.
uint16_t minimumLength(uint16_t type) {
    // Each bound follows from the last byte that onTlv reads. The search item reads v[329] and so
    // needs 330 bytes; the playback reply copies 36 bytes from offset 16 and so needs 52. Whoever
    // reads a further field there must raise the bound here.
    switch (type) {
        case TLV_T_KEEP_ALIVE_ANSWER:
            return 2;
        case TLV_T_TALK_RSP:
            return 20;
        case TLV_T_FILE_SEARCH_RSP:
            return 4;
        case TLV_T_FILE_SEARCH_ITEM:
            return 330;
        case TLV_T_FILE_RSP:
            return 1;
        case TLV_T_LIST_RSP:
            return 2;
        case TLV_T_PLAYBACK_RSP:
            return 52;
        case TLV_T_PLAYBACK_CTRL_RSP:
            return 2;
        case TLV_T_SEARCH2_RSP:
            return 8;
        case TLV_T_SEARCH2_ITEM:
            return 64;
        case TLV_T_PLAYBACK2_RSP:
            return 44;
        case TLV_T_PLAYBACK2_CTRL_RSP:
            return 2;
        case TLV_T_PLAYBACK2_END:
            return 4;
        case TLV_T_PLAYBACK_VERSION_RSP:
            return 8;
        case TLV_T_DEVICE_CLOSE:
            return 4;
        case TLV_T_APP_JSON:
            return 4;
        default:
            return 1;
    }
}

// For these types onParse takes the rest of the packet as the value and ignores the TLV's own
// length.
bool isFrameTlv(uint16_t type) {
    switch (type) {
        case TLV_T_AUDIO_DATA:
        case TLV_T_VIDEO_IFRAME_DATA:
        case TLV_T_VIDEO_PFRAME_DATA:
        case TLV_T_VIDEO_IFRAME_FIRST:
        case TLV_T_VIDEO_PFRAME_FIRST:
        case TLV_T_VIDEO_FRAME_MIDDLE:
        case TLV_T_VIDEO_FRAME_LAST:
            return true;
        default:
            return false;
    }
}

int i32(const uint8_t* p) {
    return static_cast<int>(U32LE_AT(p));
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Cameras whose P-frames after a lost frame must wait for the next I-frame.
bool gapNeedsIFrame(const std::string& id) {
    for (const char* prefix : {"xf", "zh", "zp", "korvani"})
        if (startsWith(id, prefix)) return true;
    return false;
}

// A missing item and one that is not a number both give 0, so the caller cannot tell them from a
// real 0.
int jsonInt(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valueint : 0;
}

}  // namespace

DataChannelIOCtrl::DataChannelIOCtrl(OnDataChannelListener* listener, unsigned id,
                                     StreamOwner* channel)
    : listener_(listener), id_(id), channel_(channel) {}

// The flag makes the next onParse give the new listener the stored format and hold back video
// until an I-frame, as this listener has none of the earlier frames.
void DataChannelIOCtrl::setOnDataChannelListener(OnDataChannelListener* listener) {
    listener_.store(listener);
    listenerChanged_.store(true);
}

void DataChannelIOCtrl::setStreamInfo(const char* deviceId, int dataType) {
    deviceId_ = deviceId != nullptr ? deviceId : "";
    dataType_ = dataType;
}

void DataChannelIOCtrl::storeStreamFormat(const void* format, unsigned length) {
    const unsigned n = length < sizeof format_ ? length : sizeof format_;
    // Cleared first, so a short format ends in zeros and not in bytes of the one before. A longer
    // one is cut to the size of the field.
    memset(&format_, 0, sizeof format_);
    if (format != nullptr) memcpy(format_.bytes, format, n);
}

void DataChannelIOCtrl::onAVStreamFormat(const void* format, unsigned length) {
    storeStreamFormat(format, length);
    // The listener is told 40 bytes whatever length came in.
    if (OnDataChannelListener* l = listener_.load()) l->onAVStreamFormat(format_.bytes, 40);
}

// Forgets the half-read packet, the split frame and the video position of the last login. The
// stream format and the last frame information are kept.
void DataChannelIOCtrl::resetForLogin() {
    resetDataBuffer();
    haveIFrame_ = false;
    lastVideoIndex_ = 0;
    dropFragment();
}

// DataChannel asks iFrameSeen() when it judges whether a login brought video, so after a reset a
// new I-frame has to arrive. haveIFrame_, which gates delivery, is not touched here.
int DataChannelIOCtrl::resetDataBuffer() {
    iFrameSeen_ = false;
    return OWSPParser::resetDataBuffer();
}

// With the mark off, middle and last parts are ignored until a new first part arrives.
void DataChannelIOCtrl::dropFragment() {
    fragmentActive_ = false;
    fragment_.clear();
}

uint32_t DataChannelIOCtrl::streamTime(uint8_t kind, uint16_t days, uint32_t stamp) const {
    // Kind 4 counts days and milliseconds since 1970; applications are given
    // the local time of day of that moment, which falls back at midnight
    // (the relay's frame path carries its stream time on across it).
    if (kind != 4) return stamp;
    int64_t timeOfDay = 0;
    TimeFormatTool::formatGmTimestamp(timeOfDay, static_cast<int64_t>(days) * 86'400'000 + stamp);
    return static_cast<uint32_t>(timeOfDay);
}

// Walks one packet. Without a listener the packet is dropped whole, before it can change the frame
// information or a split frame.
int DataChannelIOCtrl::onParse(uint8_t* packet, uint32_t length) {
    OnDataChannelListener* l = listener_.load();
    if (l == nullptr) return 0;
    // The exchange clears the flag as it reads it, so one change of listener is handled once.
    if (listenerChanged_.exchange(false)) {
        l->onAVStreamFormat(format_.bytes, 40);
        haveIFrame_ = false;
    }
    Packet p;
    uint32_t at = kOwspHeadSize;
    // The condition keeps the four header fields' bytes inside the packet before they are read. A
    // type of 0 ends the walk.
    while (at + kTlvHeadSize <= length) {
        const uint16_t type = U16LE_AT(packet + at);
        const uint16_t tlvLength = U16LE_AT(packet + at + 2);
        uint8_t* value = packet + at + kTlvHeadSize;
        if (type == 0) break;
        if (isFrameTlv(type)) {
            // The length is what remains of the packet, as the 16-bit field could not state a
            // frame above 65,535 bytes. Nothing can follow such a TLV, hence the break.
            onFrameTlv(type, value, length - at - static_cast<uint32_t>(kTlvHeadSize), p);
            break;
        }
        // After an empty value or one that runs past the packet, the next TLV cannot be found, so
        // the walk stops. What was gathered before is still delivered.
        if (tlvLength == 0 || tlvLength > length - at - kTlvHeadSize) break;
        // Here the length does fit the packet, so just this TLV is skipped and the walk goes on
        // behind it.
        if (tlvLength < minimumLength(type)) {
            __mir_log_print(MIR_LOG_ERROR, kTag, "id: %u, tlv %u too short: %u", id_, type,
                            tlvLength);
        } else {
            onTlv(l, type, value, tlvLength, p);
        }
        at += static_cast<uint32_t>(kTlvHeadSize) + tlvLength;
    }
    deliver(l, p);
    return 0;
}

// Packet receives pointers, not copies. They lead into the packet buffer or into fragment_, and
// hold until deliver returns in the same onParse call.
void DataChannelIOCtrl::onFrameTlv(uint16_t type, const uint8_t* value, uint32_t length,
                                   Packet& p) {
    if (length == 0) return;
    switch (type) {
        case TLV_T_AUDIO_DATA:
            p.audio = {value, length};
            return;
        case TLV_T_VIDEO_IFRAME_DATA:
        case TLV_T_VIDEO_PFRAME_DATA:
            p.video = {value, length};
            p.videoIsI = type == TLV_T_VIDEO_IFRAME_DATA;
            // Set on arrival, before deliver decides whether the listener gets the frame.
            if (p.videoIsI) iFrameSeen_ = true;
            return;
        case TLV_T_VIDEO_IFRAME_FIRST:
        case TLV_T_VIDEO_PFRAME_FIRST: {
            // The total size comes from the last frame information and bounds all later parts. It
            // must fit the parser's capacity, so a wrong value cannot ask for a huge buffer.
            // Information of 12 bytes or fewer leaves it at 0, and then any first part is dropped.
            const uint32_t size = U32LE_AT(videoInfo_ + 12);
            if (size > capacity() || length > size) {
                dropFragment();
                return;
            }
            // Replaces whatever an unfinished earlier frame had left.
            fragment_.assign(value, value + length);
            fragment_.reserve(size);
            fragmentSize_ = size;
            fragmentActive_ = true;
            fragmentIsI_ = type == TLV_T_VIDEO_IFRAME_FIRST;
            return;
        }
        default: {  // middle or last part
            if (!fragmentActive_) return;
            // The gathered bytes never exceed fragmentSize_, so the subtraction cannot wrap. With
            // 5000 announced and 3000 present, a part of 2000 fits and one of 2001 drops the
            // frame.
            if (length > fragmentSize_ - fragment_.size()) {
                dropFragment();
                return;
            }
            fragment_.insert(fragment_.end(), value, value + length);
            if (type == TLV_T_VIDEO_FRAME_LAST) {
                p.video = {fragment_.data(), static_cast<uint32_t>(fragment_.size())};
                p.videoIsI = fragmentIsI_;
                if (p.videoIsI) iFrameSeen_ = true;
                fragmentActive_ = false;  // the bytes stay until delivered
            }
            return;
        }
    }
}

// Relies on onParse having checked the length against minimumLength, so the fixed offsets below
// are read without tests. Types outside that table are sure of one byte and must look at the
// length themselves.
void DataChannelIOCtrl::onTlv(OnDataChannelListener* l, uint16_t type, uint8_t* v, uint16_t length,
                              Packet& p) {
    switch (type) {
        case TLV_T_KEEP_ALIVE_ANSWER:
            l->onKeepliveResp(U16LE_AT(v));
            break;
        case TLV_T_AUDIO_INFO:
            memcpy(p.audioInfo, v, length < 8 ? length : 8);
            break;
        case TLV_T_VIDEO_FRAME_INFO:
        case TLV_T_VIDEO_FRAME_INFO_EX:
        case TLV_T_VIDEO_FRAME_INFO_EX2:
            // Cleared first, so a shorter TLV does not leave fields of the frame before. The copy
            // outlives the packet because the parts of a split frame come in later ones.
            memset(videoInfo_, 0, sizeof videoInfo_);
            memcpy(videoInfo_, v, length < 16 ? length : 16);
            break;
        case TLV_T_MANU_DATA:
        case TLV_T_MANU_DATA_EX:
            p.manu = {v, length};
            break;
        case TLV_T_STREAM_FORMAT_INFO:
            onAVStreamFormat(v, length);
            break;
        case TLV_T_TALK_RSP:
            // The last argument is 0 for this binary reply and 1 for the one parseAppJsonForTalk
            // reports.
            l->onTalkingResp(U16LE_AT(v), U16LE_AT(v + 12), U16LE_AT(v + 14), i32(v + 4),
                             U16LE_AT(v + 18), 0);
            break;
        case TLV_T_FILE_SEARCH_RSP:
            l->onRemoteFileSearchResp(v[0], U16LE_AT(v + 2) + v[1]);
            break;
        case TLV_T_FILE_SEARCH_ITEM: {
            // One byte more than the field and all zero, so the name is terminated even when it
            // fills its 264 bytes.
            char name[265] = {};
            memcpy(name, v, 264);
            l->onRemoteFileSearchItem(name, v[329], i32(v + 264), i32(v + 276), i32(v + 280),
                                      i32(v + 284), i32(v + 288), i32(v + 292), i32(v + 296),
                                      i32(v + 272), i32(v + 304), i32(v + 308), i32(v + 312),
                                      i32(v + 316), i32(v + 320), i32(v + 324), i32(v + 300));
            break;
        }
        case TLV_T_FILE_RSP:
            l->onRemoteFileResp(1, v[0], 0);
            break;
        case TLV_T_FILE_EOF:
            l->onRemoteFileEOF();
            break;
        case TLV_T_VIDEOMODE_RSP:
            // After a switch the frames belong to another stream: the index starts afresh and
            // video waits for an I-frame. A reply of any other length is at most logged.
            if (length == 24) {
                l->onSwitchStreamResp(v, 24);
                lastVideoIndex_ = 0;
                haveIFrame_ = false;
            } else if (logPrint()) {
                __mir_log_print(MIR_LOG_INFO, kTag,
                                "TLV_T_VIDEOMODE_RSP .... tlv len = %d,ModeResponse = %d", length,
                                length >= 4 ? i32(v) : 0);
            }
            break;
        case TLV_T_LIST_RSP: {
            // The record count comes from the camera: pass on no more than
            // the records the TLV holds.
            const uint32_t listLength = U16LE_AT(v) * 68u + 4u;
            // Three records make 3 * 68 + 4 = 208 bytes: a TLV of 300 passes on 208 of them, one
            // of 200 is refused. Past this test the size also fits the 16-bit cast below.
            if (listLength > length) {
                __mir_log_print(MIR_LOG_ERROR, kTag, "id: %u, list of %u records in %u bytes", id_,
                                U16LE_AT(v), length);
                break;
            }
            l->onIOCtrl(type, v, static_cast<uint16_t>(listLength));
            break;
        }
        case TLV_T_MANU_IOCTRL:
        case TLV_T_MANU_IOCTRL_EX:
            l->onIOCtrlByManu(v, length);
            break;
        case TLV_T_PLAYBACK_RSP:
            l->onRemoteFileResp(2, v[0], i32(v + 8));
            // Fills bytes 4 to 39 and leaves the first four as the last stream format set them,
            // which makes up the 40 bytes passed on.
            memcpy(format_.bytes + 4, v + 16, 36);
            l->onAVStreamFormat(format_.bytes, 40);
            break;
        case TLV_T_PLAYBACK_CTRL_RSP:
            l->onRemoteFileCtrlResp(v[0], v[1]);
            break;
        case TLV_T_SEARCH2_RSP:
            l->onRemoteFileSearchResp2(v[0], i32(v + 4));
            break;
        case TLV_T_SEARCH2_ITEM:
            l->onRemoteFileSearchItem2(v[0], i32(v + 12), i32(v + 16), i32(v + 20), i32(v + 24),
                                       i32(v + 28), i32(v + 32), i32(v + 8), i32(v + 40),
                                       i32(v + 44), i32(v + 48), i32(v + 52), i32(v + 56),
                                       i32(v + 60), i32(v + 36));
            break;
        case TLV_T_PLAYBACK2_RSP:
            playBackStreamType_ = v[1];
            l->onRemoteFileResp2(2, v[0], i32(v + 4));
            memcpy(format_.bytes + 4, v + 8, 36);
            l->onAVStreamFormat(format_.bytes, 40);
            break;
        case TLV_T_PLAYBACK2_CTRL_RSP:
            l->onRemoteFileCtrlResp2(v[0], v[1]);
            break;
        case TLV_T_PLAYBACK2_END:
            l->onEndofPlaybackRequest2(i32(v));
            break;
        case TLV_T_PLAYBACK_VERSION_RSP:
            l->onGetPlayBackVersionRsp(i32(v), i32(v + 4));
            break;
        case TLV_T_DEVICE_CLOSE:
            __mir_log_print(MIR_LOG_INFO, kTag, "device Active closure socket");
            if (channel_ != nullptr) channel_->SetDevDisconn(true, i32(v));
            break;
        case TLV_T_APP_JSON:
            // The text starts after four leading bytes, and the minimum length of 4 keeps the
            // subtraction from wrapping. A result of -2 means this is no Talk reply, so the
            // listener gets the TLV untouched, leading bytes included.
            if (parseAppJsonForTalk(reinterpret_cast<const char*>(v + 4), length - 4u) == -2)
                l->onIOCtrl(type, v, length);
            break;
        default:
            l->onIOCtrl(type, v, length);
            break;
    }
}

// Makes at most one frame call per packet. Manufacturer data is looked at first, then audio, then
// video.
void DataChannelIOCtrl::deliver(OnDataChannelListener* l, Packet& p) {
    const bool hasVideo = p.video.data != nullptr;
    // Until an I-frame has come, P-frames are dropped because they cannot be decoded, while audio
    // passes. Data type 1 wants audio alone and skips this gate.
    if (dataType_ != 1 && !haveIFrame_) {
        if (hasVideo && p.videoIsI) {
            haveIFrame_ = true;
        } else {
            // An index of 0 stands for no previous frame and turns off the gap test below.
            lastVideoIndex_ = 0;
            if (hasVideo) return;
        }
    }
    const uint8_t kind = videoInfo_[1];
    const uint16_t days = U16LE_AT(videoInfo_ + 2);
    const uint32_t index = U32LE_AT(videoInfo_ + 4);
    const uint32_t stamp = U32LE_AT(videoInfo_ + 8);
    const uint32_t audioStamp = U32LE_AT(p.audioInfo + 4);
    // With manufacturer data the listener gets the raw stamp, not the result of streamTime, and
    // lastVideoIndex_ stays as it is.
    if (p.manu.data != nullptr) {
        if (hasVideo) {
            if (dataType_ == 1)
                __mir_log_print(MIR_LOG_INFO, kTag, "req audio only ,drop video data");
            else
                l->onVideoDataManu(p.video.data, p.video.length, p.manu.data, p.manu.length, index,
                                   stamp, p.videoIsI);
        } else if (p.audio.data != nullptr) {
            l->onAudioDataManu(p.audio.data, p.audio.length, p.manu.data, p.manu.length,
                               audioStamp);
        }
        return;
    }
    if (p.audio.data != nullptr && !hasVideo) {
        l->onAudioData(p.audio.data, p.audio.length,
                       streamTime(p.audioInfo[1], U16LE_AT(p.audioInfo + 2), audioStamp));
        return;
    }
    if (!hasVideo) return;
    if (dataType_ == 1) {
        __mir_log_print(MIR_LOG_INFO, kTag, "req audio only ,drop video data");
        return;
    }
    // After frame 41, frame 42 passes quietly and frame 44 is logged as a gap. The sum is
    // unsigned, so the index may wrap.
    if (lastVideoIndex_ != 0 && index != lastVideoIndex_ + 1) {
        __mir_log_print(MIR_LOG_INFO, kTag, "m_nLastVideoIndex = %u,vFrameInfo.frameIndex = %u",
                        lastVideoIndex_, index);
        __mir_log_print(MIR_LOG_INFO, kTag, "haveIFrame = %d", haveIFrame_ ? 1 : 0);
        // An I-frame after the gap needs no wait, since it decodes without the lost frames.
        if (gapNeedsIFrame(deviceId_) && !p.videoIsI) haveIFrame_ = false;
    }
    l->onVideoData(p.video.data, p.video.length, index, streamTime(kind, days, stamp), p.videoIsI);
    lastVideoIndex_ = index;
}

// Returns 1 for an accepted Talk request, -1 for a refused or malformed one, and -2 when the text
// is not JSON or not a Talk reply with a result. The caller passes on just the -2 case.
int DataChannelIOCtrl::parseAppJsonForTalk(const char* text, size_t length) {
    cJSON* root = cJSON_ParseWithLength(text, length);
    if (root == nullptr) return -2;
    int result = -2;
    // The single-pass loop lets each break lead to cJSON_Delete, so no early end leaks the tree.
    do {
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(root, "name");
        if (name == nullptr) {
            __mir_log_print(MIR_LOG_ERROR, kTag, "no name item ,null,err\n");
            break;
        }
        if (!cJSON_IsString(name)) {
            __mir_log_print(MIR_LOG_ERROR, kTag, "name item is null,err\n");
            break;
        }
        if (strcmp(name->valuestring, "Talk") != 0) break;
        const cJSON* res = cJSON_GetObjectItemCaseSensitive(root, "result");
        if (res == nullptr) {
            __mir_log_print(MIR_LOG_ERROR, kTag, "result item is null,err\n");
            break;
        }
        // From here on the text counts as a Talk reply and is no longer handed on as unknown. It
        // stays at -1 unless the result is the string "success".
        result = -1;
        if (cJSON_IsString(res)) {
            if (strcmp(res->valuestring, "success") == 0) {
                result = 1;
            } else if (strcmp(res->valuestring, "failed") != 0) {
                __mir_log_print(MIR_LOG_ERROR, kTag, "result item is err = %s\n", res->valuestring);
                // An unknown word ends the parse without telling the listener, whereas "failed"
                // goes on, so that the listener hears of the refusal.
                break;
            }
        }
        const cJSON* value = cJSON_GetObjectItemCaseSensitive(root, "value");
        if (value == nullptr) {
            __mir_log_print(MIR_LOG_ERROR, kTag, "no value item ,null,err\n");
            // Takes back a "success" that came without its value object.
            result = -1;
            break;
        }
        const int errcode = jsonInt(value, "errcode");
        const cJSON* action = cJSON_GetObjectItemCaseSensitive(value, "action");
        int codec = 0, rate = 0, channels = 0, bits = 0;
        // The codec fields are read just for errcode 1. Otherwise the listener gets zeros for all
        // four.
        if (errcode == 1) {
            const cJSON* video = cJSON_GetObjectItemCaseSensitive(value, "video");
            const cJSON* audio = cJSON_GetObjectItemCaseSensitive(value, "audio");
            // Once a check has failed, the later ones are skipped and codec goes out as 0, with
            // rate, channels and bits still 0. The video codec is checked but not passed on, and
            // result keeps its value.
            bool ok = true;
            if (!cJSON_IsString(video)) {
                __mir_log_print(MIR_LOG_ERROR, kTag, "video codec is err");
                ok = false;
            } else if (strcmp(video->valuestring, "h264") != 0 &&
                       strcmp(video->valuestring, "h265") != 0) {
                __mir_log_print(MIR_LOG_ERROR, kTag, "video item ,err  = %s", video->valuestring);
                ok = false;
            }
            if (ok && !cJSON_IsString(audio)) {
                __mir_log_print(MIR_LOG_ERROR, kTag, "audio codec is err");
                ok = false;
            } else if (ok) {
                if (strcmp(audio->valuestring, "aac") == 0)
                    codec = kTalkCodecAac;
                else if (strcmp(audio->valuestring, "G711A") == 0)
                    codec = kTalkCodecG711A;
                else if (strcmp(audio->valuestring, "G711U") == 0)
                    codec = kTalkCodecG711U;
                else {
                    __mir_log_print(MIR_LOG_ERROR, kTag, "audio item ,err  = %s",
                                    audio->valuestring);
                    ok = false;
                }
            }
            if (ok) {
                rate = jsonInt(value, "samplesRate");
                const cJSON* ch = cJSON_GetObjectItemCaseSensitive(value, "channelNumber");
                channels = jsonInt(value, "channelNumber");
                if (ch != nullptr) bits = jsonInt(value, "bitsPerSample");
            } else {
                codec = 0;
            }
        }
        // Done before the listener is told, so a talk it starts from the callback comes after the
        // clearing.
        if (channel_ != nullptr) channel_->clearAppSequences();
        // Any other action, or none, changes just the return value and makes no call.
        if (cJSON_IsNumber(action) && action->valueint == 1) {
            if (OnDataChannelListener* l = listener_.load())
                l->onTalkingResp(result, codec, channels, rate, bits, 1);
        }
    } while (false);
    // The strings and items used above belong to this tree, so nothing may refer to them after
    // this point.
    cJSON_Delete(root);
    return result;
}

}  // namespace mirado
