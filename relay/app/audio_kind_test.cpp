#include "relay/app/audio_kind.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

struct Case {
    const char* sn;
    AudioKind kind;
};

}  // namespace

TEST(AudioKind, FollowsTheSerialNumberPrefix) {
    const Case cases[] = {
        // G.711 prefixes of its own, 6 and 3 characters.
        {"GSA100000001", AudioKind::kG711},
        {"GSB3009", AudioKind::kG711},
        {"GSC", AudioKind::kG711},
        {"GSA1", AudioKind::kAac8k},  // shorter than the prefix
        {"GSB200", AudioKind::kAac8k},
        // Included families.
        {"WRB77", AudioKind::kG711},
        {"FNA1", AudioKind::kG711},       // finch2, also through heron
        {"FPR400XYZ", AudioKind::kG711},  // finch pro
        {"HN1", AudioKind::kG711},        // heron's 2-character prefix
        {"VKM0", AudioKind::kG711},
        // The G.711 test goes first: these also begin with the JRB prefix.
        {"JRBW21000", AudioKind::kG711},
        {"JRBW25", AudioKind::kG711},
        // AAC 16 kHz families.
        {"JRBW26", AudioKind::kAac16k},
        {"JRB0001", AudioKind::kAac16k},
        {"QVB0001", AudioKind::kAac16k},
        {"XJB9", AudioKind::kAac16k},
        {"FNC12", AudioKind::kAac16k},
        {"fnc12", AudioKind::kAac16k},
        {"Fnc12", AudioKind::kAac8k},  // only the two spellings
        // Case matters elsewhere too, and the rest is AAC at 8 kHz.
        {"gsc", AudioKind::kAac8k},
        {"SIMCAM0001", AudioKind::kAac8k},
        {"", AudioKind::kAac8k},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(audioKindOf(c.sn), c.kind) << c.sn;
        EXPECT_EQ(isG711Model(c.sn), c.kind == AudioKind::kG711) << c.sn;
    }
}

// The table has the shape the model families are known by: how many prefixes
// of which length each has.
TEST(AudioKind, EachFamilyHasItsPrefixCountsAndLengths) {
    const std::map<ModelFamily, std::map<size_t, int>> expected = {
        {ModelFamily::kG711, {{6, 3}, {3, 1}}},  {ModelFamily::kWren2, {{6, 5}, {3, 3}}},
        {ModelFamily::kFinch2, {{3, 2}}},        {ModelFamily::kFinchPro, {{6, 4}}},
        {ModelFamily::kHeron, {{3, 2}, {2, 1}}}, {ModelFamily::kVkm, {{3, 1}}},
        {ModelFamily::kAac16k, {}},              {ModelFamily::kJrb, {{3, 1}}},
        {ModelFamily::kQvb, {{3, 1}}},           {ModelFamily::kXjb, {{3, 1}}},
        {ModelFamily::kFinch, {{3, 2}}},
    };
    ASSERT_EQ(modelFamilies().size(), expected.size());
    std::string jrb;
    for (const auto& entry : modelFamilies()) {
        std::map<size_t, int> lengths;
        for (const auto prefix : entry.prefixes) ++lengths[prefix.size()];
        EXPECT_EQ(lengths, expected.at(entry.family)) << entry.name;
        if (entry.family == ModelFamily::kJrb) jrb = entry.prefixes.at(0);
    }
    int wren2OnJrb = 0;
    for (const auto& entry : modelFamilies()) {
        if (entry.family != ModelFamily::kWren2) continue;
        for (const auto prefix : entry.prefixes) wren2OnJrb += prefix.starts_with(jrb) ? 1 : 0;
    }
    EXPECT_EQ(wren2OnJrb, 5);
}

TEST(AudioKind, NamesEachKind) {
    EXPECT_STREQ(audioKindName(AudioKind::kG711), "g711");
    EXPECT_STREQ(audioKindName(AudioKind::kAac16k), "aac 16k");
    EXPECT_STREQ(audioKindName(AudioKind::kAac8k), "aac 8k");
}
