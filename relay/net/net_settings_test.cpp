/*
 * Checks the number and list readers on variables that the tests set themselves. The environment
 * is shared by the whole process, so each test unsets its variable at the end.
 */
#include "relay/net/net_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace mirado {
namespace {

TEST(NetSettings, IntegersFallBackOnAnythingButAValidNumber) {
    struct Case {
        const char* value;
        int64_t expected;
    } cases[] = {{nullptr, 7}, {"", 7}, {"12", 12}, {"12x", 7}, {"-3", 7}, {"0", 0}, {"x", 7}};
    // A null value stands for an unset variable. The default minimum of 0 refuses -3 but still
    // admits 0.
    for (const Case& c : cases) {
        if (c.value == nullptr) {
            unsetenv("BREVALT_TEST_INT");
        } else {
            setenv("BREVALT_TEST_INT", c.value, 1);
        }
        EXPECT_EQ(settingInt("BREVALT_TEST_INT", 7), c.expected) << (c.value ? c.value : "unset");
    }
    // A port beyond 16 bits is not cut down to another port.
    setenv("BREVALT_TEST_INT", "70000", 1);
    // Cut to 16 bits, 70000 would become 4464; the fallback 1500 shows that it was refused whole.
    EXPECT_EQ(settingInt("BREVALT_TEST_INT", 1500, 1, UINT16_MAX), 1500);
    setenv("BREVALT_TEST_INT", "65535", 1);
    EXPECT_EQ(settingInt("BREVALT_TEST_INT", 1500, 1, UINT16_MAX), 65535);
    unsetenv("BREVALT_TEST_INT");
}

TEST(NetSettings, ListsSplitAtCommas) {
    unsetenv("BREVALT_TEST_LIST");
    EXPECT_EQ(settingList("BREVALT_TEST_LIST", "a,b"), (std::vector<std::string>{"a", "b"}));
    // The empty item between the two commas disappears, and the blanks around the first address
    // are trimmed.
    setenv("BREVALT_TEST_LIST", " 10.0.0.1 ,,10.0.0.2", 1);
    EXPECT_EQ(settingList("BREVALT_TEST_LIST", "a"),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    setenv("BREVALT_TEST_LIST", "", 1);  // set but empty: no items, not the default
    EXPECT_TRUE(settingList("BREVALT_TEST_LIST", "a").empty());
    unsetenv("BREVALT_TEST_LIST");
}

}  // namespace
}  // namespace mirado
