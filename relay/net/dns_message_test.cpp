/*
 * Checks the DNS message code on plain byte arrays, without a socket: building a query, judging
 * host names, parsing replies and comparing names. Replies start as the output of buildDnsQuery;
 * replyFor patches the header into that of a reply and appends answers made by record. The parsing
 * tests therefore lean on the builder, whose layout QueryBytes fixes against literal bytes.
 */
#include "relay/net/dns_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace mirado {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DnsMessage, QueryBytes) {
    uint8_t out[128];
    // The size is the host length plus 18: 12 bytes of header, 4 of type and class, and 2 because
    // the encoded name has a length byte in front and a zero at the end. Dots turn into length
    // bytes one for one, so 11 characters give 29 bytes.
    ASSERT_EQ(buildDnsQuery(0x1234, "cam.example", out, sizeof out), 18 + 11);
    // The id goes out low byte first (0x1234 as 0x34, 0x12), unlike the big-endian fields after
    // it. ReplyTable expects 0xBEEF back from the parser, so both sides have to keep the same
    // order.
    const Bytes expected = {0x34, 0x12, 0x01, 0x00, 0x00, 0x01, 0,    0,    0,   0,
                            0,    0,    3,    'c',  'a',  'm',  7,    'e',  'x', 'a',
                            'm',  'p',  'l',  'e',  0,    0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(Bytes(out, out + 29), expected);
    // A trailing dot ends the name the same way.
    ASSERT_EQ(buildDnsQuery(0x1234, "cam.example.", out, sizeof out), 29);
    EXPECT_EQ(Bytes(out, out + 29), expected);
}

TEST(DnsMessage, HostValidity) {
    const std::string label63(63, 'a');
    // 31 + 1 + 31 = 63 characters in two short labels. Adding one more in the table below tests
    // the limit on the whole host, not the one on a label.
    const std::string host63 = std::string(31, 'b') + "." + std::string(31, 'c');
    struct Case {
        std::string host;
        bool valid;
    } cases[] = {
        {"a", true},
        {"cam.example", true},
        {host63, true},
        {label63, true},
        {host63 + "d", false},
        {std::string(64, 'a'), false},
        {"", false},
        {".a", false},
        {"a..b", false},
        {"a.", true},
        {std::string(200, 'x'), false},
    };
    uint8_t out[128];
    for (const Case& c : cases) {
        EXPECT_EQ(isValidDnsHost(c.host.c_str()), c.valid) << c.host;
        // Builder and validity check must agree on each host. The longest valid one needs 18 + 63
        // = 81 bytes, so a lack of room cannot cause the -1 here.
        EXPECT_EQ(buildDnsQuery(1, c.host.c_str(), out, sizeof out) > 0, c.valid) << c.host;
    }
    EXPECT_FALSE(isValidDnsHost(nullptr));
    EXPECT_EQ(buildDnsQuery(1, "cam.example", out, 28), -1);  // one byte short
}

// A reply to the query for name with the given records appended.
Bytes replyFor(const char* name, uint16_t ancount, const Bytes& answers, uint8_t flags = 0x81) {
    uint8_t query[128];
    int n = buildDnsQuery(0xBEEF, name, query, sizeof query);
    Bytes b(query, query + n);
    // Bit 0x80 of this byte marks a reply: the default 0x81 has it, 0x01 leaves the message a
    // query. The answer count in bytes 6 and 7 is passed apart from the records, so a test can
    // claim more than it appends.
    b[2] = flags;
    b[3] = 0x80;
    b[6] = ancount >> 8;
    b[7] = ancount & 0xFF;
    b.insert(b.end(), answers.begin(), answers.end());
    return b;
}

Bytes record(uint16_t type, const Bytes& rdata, uint32_t ttl = 300) {
    // 0xC0 0x0C is a compression pointer to offset 12, where the question's name starts, so the
    // record belongs to the name asked for. The length field follows rdata, which keeps a 3-byte
    // address record well formed apart from its size.
    Bytes r = {0xC0,
               0x0C,
               static_cast<uint8_t>(type >> 8),
               static_cast<uint8_t>(type),
               0,
               1,
               static_cast<uint8_t>(ttl >> 24),
               static_cast<uint8_t>(ttl >> 16),
               static_cast<uint8_t>(ttl >> 8),
               static_cast<uint8_t>(ttl),
               static_cast<uint8_t>(rdata.size() >> 8),
               static_cast<uint8_t>(rdata.size())};
    r.insert(r.end(), rdata.begin(), rdata.end());
    return r;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DnsMessage, ReplyTable) {
    const Bytes a = record(1, {10, 1, 2, 3}, 60);
    const Bytes cname = record(5, {3, 'x', 'y', 'z', 0xC0, 0x0C});
    Bytes longLabel = replyFor("cam.example", 1, a);
    // The label would cover offsets 13 to 72, while the reply has 29 + 16 = 45 bytes.
    longLabel[12] = 60;  // first label claims to run past the end
    Bytes cut = replyFor("cam.example", 1, a);
    // The record still announces 4 bytes of rdata, but 3 are left.
    cut.pop_back();
    Bytes typeAaaa = replyFor("cam.example", 1, a);
    // The encoded name fills 13 bytes from offset 12, so the type sits at 25 and 26; this is its
    // low byte.
    typeAaaa[12 + 13 + 1] = 28;  // question type AAAA
    struct Case {
        const char* what;
        Bytes bytes;
        DnsReplyKind kind;
        const char* address;
    } cases[] = {
        {"address", replyFor("cam.example", 1, a), DnsReplyKind::kAddress, "10.1.2.3"},
        {"cname then address", replyFor("cam.example", 2, cname + a), DnsReplyKind::kAddress,
         "10.1.2.3"},
        {"no answers", replyFor("cam.example", 0, {}), DnsReplyKind::kNoAnswer, ""},
        {"cname only", replyFor("cam.example", 1, cname), DnsReplyKind::kNoAddress, ""},
        {"a record of 3 bytes", replyFor("cam.example", 1, record(1, {10, 1, 2})),
         DnsReplyKind::kNoAddress, ""},
        {"answer count beyond data", replyFor("cam.example", 2, cname), DnsReplyKind::kMalformed,
         ""},
        {"rdata cut", cut, DnsReplyKind::kMalformed, ""},
        {"question label past the end", longLabel, DnsReplyKind::kMalformed, ""},
        {"query, not a reply", replyFor("cam.example", 1, a, 0x01), DnsReplyKind::kNotAnswer, ""},
        {"other question type", typeAaaa, DnsReplyKind::kNotAnswer, ""},
        {"header only", Bytes(12, 0x80), DnsReplyKind::kNotAnswer, ""},
        {"11 bytes", Bytes(11, 0), DnsReplyKind::kTooShort, ""},
    };
    for (const Case& c : cases) {
        DnsReply r = parseDnsReply(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_STREQ(r.address, c.address) << c.what;
    }
    // The remaining fields are checked on row 0, which has to stay a plain address reply.
    DnsReply r = parseDnsReply(cases[0].bytes.data(), cases[0].bytes.size());
    EXPECT_EQ(r.id, 0xBEEF);
    EXPECT_EQ(r.ttl, 60u);
    EXPECT_EQ(r.questionName, "cam.example");
}

TEST(DnsMessage, EveryTruncationStaysWithinTheBytes) {
    // Each prefix of a valid reply is read without touching bytes past it
    // (AddressSanitizer watches the copy's end).
    const Bytes full = replyFor("cam.example", 2, record(5, {1, 'x', 0}) + record(1, {1, 2, 3, 4}));
    // The address record comes last in the 60 bytes, so even n = 59 must not yield an address.
    for (size_t n = 0; n < full.size(); ++n) {
        std::vector<uint8_t> prefix(full.begin(), full.begin() + n);
        DnsReply r = parseDnsReply(prefix.data(), prefix.size());
        EXPECT_NE(r.kind, DnsReplyKind::kAddress) << n;
    }
    EXPECT_EQ(parseDnsReply(full.data(), full.size()).kind, DnsReplyKind::kAddress);
}

TEST(DnsMessage, NamesCompareWithoutCaseAndTrailingDot) {
    EXPECT_TRUE(sameDnsName("Cam.Example", "cam.example."));
    EXPECT_FALSE(sameDnsName("cam.example", "cam.exampl"));
    EXPECT_FALSE(sameDnsName("cam.example", "other.example"));
}

}  // namespace
}  // namespace mirado
