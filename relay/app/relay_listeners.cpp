/*
 * Turns the camera's events into log lines, mode files and calls on the frame path. A connect and
 * a mode change take the same steps: log, start a new session on the frame path, write the mode
 * file. Frames pass straight to the frame path with the time stamp they came with. The two
 * download callbacks share a running byte total and print to standard output directly, without the
 * log's date and place.
 */
#include "relay/app/relay_listeners.h"

#include <cstdio>
#include <utility>

#include "relay/app/mode_file.h"
#include "relay/app/relay_log.h"
#include "relay/foundation/clock.h"

void RealDeviceStatus::onChanged(const char* gid, int state) {
    // printf's %s needs a valid string, so a null gid is logged as an empty one.
    RELAY_LOG("[%s]%s 状态码为：%d", sn_.c_str(), gid != nullptr ? gid : "", state);
}

// `frames` is kept as a reference and must outlive this object.
RealDataSource::RealDataSource(std::string uid, std::string sn, std::string logsFolder,
                               FramePath& frames)
    : uid_(std::move(uid)), sn_(std::move(sn)), logsFolder_(std::move(logsFolder)),
      frames_(frames) {}

void RealDataSource::onConnecting() {
    RELAY_LOG("[%s]开始连接设备", sn_.c_str());
}

void RealDataSource::onConnected(int mode, const char* ip, unsigned short port) {
    RELAY_LOG("[%s]连接完成，连接模式为：%d , 设备ip：%s, 设备端口： %d ", sn_.c_str(), mode,
              ip != nullptr ? ip : "", port);
    // Comes before the mode file, so the new session does not depend on the file write.
    frames_.onNewSession();
    updateMode(mode);
}

void RealDataSource::onModeChanged(int mode, const char* ip, unsigned short port) {
    RELAY_LOG("[%s]连接模式更改，连接模式为：%d , 设备ip：%s, 设备端口： %d ", sn_.c_str(), mode,
              ip != nullptr ? ip : "", port);
    frames_.onNewSession();
    updateMode(mode);
}

void RealDataSource::onDisconnected(int errcode) {
    RELAY_LOG("[%s]连接被非主动断开，断开码:%d", sn_.c_str(), errcode);
}

void RealDataSource::onReConnecting() {
    RELAY_LOG("[%s]正在重新连接", sn_.c_str());
}

void RealDataSource::onAuthorized(int loginRs, int /*loginPermit*/) {
    RELAY_LOG("[%s]登录设备反馈码：%d", sn_.c_str(), loginRs);
}

void RealDataSource::onDataRate(unsigned int bytesPerSecond) {
    RELAY_LOG("[%s]每秒流量为:%d", sn_.c_str(), static_cast<int>(bytesPerSecond));
}

void RealDataSource::onAVStreamFormat(void* format, unsigned int length) {
    _TevoStreamFormat unpacked{};
    getTevoStreamFormat(&unpacked, format, static_cast<int>(length));
    RELAY_LOG("[%s]此处获取音视频信息", sn_.c_str());
}

// The frame index and the key-frame flag are not passed on; the frame path gets just the bytes and
// the time stamp.
void RealDataSource::onVideoData(const void* data, unsigned int len, unsigned int /*frameIndex*/,
                                 unsigned int ts, int /*isIFrame*/) {
    if (data == nullptr) return;
    frames_.onVideo(ByteView(static_cast<const uint8_t*>(data), len), ts);
}

void RealDataSource::onAudioData(const void* data, unsigned int len, unsigned int ts) {
    if (data == nullptr) return;
    frames_.onAudio(ByteView(static_cast<const uint8_t*>(data), len), ts);
}

void RealDataSource::onDownloadData(void* /*data*/, int len) {
    // Nothing resets this total, so it covers the object's whole life, and onDownloadEOF prints
    // that sum.
    downloadedBytes_ += len;
    std::printf("recv datalen = %d,g_nFileDataLen= %lld\n", len,
                static_cast<long long>(downloadedBytes_));
    const int64_t nowMs = mirado::GetClock().nowUs() / 1000;
    // At most one notice in 5000 ms: after one at 12000, a block at 16999 prints none and a block
    // at 17000 does.
    if (nowMs - lastDownloadNoticeMs_ >= 5000) {
        lastDownloadNoticeMs_ = nowMs;
        std::printf("send keep alivenow =================\n");
    }
}

void RealDataSource::onDownloadEOF(int /*value*/) {
    std::printf("onDownloadEOF finalsize = %lld\n", static_cast<long long>(downloadedBytes_));
}

void RealDataSource::updateMode(int mode) {
    // A failed write is logged and goes no further, so the stream runs on with the mode file not
    // updated.
    if (!writeModeFile(logsFolder_, uid_, sn_, mode)) {
        RELAY_LOG("[%s]mode file not written", sn_.c_str());
    }
}
