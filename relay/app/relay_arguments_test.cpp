/*
 * Feeds word lists to the argument parser and checks the copied values on success and the exact
 * problem text on refusal. A helper puts the program name in front, so the cases list only what a
 * caller would type.
 */
#include "relay/app/relay_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

bool parse(const std::vector<std::string>& words, RelayArguments* out, std::string* problem) {
    std::vector<const char*> argv = {"./brtpservice"};
    // These pointers lead into `words`, which outlives the call; `out` holds its own std::string
    // copies, so nothing dangles afterwards.
    for (const auto& word : words) argv.push_back(word.c_str());
    return parseRelayArguments(static_cast<int>(argv.size()), argv.data(), out, problem);
}

}  // namespace

TEST(RelayArguments, AcceptsWhatTheAgentHandsOver) {
    RelayArguments args;
    std::string problem;
    ASSERT_TRUE(parse({"u", "SIMCAM0001"}, &args, &problem)) << problem;
    EXPECT_EQ(args.uid, "u");
    EXPECT_EQ(args.sn, "SIMCAM0001");
    // The longest of each.
    ASSERT_TRUE(parse({std::string(15, 'u'), std::string(31, 's')}, &args, &problem)) << problem;
}

TEST(RelayArguments, RefusesEverythingElse) {
    // Together with the test above this pins the length limits: a uid of 15 characters passes and
    // 16 fails, an sn of 31 passes and 32 fails.
    struct Case {
        std::vector<std::string> words;
        const char* problem;
    } cases[] = {
        {{}, "expected two arguments"},
        {{"u"}, "expected two arguments"},
        {{"u", "SN1", "extra"}, "expected two arguments"},
        {{"u", ""}, "invalid sn"},
        {{"u", ".."}, "invalid sn"},
        {{"u", "../agent.log"}, "invalid sn"},
        {{"u", "a/b"}, "invalid sn"},
        {{"u", "SN 1"}, "invalid sn"},   // a blank would start a librtmp option
        {{"u", "SN\t1"}, "invalid sn"},
        {{"u", std::string(32, 's')}, "invalid sn"},
        {{std::string(16, 'u'), "SN1"}, "invalid uid"},
        {{"", "SN1"}, "invalid uid"},  // the agent starts no relay without one
        {{"u", "agent.log"}, "invalid sn"},  // the mode file would overwrite it
        {{"u u", "SN1"}, "invalid uid"},
        {{"u\n", "SN1"}, "invalid uid"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so a text left by the previous one cannot match.
        RelayArguments args;
        std::string problem;
        EXPECT_FALSE(parse(c.words, &args, &problem)) << testing::PrintToString(c.words);
        EXPECT_EQ(problem, c.problem) << testing::PrintToString(c.words);
    }
}
