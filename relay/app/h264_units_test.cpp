#include "relay/app/h264_units.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using B = std::vector<uint8_t>;

// The units of a buffer, split as the frame path splits it.
std::vector<B> units(const B& buffer) {
    std::vector<B> out;
    std::span<const uint8_t> rest(buffer);
    while (!rest.empty()) {
        const size_t length = nextUnitLength(rest);
        out.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length));
        rest = rest.subspan(length);
    }
    return out;
}

}  // namespace

TEST(H264Units, SplitAtFourByteStartCodesOnly) {
    struct Case {
        B buffer;
        std::vector<B> units;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 9, 0, 0, 0, 1, 0x65, 7},
         {{0, 0, 0, 1, 0x67, 1, 2, 3}, {0, 0, 0, 1, 0x68, 9}, {0, 0, 0, 1, 0x65, 7}}},
        // A 3-byte start code stays inside its unit.
        {{0, 0, 0, 1, 0x41, 5, 0, 0, 1, 0x41, 6}, {{0, 0, 0, 1, 0x41, 5, 0, 0, 1, 0x41, 6}}},
        // Leading bytes before the first start code join the first unit.
        {{9, 9, 0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x41},
         {{9, 9, 0, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0x41}}},
        // A start code cut by the end of the buffer does not split.
        {{0, 0, 0, 1, 0x41, 0, 0, 0}, {{0, 0, 0, 1, 0x41, 0, 0, 0}}},
        {{0, 0, 1}, {{0, 0, 1}}},
        // Back-to-back start codes give an empty unit.
        {{0, 0, 0, 1, 0, 0, 0, 1, 0x41}, {{0, 0, 0, 1}, {0, 0, 0, 1, 0x41}}},
    };
    for (const Case& c : cases) EXPECT_EQ(units(c.buffer), c.units) << testing::PrintToString(c.buffer);
}

TEST(H264Units, TakesTheNalOnlyFromWellFormedUnits) {
    const B unit = {0, 0, 0, 1, 0x65, 1, 2};
    const auto nal = nalOfUnit(unit);
    EXPECT_EQ(B(nal.begin(), nal.end()), (B{0x65, 1, 2}));
    EXPECT_TRUE(nalOfUnit(B{0, 0, 0, 1}).empty());        // start code only
    EXPECT_TRUE(nalOfUnit(B{9, 9, 0, 0, 0, 1}).empty());  // no start code in front
    EXPECT_TRUE(nalOfUnit(B{0, 1}).empty());              // shorter than a start code
    EXPECT_TRUE(nalOfUnit(B{}).empty());
}

TEST(H264Units, ClassifiesByPriorityAndType) {
    struct Case {
        uint8_t header;
        NalKind kind;
    } cases[] = {
        {0x67, NalKind::kSps},      {0x27, NalKind::kSps},          {0x07, NalKind::kIgnored},
        {0x68, NalKind::kPps},      {0x6D, NalKind::kPps},          {0x65, NalKind::kKeySlice},
        {0x25, NalKind::kKeySlice}, {0x41, NalKind::kSlice},        {0x01, NalKind::kIgnored},
        {0x06, NalKind::kIgnored},  {0x66, NalKind::kUnrecognized}, {0x69, NalKind::kUnrecognized},
    };
    for (const Case& c : cases) EXPECT_EQ(classifyNal(c.header), c.kind) << int(c.header);
}

TEST(H264Units, FindsTheSpsMarkerAsTheScanCountsIt) {
    struct Case {
        B buffer;
        bool found;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42}, true},
        {{0, 0, 1, 0x67, 0x42}, true},
        {{0, 0, 1, 0x67, 0x00}, false},  // the byte after the header is zero
        {{0, 0, 1, 0x67}, false},        // cut: no byte after the header
        {{0, 0, 1, 0x68, 0x42, 0, 0, 1, 0x67, 1}, true},
        // The scan goes on after a counted unit of another kind.
        {{0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x67, 0x42}, true},
        {{0, 0, 1, 0x67, 0x00, 0x01, 0x67, 0x01}, false},
        {{0, 0, 0, 1, 0x65, 0x88, 0x67}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(containsSpsMarker(c.buffer), c.found) << testing::PrintToString(c.buffer);
    }
}
