#include "agent/uid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/temp_folder.h"

namespace brevalt {
namespace {

class UidFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_.path());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    TempFolder folder_;
    std::filesystem::path previous_;
};

TEST_F(UidFileTest, WritesTheRawIdentifierWithMode0660) {
    updateUidFile("u1");
    EXPECT_EQ(readFile("uid"), "u1");
    struct stat info = {};
    ASSERT_EQ(::stat("uid", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    updateUidFile("");
    EXPECT_EQ(readFile("uid"), "");
    EXPECT_TRUE(std::filesystem::exists("uid"));
}

// A ./uid that the agent's user may not write keeps its content, even in a
// folder where that user could replace it. Run by a user that is not root
// (root may write any file), in a child of its own.
TEST_F(UidFileTest, UnwritableFileKeepsItsContent) {
    ASSERT_EQ(::chmod(folder_.path().c_str(), 0777), 0);
    { std::ofstream("uid") << "old"; }
    ASSERT_EQ(::chmod("uid", 0444), 0);
    const uid_t otherUser = ::geteuid() == 0 ? 65534 : ::geteuid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(otherUser) != 0 || ::setuid(otherUser) != 0)) _exit(3);
        updateUidFile("new");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile("uid"), "old");
}

// Starts of different users race on ./uid; whatever interleaving, the file
// ends up holding one whole identifier, and a reader never sees anything else
// in between (neither an emptied file nor pieces of two identifiers).
TEST_F(UidFileTest, ConcurrentUpdatesLeaveOneWholeIdentifier) {
    const std::vector<std::string> uids = {"a", "bbbbbbbbbbbbbbb", "cc", "dddddddd"};
    const std::set<std::string> allowed(uids.begin(), uids.end());
    updateUidFile(uids.front());

    std::atomic<bool> writing{true};
    std::atomic<int> strayReads{0};
    std::string stray;
    std::thread reader([&] {
        while (writing.load()) {
            const std::string seen = readFile("uid");
            if (allowed.count(seen) == 0 && strayReads.fetch_add(1) == 0) stray = seen;
        }
    });
    for (int round = 0; round < 200; ++round) {
        std::vector<std::thread> starts;
        for (const auto& uid : uids) starts.emplace_back([&uid] { updateUidFile(uid); });
        for (auto& start : starts) start.join();
        const std::string content = readFile("uid");
        ASSERT_EQ(allowed.count(content), 1u) << "round " << round << ": \"" << content << "\"";
    }
    writing = false;
    reader.join();
    EXPECT_EQ(strayReads.load(), 0) << "first stray content: \"" << stray << "\"";

    // No leftovers of the updates beside the file itself.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(".")) ++entries;
    EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace brevalt
