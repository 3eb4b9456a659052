/*
 * Runs one fuzz input through a zelwire decoder and has fuzzRequire check what comes out. A stream
 * input goes through two fresh parsers, one given all bytes in its first read and an empty second
 * read, the other given the same bytes cut at an offset taken from the input. Both runs record
 * their output, and the entry compares the records: the uncut output has to be a prefix of the cut
 * one, and equal to it when neither run met a framing error. Message streams are also walked frame
 * by frame, and that walk shares its exact-copy body decode with the body target.
 */
#include "relay/net/zelwire/zelwire_fuzz.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "relay/net/fuzz_check.h"
#include "relay/net/zel_header.h"
#include "relay/net/zelwire/lbs_message.h"
#include "relay/net/zelwire/zel_message.h"

namespace mirado {
namespace {

void require(bool ok, const char* what) {
    fuzzRequire(ok, "zelwire", what);
}

bool same(const ZelMessage& a, const ZelMessage& b) {
    return a.command == b.command && a.bodyLength == b.bodyLength && a.devId == b.devId &&
           a.word == b.word && a.status == b.status && a.address == b.address && a.port == b.port &&
           a.text == b.text;
}

void checkMessage(const ZelMessage& m) {
    require(m.bodyLength <= kZelMaxBodyLength, "body longer than framed");
    require(m.devId.size() <= kZelIdSize, "device id beyond its field");
    require(m.address.size() <= kZelFwdAddrSize, "address beyond its field");
    // The text may use what the body holds beyond the id field, so a body of kZelIdSize + 10 bytes
    // allows at most 10 characters. An empty text passes for shorter bodies too.
    require(m.text.size() + kZelIdSize <= m.bodyLength || m.text.empty(), "text beyond the body");
    require(m.devId.find('\0') == std::string::npos && m.text.find('\0') == std::string::npos,
            "text runs past its terminator");
}

// A text may fill its field with no terminator, hence <= and not < in these checks.
void checkAnswer(const tagLbsMsgResp& r) {
    require(r.zelSvrText().size() <= sizeof r.zelSvrAddr, "server text beyond its field");
    require(r.pushSvrText().size() <= sizeof r.pushSvrAddr, "push text beyond its field");
    require(r.stationText().size() <= sizeof r.stationAddr, "station text beyond its field");
    require(r.devIdText().size() <= sizeof r.devId, "device id beyond its field");
}

// Decodes a body from its own copy of exactly len bytes, so that a read past
// the body is caught (inside the stream parser's buffer it would not be).
void decodeBodyCopy(uint16_t command, const uint8_t* body, size_t len) {
    std::vector<uint8_t> copy(body, body + len);
    ZelMessage message;
    // An empty body goes in as a null pointer with length 0, so the decoder has to cope with that
    // pair.
    if (decodeZelBody(command, copy.empty() ? nullptr : copy.data(), len, &message)) {
        require(message.devId.size() <= kZelIdSize, "device id beyond its field");
        require(message.address.size() <= kZelFwdAddrSize, "address beyond its field");
        require(message.text.size() <= len, "text beyond the body");
    }
}

// Each frame of a stream, decoded from an exact copy of its body.
void decodeFrames(const uint8_t* data, size_t len) {
    size_t at = 0;
    ZelHeader header;
    while (decodeZelHeader(data + at, len - at, &header)) {
        // A time frame is stepped over by its header alone, whatever length the header gives.
        // Adding bodyLength here would put the walk out of step with the frames after it.
        if (header.command == kZelTime) {
            at += kZelHeaderSize;
            continue;
        }
        // A body cut short by the end of the input ends the walk; without this the copy below
        // would read past the data.
        if (kZelHeaderSize + header.bodyLength > len - at) break;
        decodeBodyCopy(header.command, data + at + kZelHeaderSize, header.bodyLength);
        at += kZelHeaderSize + header.bodyLength;
    }
}

// What one run leaves behind for comparison. results holds one entry for each of the two feed
// calls, in order.
struct ZelRun {
    std::vector<ZelMessage> messages;
    std::vector<ZelStreamParser::Result> results;
    size_t skipped = 0;
    size_t pending = 0;
};

ZelRun feedZel(const uint8_t* data, size_t size, size_t split) {
    ZelRun run;
    ZelStreamParser parser;
    auto onMessage = [&](const ZelMessage& m) {
        checkMessage(m);
        run.messages.push_back(m);
    };
    run.results.push_back(parser.feed(data, split, onMessage));
    run.results.push_back(parser.feed(data + split, size - split, onMessage));
    run.skipped = parser.skipped();
    run.pending = parser.pendingBytes();
    require(run.pending <= size, "parser holds more than it was given");
    return run;
}

struct LbsRun {
    std::vector<std::vector<uint8_t>> answers;
    std::vector<LbsRecordParser::Result> results;
    size_t pending = 0;
};

LbsRun feedLbs(const uint8_t* data, size_t size, size_t split) {
    LbsRun run;
    LbsRecordParser parser;
    auto onAnswer = [&](const tagLbsMsgResp& r) {
        checkAnswer(r);
        // The answer is kept in encoded form, so runs compare as plain bytes and the encoder is
        // exercised on each decoded answer.
        std::vector<uint8_t> wire(kLbsMsgRespSize);
        encodeLbsMsgResp(r, wire.data());
        run.answers.push_back(std::move(wire));
    };
    run.results.push_back(parser.feed(data, split, onAnswer));
    run.results.push_back(parser.feed(data + split, size - split, onAnswer));
    run.pending = parser.pendingBytes();
    require(run.pending <= size, "parser holds more than it was given");
    return run;
}

// The stream's output is a prefix of the split stream's: both walk the same
// frames up to the first unframeable header, and after it only the split
// stream, dropping its first read, may find more in the second.
bool same(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return a == b;
}

// The size test comes first because std::equal reads a.size() elements of b. The byte-vector
// overload of same() has to stay declared above this template: argument-dependent lookup for a
// std::vector searches std, not this namespace.
template <typename T>
bool isPrefix(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](const T& x, const T& y) { return same(x, y); });
}

}  // namespace

int FuzzZelwireInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t target = data[0] % 3;
    const size_t word = static_cast<size_t>(data[1] | (data[2] << 8));
    // Own copy of exactly the input bytes, so a read past them is caught.
    std::vector<uint8_t> input(data + 3, data + size);
    const uint8_t* bytes = input.empty() ? nullptr : input.data();
    const size_t len = input.size();
    // The modulus is len + 1 so that both ends, 0 and len, are possible cuts: with len 10, word 10
    // cuts at 10 and word 25 cuts at 3.
    const size_t split = len == 0 ? 0 : word % (len + 1);
    switch (target) {
        case kFuzzLbsStream: {
            LbsRun whole = feedLbs(bytes, len, len), parts = feedLbs(bytes, len, split);
            bool bad = false;
            for (auto r : whole.results) bad |= r == LbsRecordParser::Result::kBadLength;
            for (auto r : parts.results) bad |= r == LbsRecordParser::Result::kBadLength;
            require(isPrefix(whole.answers, parts.answers), "split read lost answers");
            // After a bad length in either run the two may rightly differ in what follows, so
            // equality is asked for only without one.
            if (!bad) {
                require(whole.answers == parts.answers, "split read changed the answers");
                require(whole.pending == parts.pending, "split read changed what is held");
            }
            break;
        }
        case kFuzzZelMessageStream: {
            if (bytes != nullptr) decodeFrames(bytes, len);
            ZelRun whole = feedZel(bytes, len, len), parts = feedZel(bytes, len, split);
            bool bad = false;
            for (auto r : whole.results) bad |= r == ZelStreamParser::Result::kUnframed;
            for (auto r : parts.results) bad |= r == ZelStreamParser::Result::kUnframed;
            require(isPrefix(whole.messages, parts.messages), "split read lost messages");
            if (!bad) {
                // Equal sizes plus a prefix mean equal lists, compared field by field through
                // same().
                require(whole.messages.size() == parts.messages.size() &&
                            isPrefix(whole.messages, parts.messages),
                        "split read changed the messages");
                require(whole.skipped == parts.skipped, "split read changed the skipped count");
                require(whole.pending == parts.pending, "split read changed what is held");
            }
            break;
        }
        default:
            // The two bytes that pick the cut for streams are the command here, so each 16-bit
            // command can be reached.
            decodeBodyCopy(static_cast<uint16_t>(word), bytes, len);
            break;
    }
    return 0;
}

}  // namespace mirado
