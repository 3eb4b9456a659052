#include "common/url_escape.h"

#include <gtest/gtest.h>

namespace brevalt {
namespace {

TEST(UrlEscapeTest, QueryComponentsAndPathSegments) {
    struct Case {
        std::string text;
        std::string query;
        std::string path;
    };
    const Case cases[] = {
        {"abc-XYZ_0.9~", "abc-XYZ_0.9~", "abc-XYZ_0.9~"},
        {"a b", "a+b", "a%20b"},
        {"=:+", "%3D%3A%2B", "=:+"},
        {"a/b?c#d%", "a%2Fb%3Fc%23d%25", "a%2Fb%3Fc%23d%25"},
        {"$&,;@", "%24%26%2C%3B%40", "$&,;@"},
        {"\xc3\xbc", "%C3%BC", "%C3%BC"},
        {"", "", ""},
        {"abc=2026-12-26 19:00:00 +0100", "abc%3D2026-12-26+19%3A00%3A00+%2B0100",
         "abc=2026-12-26%2019:00:00%20+0100"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(queryEscape(c.text), c.query) << c.text;
        EXPECT_EQ(pathEscape(c.text), c.path) << c.text;
    }
}

}  // namespace
}  // namespace brevalt
