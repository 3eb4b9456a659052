/*
 * Feeds arbitrary bytes to the server-reply decoders and checks what they accept. The first input
 * byte picks a target: single-message targets call a decoder and test its result, while stream
 * targets run the same bytes through two framers, one fed whole and one in two pieces, and compare
 * the replies collected. Failed checks all go through require.
 */
#include "relay/p2p/server_reply_fuzz.h"

#include <cstring>
#include <string>
#include <vector>

#include "relay/net/ext_ip_message.h"
#include "relay/net/fuzz_check.h"
#include "relay/net/zel_header.h"
#include "relay/p2p/cloud_token_message.h"
#include "relay/p2p/zel_svr_message.h"

namespace mirado {
namespace {

void require(bool ok, const char* what) {
    fuzzRequire(ok, "server reply", what);
}

// Built once, on first use, and shared by the single-message and stream targets.
const std::string& key() {
    static const std::string k = cloudTokenKey();
    return k;
}

void fuzzExtIp(const uint8_t* data, size_t size) {
    char address[kExtIpAddressSize];
    // The filler makes both mistakes visible: a missing terminator after success, and a changed
    // first byte after failure.
    memset(address, 'x', sizeof address);
    if (parseExtIpReply(data, size, address)) {
        require(memchr(address, '\0', sizeof address) != nullptr, "address not terminated");
        require(size > kExtIpAddressAt, "reply accepted short");
    } else {
        require(address[0] == 'x', "address written on failure");
    }
}

// Flattens a reply to text, so that replies outlive the buffer they came from and two lists
// compare with a plain ==.
std::string fingerprint(const CloudTokenReply& reply) {
    return std::to_string(reply.result) + "/" + std::to_string(reply.requestId) + "/" +
           reply.storageHost() + "/" + CloudTokenReply::text(reply.credential);
}

void fuzzCloudReply(const uint8_t* data, size_t size) {
    CloudTokenReply reply;
    if (!parseCloudTokenReply(data, size, key(), &reply)) return;
    require(size >= kZelHeaderSize + kCloudTokenReplyBody, "reply accepted short");
    require(reply.storageHost().size() <= 63, "storage host too long");
    // Equality is allowed: a credential may fill its field with no NUL, and its text must then end
    // at the field's edge.
    require(CloudTokenReply::text(reply.credential).size() <= sizeof reply.credential,
            "credential past its field");
}

// The handler's framing: look at a message once 8 bytes are held, drop the
// buffer for one of 3096 bytes or more.
class Framer {
  public:
    std::vector<std::string> replies;
    bool reset = false;
    void feed(const uint8_t* bytes, size_t len) {
        held_.insert(held_.end(), bytes, bytes + len);
        size_t at = 0;
        while (held_.size() - at >= 8) {
            const size_t size = kZelHeaderSize + readLe16(held_.data() + at + 2);
            // The limit includes the header: a body length of 3092 gives 4 + 3092 = 3096 and
            // resets, 3091 does not. Replies gathered before the reset stay in the list.
            if (size >= 3096) {
                held_.clear();
                reset = true;
                return;
            }
            // An incomplete message stays held until a later feed brings the rest.
            if (size > held_.size() - at) break;
            CloudTokenReply reply;
            if (parseCloudTokenReply(held_.data() + at, size, key(), &reply)) {
                replies.push_back(fingerprint(reply));
            }
            // Advances even when the parse failed, so a rejected message is skipped. The size is
            // at least the header's, so the loop always moves on.
            at += size;
        }
        held_.erase(held_.begin(), held_.begin() + static_cast<long>(at));
    }

  private:
    std::vector<uint8_t> held_;
};

// Where the second read of a stream input starts; data and size then cover
// the stream itself. False when there is no room for the choice.
bool splitInput(const uint8_t*& data, size_t& size, size_t* split) {
    if (size < 2) return false;
    *split = static_cast<size_t>(data[0] | (data[1] << 8));
    data += 2;
    // The modulo below uses the size left after the choice bytes, plus one, so the split may equal
    // the size and leave the second read empty. With 10 bytes left, a choice of 25 gives 25 % 11 =
    // 3.
    size -= 2;
    *split = size == 0 ? 0 : *split % (size + 1);
    return true;
}

// One framer takes the stream in one read, another in two; both must give
// the same replies, unless one dropped its buffer (a reset depends on what
// is held when the oversized header shows).
template <typename StreamFramer>
void compareSplitReads(const uint8_t* data, size_t size, const char* what) {
    size_t split = 0;
    if (!splitInput(data, size, &split)) return;
    StreamFramer whole, parts;
    whole.feed(data, size);
    parts.feed(data, split);
    parts.feed(data + split, size - split);
    if (!whole.reset && !parts.reset) require(whole.replies == parts.replies, what);
}

// Returns the decoded fields as one comparable text, or an empty string when the message is
// refused.
std::string checkedZelSvrReply(const uint8_t* message, size_t size) {
    ZelSvrReply reply;
    if (!decodeZelSvrReply(message, size, &reply)) return std::string();
    require(size >= kZelHeaderSize + 33 && size == kZelHeaderSize + readLe16(message + 2),
            "P2P-server reply accepted at a wrong size");
    require(reply.devId.size() <= 32, "device id past its field");
    require(reply.address.size() <= 36, "address past its field");
    require(reply.udpAddress.size() <= 32, "UDP address past its field");
    // The UDP address needs a body of at least 112 bytes; a shorter reply must not claim to have
    // one.
    require(!reply.haveUdp || size >= kZelHeaderSize + 112, "UDP address read from a short reply");
    return std::to_string(reply.command) + "/" + reply.devId + "/" + std::to_string(reply.word) +
           "/" + std::to_string(reply.second) + "/" + std::to_string(reply.status) + "/" +
           reply.address + ":" + std::to_string(reply.port) + "/" + reply.udpAddress + ":" +
           std::to_string(reply.udpPort);
}

// The P2P-server handler's framing over a growing buffer.
class ZelSvrFramer {
  public:
    std::vector<std::string> replies;
    bool reset = false;
    void feed(const uint8_t* bytes, size_t len) {
        held_.insert(held_.end(), bytes, bytes + len);
        uint32_t consumed = 0, remaining = static_cast<uint32_t>(held_.size());
        const int result = walkZelSvrMessages(
            held_.data(), &consumed, &remaining, [&](const uint8_t* at, uint32_t size) {
                require(at >= held_.data() && at + size <= held_.data() + held_.size(),
                        "message past the held bytes");
                // A refused message adds an empty string, so it still counts in the comparison,
                // whereas Framer leaves it out.
                replies.push_back(checkedZelSvrReply(at, size));
                return 0;
            });
        // Checked before the result is looked at, so it must hold for a failed walk too. The erase
        // below relies on consumed staying within the held bytes.
        require(consumed + remaining == held_.size(), "walk lost bytes");
        if (result != 0) {
            held_.clear();
            reset = true;
            return;
        }
        held_.erase(held_.begin(), held_.begin() + consumed);
    }

  private:
    std::vector<uint8_t> held_;
};

}  // namespace

int FuzzServerReplyInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Own copy of exactly the input bytes, so a read past them is caught.
    std::vector<uint8_t> input(data + 1, data + size);
    // Empty input is passed as null with size 0, so the decoders are exercised with that pair as
    // well.
    const uint8_t* bytes = input.empty() ? nullptr : input.data();
    // Any byte value selects a target: 7 % 5 = 2 runs the cloud-token stream. The default branch
    // is reached only by 4, the P2P-server stream.
    switch (data[0] % kFuzzTargetCount) {
        case kFuzzExtIpReply:
            fuzzExtIp(bytes, input.size());
            break;
        case kFuzzCloudTokenReply:
            fuzzCloudReply(bytes, input.size());
            break;
        case kFuzzCloudTokenStream:
            compareSplitReads<Framer>(bytes, input.size(), "split read changed the replies");
            break;
        case kFuzzZelSvrReply:
            // The returned text is not needed here; the checks made on the way are the test.
            checkedZelSvrReply(bytes, input.size());
            break;
        default:
            compareSplitReads<ZelSvrFramer>(bytes, input.size(),
                                            "split read changed the P2P-server replies");
            break;
    }
    return 0;
}

}  // namespace mirado
