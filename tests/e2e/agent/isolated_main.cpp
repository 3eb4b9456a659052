// Test main that first moves the test program into network, mount and
// process namespaces of its own: only loopback, and a process table in which
// "killall brrtmpsrv" finds nothing but this test's media server. The test
// program becomes the namespace's first process; whatever it leaves running
// ends with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (std::getenv("BREVALT_TEST_ISOLATED") == nullptr) {
        ::setenv("BREVALT_TEST_ISOLATED", "1", 1);
        std::vector<const char*> args = {BREVALT_IN_NETNS, "--isolated"};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(BREVALT_IN_NETNS, const_cast<char* const*>(args.data()));
        std::perror(BREVALT_IN_NETNS);
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
