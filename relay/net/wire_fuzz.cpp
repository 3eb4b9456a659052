/*
 * Hands one input to the decoder its first byte selects and stops the process, through require,
 * when the result breaks a rule that must hold for any input. The DNS, LAN-search and header
 * checks compare what a decoder reports with the bytes it was given. The stream check passes the
 * same bytes through several ZelFramer objects, which hold an incomplete message between reads,
 * and compares one read with two.
 */
#include "relay/net/wire_fuzz.h"

#include <cstring>
#include <string>
#include <vector>

#include "relay/net/dns_message.h"
#include "relay/net/fuzz_check.h"
#include "relay/net/i_parser.h"
#include "relay/net/lan_search_message.h"
#include "relay/net/zel_header.h"

namespace mirado {
namespace {

void require(bool ok, const char* what) {
    fuzzRequire(ok, "wire", what);
}

// The search is bounded by the field's size, so a missing terminator is reported instead of read
// past. Call it before strlen on the same field.
bool terminatedWithin(const char* text, size_t size) {
    return memchr(text, '\0', size) != nullptr;
}

void fuzzDns(const uint8_t* data, size_t size) {
    DnsReply reply = parseDnsReply(data, size);
    require(terminatedWithin(reply.address, sizeof reply.address), "DNS address not terminated");
    require(reply.questionName.size() <= size, "DNS name longer than the reply");
    if (reply.kind != DnsReplyKind::kAddress) require(reply.address[0] == '\0', "stray address");
    uint16_t id = 0;
    // Checked both ways: an id must be read from two bytes or more, and refused from fewer.
    require(readDnsId(data, size, &id) == (size >= 2), "DNS id read");
}

void fuzzLanSearch(const uint8_t* data, size_t size) {
    LanSearchReply reply;
    bool ok = parseLanSearchReply(data, size, &reply);
    require(terminatedWithin(reply.deviceId, sizeof reply.deviceId), "device id not terminated");
    if (ok) {
        require(size >= kLanSearchReplySize, "reply accepted short");
        require(strlen(reply.deviceId) <= kLanDeviceIdSize, "device id too long");
    }
}

void fuzzZelHeader(const uint8_t* data, size_t size) {
    ZelHeader header;
    bool ok = decodeZelHeader(data, size, &header);
    require(ok == (size >= kZelHeaderSize), "header read");
    size_t total = completeZelMessageSize(data, size);
    // Zero means no complete message. Any other size must be the header plus its declared body,
    // all of it present; ok is tested first because the header fields count only after a
    // successful decode.
    require(total == 0 || (ok && total == kZelHeaderSize + header.bodyLength && total <= size),
            "complete size out of the bytes");
}

// ZelWire framing over the IParser buffer, the way the stream clients use it.
class ZelFramer : public IParser {
  public:
    explicit ZelFramer(unsigned size) : IParser(size) {}
    std::vector<std::string> messages;

    void feed(const uint8_t* bytes, size_t len) {
        while (len > 0) {
            // A full buffer at this point holds a message too long to complete. Without the reset
            // n would be 0 and the loop would never end.
            if (freeBytes() == 0) resetDataBuffer();
            size_t n = len < freeBytes() ? len : freeBytes();
            memcpy(writePointer(), bytes, n);
            handleDataBytes(static_cast<int>(n));
            require(usedBytes() + freeBytes() == capacity(), "buffer counts");
            bytes += n;
            len -= n;
        }
    }

  protected:
    int onParse(uint8_t* data, uint32_t size) override {
        messages.emplace_back(reinterpret_cast<char*>(data), size);
        return 0;
    }
    int handling(uint32_t* consumed, uint32_t* remaining) override {
        // The two counters move together, so their sum stays constant. The loop ends at the first
        // incomplete message, whose bytes stay counted in *remaining.
        while (size_t size = completeZelMessageSize(buffer() + *consumed, *remaining)) {
            onParse(buffer() + *consumed, static_cast<uint32_t>(size));
            *consumed += static_cast<uint32_t>(size);
            *remaining -= static_cast<uint32_t>(size);
        }
        return 0;
    }
};

void fuzzStream(const uint8_t* data, size_t size) {
    if (size < 2) return;
    size_t split = static_cast<size_t>(data[0] | (data[1] << 8));
    data += 2;
    size -= 2;
    // Gives 0 to size inclusive, so either read may be empty. With 10 message bytes and a split
    // value of 258, 258 % 11 puts 5 bytes in the first read.
    split = size == 0 ? 0 : split % (size + 1);
    // Room for every byte: one read or two must give the same messages.
    const unsigned capacity = static_cast<unsigned>(size + 1);
    ZelFramer whole(capacity), parts(capacity);
    whole.feed(data, size);
    parts.feed(data, split);
    parts.feed(data + split, size - split);
    require(whole.messages == parts.messages, "split read changed the messages");
    require(whole.usedBytes() == parts.usedBytes(), "split read changed what is held");
    // A small buffer stays within its bytes whatever arrives.
    ZelFramer small(64);
    // Messages that outgrow 64 bytes are lost to the reset in feed, so only the buffer counts are
    // checked, not the messages.
    small.feed(data, size);
}

}  // namespace

int FuzzNetWireInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Own copy of exactly the input bytes, so a read past them is caught.
    std::vector<uint8_t> input(data + 1, data + size);
    // With no bytes after the selector, the decoders get a null pointer and size 0 and must accept
    // that.
    const uint8_t* bytes = input.empty() ? nullptr : input.data();
    switch (data[0] & 3) {
        case kFuzzDnsReply:
            fuzzDns(bytes, input.size());
            break;
        case kFuzzLanSearchReply:
            fuzzLanSearch(bytes, input.size());
            break;
        case kFuzzZelHeader:
            fuzzZelHeader(bytes, input.size());
            break;
        default:
            fuzzStream(bytes, input.size());
            break;
    }
    return 0;
}

}  // namespace mirado
