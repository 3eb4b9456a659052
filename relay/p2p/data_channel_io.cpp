// The input and output side of DataChannel: the reading loop, the data
// rate, the keep-alive, the read and no-video time-outs with the reconnect
// decision, the write path with its one pending buffer, the command
// wrappers and the app stream (talk-back).
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "relay/foundation/mir_log.h"
#include "relay/p2p/data_channel.h"

namespace mirado {
namespace {

constexpr const char* kTag = "DataChannel";
constexpr size_t kAppNodeHead = 16;
constexpr size_t kAppMaxVideoNodes = 50;
constexpr size_t kAppMaxNodes = 400;

// Each compare runs over the prefix's own length, so "bv" matches an id such as "bv0012", while an
// id shorter than the prefix fails at its closing zero.
bool startsWithAny(const char* id, std::initializer_list<const char*> prefixes) {
    for (const char* p : prefixes)
        if (strncmp(id, p, strlen(p)) == 0) return true;
    return false;
}

// Shifts put the low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The stamp the camera expects on talk-back frames: the local time of day
// in milliseconds.
uint32_t localTimeOfDayMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    // For example 01:02:03.456 gives (3600 + 120 + 3) * 1000 + 456 = 3,723,456. The value starts
    // again from 0 at local midnight.
    return static_cast<uint32_t>((local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 +
                                 tv.tv_usec / 1000);
}

}  // namespace

// ---- reading ----

void DataChannel::onReading() {
    // Strong references are taken under the lock and the waiting is done without it, so another
    // thread can stop the channel or replace the connection during the wait while these objects
    // stay alive.
    sp<Connection> connection;
    sp<DataChannelIOCtrl> io;
    {
        StateLock hold(this);
        // The loop lives by posting kWhatReading at the end of each pass. A return before that
        // point, here or below, ends it.
        if (!reading_ || connection_ == nullptr || !started_ || ioCtrl_ == nullptr) return;
        connection = connection_;
        io = ioCtrl_;
    }
    int n = 0;
    const int ready = connection->waitData(200);
    if (ready < 0) {
        n = -1;
    } else if (ready > 0) {
        // With no free byte left the read could make no progress. The reset gives up the
        // unfinished packet and also clears the I-frame mark that the login checks below ask for.
        if (io->freeBytes() == 0) io->resetDataBuffer();
        n = connection->readData(io->writePointer(), io->freeBytes(), 200);
    }
    const int64_t now = ALooper::GetNowUs();
    {
        StateLock hold(this);
        // The lock was released during the wait, so the channel may have been stopped or given
        // another connection. The result of the old one must not close or time out the new one.
        if (!started_ || connection_ != connection) return;
        if (n < 0) {
            readClosed(0);
            return;
        }
        // Silence counts as a time-out just for stream types 0 and 1, and just when this pass read
        // nothing. The limit is atomic and is loaded afresh on each pass.
        if (n == 0 && (streamType_ == 0 || streamType_ == 1) &&
            now - lastDataUs_ > readTimeoutUs_.load()) {
            readClosed(DC_ERR_READ_TIMEOUT);
            return;
        }
    }
    // The frames go to the listener without the state lock, so a callback
    // may call into the channel.
    if (n > 0) io->handleDataBytes(n);
    {
        StateLock hold(this);
        if (!started_ || connection_ != connection) return;
        // The time was taken before the frames went to the listener, so a slow callback counts
        // towards the silence measured on the next pass.
        if (n > 0) lastDataUs_ = now;
        rateBytes_ += static_cast<uint32_t>(n > 0 ? n : 0);
        // The window moves on by exactly one second, not to the present time, so the reports do
        // not drift. If the window began at 10.0 s and the pass runs at 12.3 s, this pass reports
        // all bytes so far and sets the window to 11.0 s; the next pass reports again, with just
        // the bytes that came in between.
        if (loginResult_ == 1 && now - rateWindowUs_ >= 1'000'000) {
            const uint32_t rate = rateBytes_;
            totalBytes_ += rate;
            rateWindowUs_ += 1'000'000;
            rateBytes_ = 0;
            callListener([rate](OnDataChannelListener* l) { l->onDataRate(rate); });
        }
        // An interval of 0 turns the keep-alive off. The time is noted when the message is posted,
        // not when the request is written.
        if (aliveIntervalUs_ != 0 && now - lastKeepAliveUs_ > aliveIntervalUs_) {
            postMessage(kWhatKeepAlive, 0);
            lastKeepAliveUs_ = now;
        }
        const int64_t seconds = now / 1'000'000;
        const bool checked =
            streamType_ <= 2 && ioCtrl_ != nullptr && (dataType_ == 0 || dataType_ == 2);
        // The login times are in whole seconds and 0 switches a check off. More than 30 seconds
        // after the login an I-frame must have been seen; if so, the time restarts and the check
        // comes round again.
        if (fwdLoginTime_ != 0 && checked && !startsWithAny(deviceId_, {"bv", "bc"}) &&
            seconds - fwdLoginTime_ > 30) {
            if (!ioCtrl_->iFrameSeen()) {
                readClosed(DC_ERR_READ_TIMEOUT);
                // The two login checks pass opposite values to the device: false when this one
                // fails, true when the peerLoginTime_ one does.
                if (device_ != nullptr) device_->setSelFwdConnType(false);
                return;
            }
            fwdLoginTime_ = seconds;
        }
        if (peerLoginTime_ != 0 && checked) {
            // The limit is 15 seconds, or 60 for stream type 2 with one of the listed ids. The
            // later test for "bv" and "bc" overrides both with 86,400, a full day, whatever the
            // stream type.
            int64_t limit = 15;
            if (streamType_ == 2 &&
                startsWithAny(deviceId_, {"ts", "ee", "se", "wh", "jr", "sa", "av", "bv", "bc"}))
                limit = 60;
            if (startsWithAny(deviceId_, {"bv", "bc"})) limit = 86'400;
            if (seconds - peerLoginTime_ > limit) {
                if (!ioCtrl_->iFrameSeen()) {
                    readClosed(DC_ERR_READ_TIMEOUT);
                    if (device_ != nullptr) device_->setSelFwdConnType(true);
                    return;
                }
                peerLoginTime_ = seconds;
            }
        }
        // Posted without delay, since waitData at the top of the next pass does the pacing.
        postMessage(kWhatReading, 0);
    }
}

// The callers here hold the state lock. The path is dropped first, then the end is either reported
// with the code or turned into a reconnect. A reconnect needs a login that had succeeded, a
// reconnectable channel and a device that has not closed by itself; the listener then gets
// onReConnecting and the code is not passed on.
void DataChannel::readClosed(int code) {
    dropPath();
    if (loginResult_ != 1 || !reconnectable_ || deviceClosed_) {
        reportDisconnected(code);
        return;
    }
    if (currentMode_ <= CONNECT_MODE_UDP_PRIVATE && service_->getSearchHandler() != nullptr)
        service_->getSearchHandler()->removeInList(deviceId_);
    reconnecting_ = true;
    callListener([](OnDataChannelListener* l) { l->onReConnecting(); });
    postMessage(kWhatReconnecting, 2'000'000);
}

// Takes in bytes handed over by a call instead of read from the connection, and feeds them to the
// same parser. It does not touch lastDataUs_ or the rate counters, which belong to onReading.
void DataChannel::onDSData(const uint8_t* data, unsigned long length) {
    sp<DataChannelIOCtrl> io = getIOCtrl();
    if (io == nullptr || data == nullptr) return;
    // The first test gives up an unfinished packet to make room. The second then drops a block
    // that is larger than even the emptied buffer, which memcpy would overrun.
    if (length > io->freeBytes()) io->resetDataBuffer();
    if (length > io->freeBytes()) return;
    memcpy(io->writePointer(), data, length);
    io->handleDataBytes(static_cast<int>(length));
}

void DataChannel::getReadBuffer(char** where, uint32_t& room) {
    sp<DataChannelIOCtrl> io = getIOCtrl();
    if (where == nullptr) return;
    *where = nullptr;
    room = 0;
    if (io == nullptr) return;
    if (io->freeBytes() == 0) io->resetDataBuffer();
    *where = reinterpret_cast<char*>(io->writePointer());
    room = io->freeBytes();
}

// ---- writing ----

bool DataChannel::writeInProgress() {
    if (pendingWrite_ != nullptr) return true;
    // A talk-back packet once begun goes out whole before anything else, or
    // the camera would read the next command inside it.
    std::lock_guard<std::mutex> app(appLock_);
    return appPartial_ != nullptr;
}

int DataChannel::sendingData(const uint8_t* data, size_t length) {
    if (connection_ == nullptr || writeInProgress()) return -1;
    const int written = connection_->writeData(data, static_cast<uint32_t>(length), 100);
    if (written <= 0) return -1;
    if (static_cast<size_t>(written) >= length) return 0;
    pendingWrite_ = ABuffer::CreateAsCopy(data + written, length - static_cast<size_t>(written));
    postMessage(kWhatSendRemaining, 20'000);
    return 0;
}

// Sends the bytes as they are: no packing, no wrapping and no encryption test, unlike sendData2.
int DataChannel::sendData(const uint8_t* data, unsigned length) {
    StateLock hold(this);
    if (!started_ || data == nullptr) return -1;
    return sendingData(data, length);
}

int DataChannel::sendData2(uint16_t command, const uint8_t* body, size_t length) {
    // A body too long for one TLV is refused here, before the cast to 16 bits below could cut its
    // length.
    if (tlvLength(length) < 0) return -1;
    // The listed commands go out in plain form to any device. Others are refused when the device
    // has an encryption type, with -100 instead of -1 for three commands on "cg" ids.
    switch (command) {
        case TLV_T_KEEP_ALIVE_REQUEST:
        case 433:
        case 435:
        case 1233:
        case 1237:
        case TLV_T_STOP_REQUEST:
            break;
        default:
            if (getDevEncType() != 0) {
                if (strncmp(deviceId_, "cg", 2) == 0 &&
                    (command == 425 || command == 449 || command == 477))
                    return -100;
                // The private-protocol wrapper of encrypted devices is not
                // available: nothing can be sent.
                return -1;
            }
            break;
    }
    sp<ABuffer> packet;
    if (packetOWSP(&packet, 0, command, body, static_cast<uint16_t>(length)) < 0) return -1;
    return sendDsData(packet);
}

int DataChannel::sendDsData(const sp<ABuffer>& packet) {
    if (packet == nullptr) return -1;
    StateLock hold(this);
    if (!started_) return -1;
    if (currentMode_ == CONNECT_MODE_WRAPPED) {
        // The wrapper's length field has 16 bits, low byte first: a packet of 300 bytes (0x012C)
        // is announced as 2C 01. Larger packets are refused, as their length would be cut.
        if (packet->size() > 0xFFFF) return -1;
        std::vector<uint8_t> wrapped(4 + packet->size());
        wrapped[0] = 0x07;
        wrapped[1] = 0x01;
        wrapped[2] = static_cast<uint8_t>(packet->size());
        wrapped[3] = static_cast<uint8_t>(packet->size() >> 8);
        memcpy(wrapped.data() + 4, packet->data(), packet->size());
        // Head and packet go out in one call, so a short write leaves a single tail that covers
        // both.
        return sendingData(wrapped.data(), wrapped.size());
    }
    return sendingData(packet->data(), packet->size());
}

// The body is the low byte of the channel number and three zeros. Its command is on the plain list
// of sendData2, so it also reaches encrypted devices.
int DataChannel::sendAliveReq() {
    const uint8_t body[4] = {static_cast<uint8_t>(channel_), 0, 0, 0};
    return sendData2(TLV_T_KEEP_ALIVE_REQUEST, body, sizeof body);
}

int DataChannel::sendData3(uint16_t command, const uint8_t* body, size_t length) {
    if (tlvLength(length) < 0) return -1;
    sp<ABuffer> packet;
    if (packetOWSP(&packet, 0, command, body, static_cast<uint16_t>(length)) < 0) return -1;
    StateLock hold(this);
    if (!started_ || connection_ == nullptr || writeInProgress()) return 0;
    const int written =
        connection_->writeData(packet->data(), static_cast<uint32_t>(packet->size()), 50);
    if (written == 0) return connection_->getKind() == 2 ? -1 : 0;
    if (written < 0) return 0;
    return written;
}

void DataChannel::sendRemainingData() {
    StateLock hold(this);
    if (!started_ || connection_ == nullptr || pendingWrite_ == nullptr) return;
    const int written = connection_->writeData(pendingWrite_->data(),
                                               static_cast<uint32_t>(pendingWrite_->size()), 100);
    if (written > 0 && static_cast<size_t>(written) >= pendingWrite_->size()) {
        pendingWrite_ = nullptr;
        return;
    }
    if (written > 0) {
        // Moves the window over the buffer without copying. With 400 bytes waiting and 150
        // written, the offset grows by 150 and 250 bytes remain.
        pendingWrite_->setRange(pendingWrite_->offset() + static_cast<size_t>(written),
                                pendingWrite_->size() - static_cast<size_t>(written));
    } else {
        __mir_log_print(MIR_LOG_ERROR, kTag, "id: %u, write failure", id_);
    }
    // Posted after a partial and after a failed write alike, so the tail is tried again until it
    // is gone or the channel stops.
    postMessage(kWhatSendRemaining, 20'000);
}

// ---- the app stream ----

namespace {

// A node is a head of four little-endian words, kind at 0, sequence number at 4, I-frame mark at 8
// and time at 12, followed by the frame. sendOneNode reads the same offsets, so change both
// together.
sp<ABuffer> appNode(uint32_t kind, uint32_t seq, uint32_t isIFrame, uint32_t time,
                    const uint8_t* data, size_t length) {
    sp<ABuffer> node = new ABuffer(kAppNodeHead + length);
    // Catches a buffer that did not get the size asked for, before anything is written into it.
    if (node->capacity() != kAppNodeHead + length) return nullptr;
    putLe32(node->data(), kind);
    putLe32(node->data() + 4, seq);
    putLe32(node->data() + 8, isIFrame);
    putLe32(node->data() + 12, time);
    if (length != 0) memcpy(node->data() + kAppNodeHead, data, length);
    return node;
}

}  // namespace

// The callers in this file hold appLock_. Video has to start again with an I-frame, because later
// P-frames build on frames that were just thrown away.
void DataChannel::resetAppStream() {
    appQueue_.clear();
    appPartial_ = nullptr;
    appVideoCount_ = 0;
    appNeedIFrame_ = true;
}

size_t DataChannel::queuedAppVideoFrames() {
    // The mutex is not recursive, so this must not be called with appLock_ held.
    std::lock_guard<std::mutex> hold(appLock_);
    return appVideoCount_;
}

void DataChannel::sendVideoToBuff(uint32_t seq, bool isIFrame, uint32_t time, const uint8_t* data,
                                  size_t length) {
    if (time == 0) time = localTimeOfDayMs();
    std::lock_guard<std::mutex> hold(appLock_);
    if (!isIFrame && appNeedIFrame_) {
        __mir_log_print(MIR_LOG_INFO, kTag, "app video need i frame,drop it");
        return;
    }
    appNeedIFrame_ = false;
    // With 50 video nodes waiting, the next frame empties the whole queue, audio included, and is
    // itself dropped, even if it is an I-frame. The following I-frame opens the stream again.
    if (appVideoCount_ >= kAppMaxVideoNodes) {
        resetAppStream();
        return;
    }
    sp<ABuffer> node = appNode(1, seq, isIFrame ? 1 : 0, time, data, length);
    if (node == nullptr) return;
    appQueue_.push_back(node);
    ++appVideoCount_;
}

void DataChannel::sendAudioToBuff(uint32_t seq, uint32_t time, const uint8_t* data, size_t length) {
    if (time == 0) time = localTimeOfDayMs();
    std::lock_guard<std::mutex> hold(appLock_);
    // This limit counts nodes of both kinds. Overflow drops queued video too, so video then waits
    // for an I-frame.
    if (appQueue_.size() >= kAppMaxNodes) {
        resetAppStream();
        return;
    }
    sp<ABuffer> node = appNode(2, seq, 0, time, data, length);
    if (node != nullptr) appQueue_.push_back(node);
}

// Runs one pass of the talk-back stream: first the tail of a cut packet, otherwise up to ten
// queued nodes. Every way out posts the next pass, with the short delay when bytes moved and the
// long one when there was no connection, nothing to send or a refused write.
void DataChannel::sendVideoOrAudioToDev() {
    bool connected;
    {
        StateLock hold(this);
        connected = connected_;
    }
    if (!connected) {
        postMessage(kWhatAppStream, 500'000);
        return;
    }
    sp<ABuffer> partial;
    bool empty;
    {
        std::lock_guard<std::mutex> hold(appLock_);
        partial = appPartial_;
        empty = appQueue_.empty();
    }
    // The tail goes before any node, since the device would otherwise find a new packet inside the
    // unfinished one.
    if (partial != nullptr) {
        int written;
        {
            StateLock hold(this);
            if (connection_ == nullptr) {
                // The state lock is held when appLock_ is taken. Nothing in this file nests them
                // the other way round, and new code must keep that order to avoid a deadlock.
                std::lock_guard<std::mutex> app(appLock_);
                // The tail belongs to a packet begun on the connection that is gone, so it means
                // nothing on the next one.
                appPartial_ = nullptr;
                written = -2;
            } else {
                written = connection_->writeData(partial->data(),
                                                 static_cast<uint32_t>(partial->size()), 100);
            }
        }
        if (written <= 0) {
            postMessage(kWhatAppStream, 500'000);
            return;
        }
        {
            std::lock_guard<std::mutex> app(appLock_);
            if (static_cast<size_t>(written) >= partial->size())
                appPartial_ = nullptr;
            else
                partial->setRange(partial->offset() + static_cast<size_t>(written),
                                  partial->size() - static_cast<size_t>(written));
        }
        postMessage(kWhatAppStream, 10'000);
        return;
    }
    if (empty) {
        postMessage(kWhatAppStream, 500'000);
        return;
    }
    for (int i = 0; i < 10; ++i)
        if (sendOneNode() != 1) break;
    postMessage(kWhatAppStream, 10'000);
}

// Returns 1 when the node is done with and the pass may go on, 0 when it should stop, and -1 when
// the channel was closed. A node stays at the head of the queue until some of its bytes are
// written, so a refused write is repeated later.
int DataChannel::sendOneNode() {
    sp<ABuffer> node;
    {
        std::lock_guard<std::mutex> hold(appLock_);
        if (appQueue_.empty()) return 0;
        // The reference keeps the node alive once the lock is released, even if the queue is reset
        // meanwhile.
        node = appQueue_.front();
    }
    const uint8_t* head = node->data();
    const uint32_t kind = head[0] | head[1] << 8;
    const bool isIFrame = head[8] != 0;
    const size_t frameLength = node->size() - kAppNodeHead;
    // Body: u32 time stamp, u32 sequence number, the frame.
    std::vector<uint8_t> body(8 + frameLength);
    // Time comes first on the wire, although the node stores the sequence number first. Both are
    // already little-endian, so plain copies do.
    memcpy(body.data(), head + 12, 4);
    memcpy(body.data() + 4, head + 4, 4);
    memcpy(body.data() + 8, head + kAppNodeHead, frameLength);
    const uint16_t command = kind == 2 ? 14929 : isIFrame ? 14930 : 14931;
    if (tlvLength(body.size()) < 0) {
        // Too large for one command: dropped, never cut.
        std::lock_guard<std::mutex> hold(appLock_);
        appQueue_.pop_front();
        if (kind == 1 && appVideoCount_ > 0) --appVideoCount_;
        return 1;
    }
    const int written = sendData3(command, body.data(), body.size());
    if (written < 0) {
        // readClosed changes the channel's state and needs this lock; sendData3 has already
        // released its own.
        StateLock hold(this);
        readClosed(0);
        return -1;
    }
    if (written == 0) return 0;
    const size_t packetLength = kOwspHeadSize + kTlvHeadSize + body.size();
    std::lock_guard<std::mutex> hold(appLock_);
    // The queue may have been reset and refilled during the write. The compare keeps another node
    // from being removed in place of this one.
    if (!appQueue_.empty() && appQueue_.front() == node) {
        appQueue_.pop_front();
        // Only video nodes count against the video limit.
        if (kind == 1 && appVideoCount_ > 0) --appVideoCount_;
    }
    // sendData3 hands back a count and not the packet, so the same body is packed again to get at
    // the tail. For a packet of 1000 bytes with 600 written, the last 400 are kept. This happens
    // even if the node has left the queue, because the device is waiting for the rest.
    if (static_cast<size_t>(written) < packetLength) {
        sp<ABuffer> packet;
        packetOWSP(&packet, 0, command, body.data(), static_cast<uint16_t>(body.size()));
        appPartial_ = ABuffer::CreateAsCopy(packet->data() + written,
                                            packetLength - static_cast<size_t>(written));
        return 0;
    }
    return 1;
}

// ---- the panorama upload ----

namespace {

constexpr const char* kPanoFile = "./pano.tem";
constexpr size_t kPanoHead = 44;
constexpr size_t kPanoStep = 1024;
// The length of the panorama file, for every channel: 0 not read yet, -1
// missing or empty.
std::atomic<long> gPanoFileLength{0};

// The head is zero-filled, with the name at 0, the phase at 32, the file length at 36 and the byte
// count of this block at 40. The block itself starts at 44.
std::vector<uint8_t> panoRequest(uint32_t phase, uint32_t fileLength, const uint8_t* bytes,
                                 size_t n) {
    std::vector<uint8_t> out(kPanoHead + n, 0);
    memcpy(out.data(), "pano.tem", 8);
    putLe32(out.data() + 32, phase);
    putLe32(out.data() + 36, fileLength);
    putLe32(out.data() + 40, static_cast<uint32_t>(n));
    if (n != 0) memcpy(out.data() + kPanoHead, bytes, n);
    return out;
}

}  // namespace

// Each call does one step, and panoFile_ tells which. The first opens the file and sends phase 1,
// later ones send up to 1024 bytes as phase 2, and the read that finds nothing more sends phase 3.
// A file of 2500 bytes takes five calls: the start, blocks of 1024, 1024 and 452 bytes, and the
// end.
void DataChannel::sendPanoModelTest() {
    __mir_log_print(MIR_LOG_INFO, kTag, "sendPanoModelTest .....");
    if (panoFile_ == nullptr) {
        // The -1 is shared by all channels, so after one failed attempt none of them tries the
        // file again.
        if (gPanoFileLength.load() < 0) {
            __mir_log_print(MIR_LOG_ERROR, kTag, "file is no exist");
            return;
        }
        FILE* file = fopen(kPanoFile, "rb");
        long length = -1;
        if (file != nullptr && fseek(file, 0, SEEK_END) == 0) length = ftell(file);
        // Covers a file that did not open, a failed seek or length query, and an empty file, since
        // length stays at -1 or is 0.
        if (length < 1) {
            __mir_log_print(MIR_LOG_ERROR, kTag, "getfilelen err,len = %ld", length);
            gPanoFileLength = -1;
            if (file != nullptr) fclose(file);
            return;
        }
        gPanoFileLength = length;
        fseek(file, 0, SEEK_SET);
        panoFile_ = file;
        const auto head = panoRequest(1, static_cast<uint32_t>(length), nullptr, 0);
        sendData3(1241, head.data(), head.size());
        postMessage(kWhatPanoUpload, 200'000);
        return;
    }
    const uint32_t length = static_cast<uint32_t>(gPanoFileLength.load());
    uint8_t bytes[kPanoStep];
    const size_t n = fread(bytes, 1, sizeof bytes, panoFile_);
    if (n > 0) {
        const auto step = panoRequest(2, length, bytes, n);
        sendData3(1241, step.data(), step.size());
        postMessage(kWhatPanoUpload, 200'000);
        return;
    }
    if (feof(panoFile_)) {
        const auto last = panoRequest(3, length, nullptr, 0);
        const int sent = sendData3(1241, last.data(), last.size());
        // The count from sendData3 includes both protocol heads, so a complete last request is
        // those two plus the 44 bytes of its own head.
        if (sent == static_cast<int>(kOwspHeadSize + kTlvHeadSize + kPanoHead))
            __mir_log_print(MIR_LOG_INFO, kTag, "send all panno data now");
        else
            __mir_log_print(MIR_LOG_ERROR, kTag, "send err ,ret = %d,sizeof(req) = %d", sent,
                            static_cast<int>(kPanoHead));
    } else {
        __mir_log_print(MIR_LOG_ERROR, kTag, "readData faile,nReadLen = %d", -1);
    }
    // Reached at the end of the file and after a read error. The null pointer lets a later call
    // start a new upload.
    fclose(panoFile_);
    panoFile_ = nullptr;
}

int DataChannelIOCtrl::sendTalkOfVideoData(sp<DataChannel>& channel, int, int isIFrame,
                                           const char* data, int length) {
    if (channel == nullptr || data == nullptr || length <= 0) return 0;
    // The sequence number is taken before the buffer decides whether to keep the frame, so a
    // dropped frame leaves a gap in the numbers. The result is 0 in either case.
    channel->sendVideoToBuff(channel->nextAppVideoSeq(), isIFrame != 0, localTimeOfDayMs(),
                             reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
    return 0;
}

int DataChannelIOCtrl::sendTalkOfAudioData(sp<DataChannel>& channel, const char* data, int length) {
    if (channel == nullptr || data == nullptr || length <= 0) return 0;
    // Audio draws its numbers from a separate call, so lost video does not disturb them.
    channel->sendAudioToBuff(channel->nextAppAudioSeq(), localTimeOfDayMs(),
                             reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
    return 0;
}

}  // namespace mirado
