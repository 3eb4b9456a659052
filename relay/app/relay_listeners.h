// What the relay does with its camera's events: the device-status listener
// and the data-source listener it gives the client programming interface.
//
// Every event goes to the relay log with the serial number in brackets;
// connects and mode changes also replace the mode file in the logs folder
// and start a new camera session on the frame path; video and audio frames
// go to the frame path. The data-source callbacks
// run on the camera channel's looper thread, onChanged on the service's
// notifying thread. Both objects live until the process ends.
#pragma once

#include <cstdint>
#include <string>

#include "relay/app/frame_path.h"
#include "relay/p2p/tevo_listeners.h"

class RealDeviceStatus : public DeviceStatusChangedListener {
  public:
    explicit RealDeviceStatus(std::string sn) : sn_(std::move(sn)) {}
    void onChanged(const char* gid, int state) override;

  private:
    const std::string sn_;
};

class RealDataSource : public DataSourceListener {
  public:
    // `logsFolder` holds the mode file ("./logs" in the relay).
    RealDataSource(std::string uid, std::string sn, std::string logsFolder, FramePath& frames);

    void onConnecting() override;
    void onConnected(int mode, const char* ip, unsigned short port) override;
    void onModeChanged(int mode, const char* ip, unsigned short port) override;
    void onDisconnected(int errcode) override;
    void onReConnecting() override;
    void onAuthorized(int loginRs, int loginPermit) override;
    void onDataRate(unsigned int bytesPerSecond) override;
    void onAVStreamFormat(void* format, unsigned int length) override;
    void onVideoData(const void* data, unsigned int len, unsigned int frameIndex, unsigned int ts,
                     int isIFrame) override;
    void onAudioData(const void* data, unsigned int len, unsigned int ts) override;
    void onDownloadData(void* data, int len) override;
    void onDownloadEOF(int value) override;

    // Writes the mode file for the channel's mode number.
    void updateMode(int mode);

  private:
    const std::string uid_;
    const std::string sn_;
    const std::string logsFolder_;
    FramePath& frames_;
    int64_t downloadedBytes_ = 0;
    int64_t lastDownloadNoticeMs_ = 0;
};
