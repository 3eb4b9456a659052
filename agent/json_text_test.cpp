#include "agent/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace brevalt {
namespace {

TEST(JsonTextTest, EscapesStringsForPages) {
    const std::pair<std::string, std::string> cases[] = {
        {"p2p", R"("p2p")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"<script>&", R"("\u003cscript\u003e\u0026")"},
        {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"bad\xff", R"("bad\ufffd")"},
        {"\xc3", R"("\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(jsonString(text), expected);
        EXPECT_TRUE(nlohmann::json::accept(jsonString(text))) << expected;
    }
}

TEST(JsonTextTest, ObjectKeepsMemberOrder) {
    EXPECT_EQ(jsonStringObject({{"errmsg", "ok"}}), R"({"errmsg":"ok"})");
    EXPECT_EQ(
        jsonStringObject({{"uid", "u"}, {"sn", "s"}, {"mode", ""}, {"hour", "1"}, {"start", "0"}}),
        R"({"uid":"u","sn":"s","mode":"","hour":"1","start":"0"})");
}

}  // namespace
}  // namespace brevalt
