/*
 * Compares exact output strings and has a separate JSON parser accept the escaped one.
 */
#include "agent/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brevalt {
namespace {

TEST(JsonTextTest, ObjectKeepsMemberOrderAndEscapesForPages) {
    EXPECT_EQ(jsonStringObject({{"errmsg", "ok"}}), R"({"errmsg":"ok"})");
    EXPECT_EQ(
        jsonStringObject({{"uid", "u"}, {"sn", "s"}, {"mode", ""}, {"hour", "1"}, {"start", "0"}}),
        R"({"uid":"u","sn":"s","mode":"","hour":"1","start":"0"})");
    const std::string escaped = jsonStringObject({{"mode", "<b>&\"\\\n\xff"}});
    EXPECT_EQ(escaped, R"({"mode":"\u003cb\u003e\u0026\"\\\n\ufffd"})");
    EXPECT_TRUE(nlohmann::json::accept(escaped));
}

}  // namespace
}  // namespace brevalt
