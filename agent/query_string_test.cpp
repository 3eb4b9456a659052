/*
 * Checks query lookup and decoding with a table of request targets, keys and expected values.
 */
#include "agent/query_string.h"

#include <gtest/gtest.h>

namespace brevalt {
namespace {

TEST(QueryStringTest, FirstValueDecodedAsBrowsersEncode) {
    struct Case {
        const char* target;
        const char* key;
        std::string value;
    };
    // The NUL case needs an explicit length of 3, or the expected string would end at the NUL. In
    // "bad%zz%4" the first escape has no hex digits and the second is cut short, so both stay as
    // written.
    const Case cases[] = {
        {"/agent?action=livesn&sn=SN1", "sn", "SN1"},
        {"/agent?sn=first&sn=second", "sn", "first"},
        {"/agent?uid=a+b", "uid", "a b"},
        {"/agent?uid=a%2Bb", "uid", "a+b"},
        {"/agent?uid=%41%62", "uid", "Ab"},
        {"/agent?sn=a%00b", "sn", std::string("a\0b", 3)},
        {"/agent?sn=bad%zz%4", "sn", "bad%zz%4"},
        {"/agent?sn", "sn", ""},
        {"/agent?sn=", "sn", ""},
        {"/agent?s%6E=x", "sn", "x"},
        {"/agent?snx=1&sn=2", "sn", "2"},
        {"/agent", "sn", ""},
        {"/agent?action=start#sn=x", "sn", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queryValue(c.target, c.key), c.value) << c.target;
    }
}

}  // namespace
}  // namespace brevalt
