#include "agent/camera_identity.h"

#include <gtest/gtest.h>

#include <string>

namespace brevalt {
namespace {

struct IdentityCase {
    std::string uid;
    std::string sn;
    const char* problem;  // nullptr: accepted
};

TEST(CameraIdentityTest, RefusesWhatTheRelayCannotTakeFaithfully) {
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
    };
    for (const auto& c : cases) {
        const char* problem = cameraIdentityProblem(c.uid, c.sn);
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, nullptr) << "uid=" << c.uid << " sn=" << c.sn;
        } else {
            ASSERT_NE(problem, nullptr) << "uid=" << c.uid << " sn=" << c.sn;
            EXPECT_STREQ(problem, c.problem) << "uid=" << c.uid << " sn=" << c.sn;
        }
    }
}

}  // namespace
}  // namespace brevalt
