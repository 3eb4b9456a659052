// TevoLoginHelper: the device login of one connect attempt. It writes the
// 88-byte login request on a freshly connected Connection, is then polled
// (haveResponse, every 80 ms by its flow) until the camera's reply has
// arrived, and keeps the device information and stream format the reply
// carries.
//
// Login request (integers little-endian unless said otherwise):
//   0  u32 BE 84 (OWSP head)        4  u32 0
//   8  TLV 40, length 4, u32 5 (version)
//   16 TLV 41, length 68: 20 byte 0, 21 user[32], 53 password[16], 69 u32 0,
//      73 u32 mask of channels 32..63, 77 3 bytes 0, 80 u32 mask of channels
//      0..31, 84 stream type, 85 data type, 86 2 bytes 0
// Login reply: u32 BE length L (1..256), then L bytes: a 4-byte word, then
// TLVs: 42 (u16 result, u16 reason), 70 device information (72 bytes), 203
// stream data format (40 bytes); others skipped.
//
// The request holds the password: it is never logged. One thread (the
// flow's looper) uses an object at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "relay/foundation/ref_base.h"
#include "relay/foundation/strong_pointer.h"
#include "relay/net/connection.h"
#include "relay/p2p/owsp_packet.h"

namespace mirado {

constexpr size_t kLoginRequestSize = 88;
constexpr size_t kLoginUserSize = 32;
constexpr size_t kLoginPasswordSize = 16;
constexpr int kLoginWantsEncryption = 2561;

// The request's bytes. user and password are read up to their field size
// (a shorter text is zero-padded); null counts as empty.
void buildLoginRequest(uint8_t out[kLoginRequestSize], const char* user, const char* password,
                       int channel, int streamType, int dataType);

class TevoLoginHelper : public RefBase {
  public:
    explicit TevoLoginHelper(unsigned id);
    TevoLoginHelper(const TevoLoginHelper&) = delete;
    TevoLoginHelper& operator=(const TevoLoginHelper&) = delete;

    // Writes the request in one write (time-out 0) and keeps the connection.
    // True only when all 88 bytes went out; otherwise error code 11.
    bool requestLogin(const sp<Connection>& connection, const char* user, const char* password,
                      int channel, int streamType, int dataType);
    // The encrypted login of encryption-type-1 devices; not available:
    // sends nothing and returns false, and the next poll gives -1.
    bool requestLoginEnc(const sp<Connection>& connection, const char* user, const char* password,
                         int channel, int streamType, int dataType);
    // The older two-step request (u32 0x200103 and the id in 32 bytes).
    bool requestLoginDS(const sp<Connection>& connection, const char* id);

    // One poll: 0 while incomplete; the result (> 0) once a complete reply
    // with a positive result was parsed; -1 read error or broken reply; -3
    // reply length outside 1..256.
    int haveResponse();

    bool haveDeviceInfo(_TLV_V_DeviceInfo* out) const;
    bool haveStreamFormat(_TLV_V_StreamDataFormat* out) const;
    int getReason() const { return reason_; }
    int getEncCfg() const { return encCfg_; }
    long long getDevRealTime() const { return devRealTime_; }
    int getErrorCode() const { return errorCode_; }

    // Writes the TLV 41 part of the request (72 bytes) into out; returns 72.
    static int packLoginPacket(uint8_t* out, const char* user, const char* password, int channel,
                               int streamType, int dataType);
    // "%02x%02x%02x%02x, Date:%d.%2d.%2d" for a 4-byte version; -1 unless
    // version is exactly 4 non-zero bytes.
    static int getVersionInfo(const char* version, char* out, int size);

  protected:
    ~TevoLoginHelper() override = default;

  private:
    enum State { kIdle = 0, kDsFirst = 1, kDsSecond = 2, kLength = 10, kBody = 20, kParse = 30 };

    int readLength();
    int readBody();
    int parse();
    int readDsReply();

    const unsigned id_;
    sp<Connection> connection_;
    int state_ = kIdle;
    int errorCode_ = 0;
    uint8_t lengthBytes_[4] = {};
    uint32_t lengthHeld_ = 0;
    std::vector<uint8_t> body_;
    uint32_t bodyHeld_ = 0;
    int result_ = 0;
    int reason_ = 0;
    _TLV_V_DeviceInfo deviceInfo_ = {};
    bool haveDeviceInfo_ = false;
    _TLV_V_StreamDataFormat streamFormat_ = {};
    bool haveStreamFormat_ = false;
    int encCfg_ = 0;
    long long devRealTime_ = 0;
};

}  // namespace mirado
