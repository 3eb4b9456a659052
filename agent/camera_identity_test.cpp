/*
 * Checks which uid and sn pairs are accepted and which refusal text the others get. One table
 * drives cameraIdentityProblem, and a separate test covers the empty uid, which only
 * startUidProblem refuses.
 */
#include "agent/camera_identity.h"

#include <gtest/gtest.h>

#include <string>

namespace brevalt {
namespace {

struct IdentityCase {
    // A std::string carries its length, so a value with a NUL inside reaches the check whole.
    std::string uid;
    std::string sn;
    const char* problem;  // nullptr: accepted
};

TEST(CameraIdentityTest, RefusesWhatTheRelayCannotTakeFaithfully) {
    // The limits are tested on both sides: 15 and 31 bytes pass, 16 and 32 are refused. In
    // "SN\0001" the escape takes three octal digits, so the text is S, N, NUL and 1, and the
    // explicit length 4 keeps what follows the NUL.
    const IdentityCase cases[] = {
        {"u1", "SN123", nullptr},
        {"", "SN123", nullptr},
        {std::string(15, 'u'), std::string(31, 's'), nullptr},
        {"u1", "caf\xc3\xa9", nullptr},
        {"u1", "", "invalid sn"},
        {"u1", ".", "invalid sn"},
        {"u1", "..", "invalid sn"},
        {"u1", "../uid", "invalid sn"},
        {"u1", "a/b", "invalid sn"},
        {"u1", "...", nullptr},
        {"u1", std::string(32, 's'), "invalid sn"},
        {"u1", "SN 1", "invalid sn"},
        {"u1", "SN\t1", "invalid sn"},
        {"u1", "SN\n1", "invalid sn"},
        {"u1", std::string("SN\0001", 4), "invalid sn"},
        {"u1", "SN\x7f", "invalid sn"},
        {std::string(16, 'u'), "SN123", "invalid uid"},
        {"u 1", "SN123", "invalid uid"},
        {"u\r1", "SN123", "invalid uid"},
        {std::string("u\0001", 3), "SN123", "invalid uid"},
        // Bytes that are not UTF-8, and C1 controls and line separators.
        {"u1", "SN\xff", "invalid sn"},
        {"u1", "caf\xc3", "invalid sn"},
        {"u1", "SN\xc2\x85", "invalid sn"},
        {"u1", "SN\xe2\x80\xa8", "invalid sn"},
        {"u\xc0\xaf", "SN123", "invalid uid"},
        {"u\xc2\x85", "SN123", "invalid uid"},
        // The other files of ./logs/.
        {"u1", "agent.log", "invalid sn"},
        {"u1", "agent.log.202612260000", "invalid sn"},
        {"u1", "agent.log.202612260000_lock", "invalid sn"},
        {"u1", "brrtmpsrv.pid", "invalid sn"},
        {"u1", "brrtmpsrv-error.log", "invalid sn"},
        {"u1", "SN1-2026-12-26.log", "invalid sn"},
        {"u1", "agent", nullptr},
        {"u1", "logSN", nullptr},
    };
    for (const auto& c : cases) {
        const char* problem = cameraIdentityProblem(c.uid, c.sn);
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, nullptr) << "uid=" << c.uid << " sn=" << c.sn;
        } else {
            // Stops the test on a missing refusal, because EXPECT_STREQ is meant to compare two
            // texts; the streamed values name the failing row.
            ASSERT_NE(problem, nullptr) << "uid=" << c.uid << " sn=" << c.sn;
            EXPECT_STREQ(problem, c.problem) << "uid=" << c.uid << " sn=" << c.sn;
        }
    }
}

TEST(CameraIdentityTest, AStartNeedsAUid) {
    EXPECT_STREQ(startUidProblem(""), "invalid uid");
    EXPECT_EQ(startUidProblem("u1"), nullptr);
}

}  // namespace
}  // namespace brevalt
