/*
 * Packs real folders and reads the archives back with tarEntries to compare names, metadata and
 * contents. The fixture moves the process into a temporary folder, because pack() works on the
 * relative "./logs", and moves it back afterwards. One case also lists the archive with the
 * system's tar, and another appends to a file while it is being packed.
 */
#include "agent/log_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/test_support/tar_entries.h"
#include "common/test_support/temp_folder.h"

namespace brevalt {
namespace {

namespace fs = std::filesystem;
using test::tarEntries;
using test::TarEntry;

class LogArchiveTest : public testing::Test {
  protected:
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(folder_.path());
    }
    // Runs before folder_ is destroyed, so the process is no longer inside that folder by then.
    void TearDown() override { fs::current_path(previous_); }

    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    // A failed build or an unreadable archive is recorded without stopping the test. The caller
    // then gets an empty list, but a test that expects no entries still fails.
    std::vector<TarEntry> pack(const std::vector<std::string>& excluded = {}) {
        std::string archive;
        std::string error;
        EXPECT_TRUE(compressFolder("./logs", excluded, archive, error)) << error;
        auto entries = tarEntries(archive);
        EXPECT_TRUE(entries.has_value());
        return entries.value_or(std::vector<TarEntry>{});
    }
    static std::vector<std::string> names(const std::vector<TarEntry>& entries) {
        std::vector<std::string> result;
        for (const TarEntry& entry : entries) result.push_back(entry.name);
        return result;
    }

    TempFolder folder_;
    fs::path previous_;
};

TEST_F(LogArchiveTest, TheFolderComesFirstThenItsMembersInOrderWithoutLinks) {
    fs::create_directories("logs/sub");
    write("logs/b.log", "bee");
    write("logs/agent.log.202612261900", "{\"msg\":\"x\"}\n");
    // 700 bytes take two blocks, the second with 324 bytes of padding that must not show up in the
    // content.
    write("logs/sub/c.log", std::string(700, 'c'));
    // Names compare by byte value, so "Z" (0x5a) comes before "a" (0x61).
    write("logs/Z.log", "upper case sorts first");
    // The link's target is packed under its own name; the link itself must not appear in the list.
    fs::create_symlink("agent.log.202612261900", "logs/agent.log");
    ::chmod("logs/b.log", 0640);

    const std::vector<TarEntry> entries = pack();
    EXPECT_EQ(names(entries),
              (std::vector<std::string>{"./logs", "logs/Z.log", "logs/agent.log.202612261900",
                                        "logs/b.log", "logs/sub", "logs/sub/c.log"}));
    // Fatal, because the checks below index into the list.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].type, '5');
    EXPECT_EQ(entries[4].type, '5');
    EXPECT_EQ(entries[3].type, '0');
    EXPECT_EQ(entries[3].content, "bee");
    EXPECT_EQ(entries[3].mode, 0640u);
    EXPECT_EQ(entries[3].uid, ::getuid());
    EXPECT_EQ(entries[5].content, std::string(700, 'c'));
    struct stat info;
    ::stat("logs/b.log", &info);
    EXPECT_EQ(entries[3].mtime, static_cast<unsigned long long>(info.st_mtime));

    // GNU tar, a reader of its own, agrees.
    std::string archive;
    std::string error;
    ASSERT_TRUE(compressFolder("./logs", {}, archive, error));
    write("out.tgz", archive);
    // The command inherits the working directory, so the relative name finds the archive just
    // written.
    FILE* listing = ::popen("tar -tzf out.tgz", "r");
    ASSERT_NE(listing, nullptr);
    std::string listed;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, listing)) listed.append(buffer, n);
    // Zero means that tar accepted the archive to its end.
    EXPECT_EQ(::pclose(listing), 0);
    EXPECT_EQ(listed,
              "./logs\nlogs/Z.log\nlogs/agent.log.202612261900\nlogs/b.log\nlogs/sub\n"
              "logs/sub/c.log\n");
}

TEST_F(LogArchiveTest, LinksOutOfTheFolderAreNeverFollowed) {
    fs::create_directories("logs");
    fs::create_directories("outside");
    write("outside/secret", "not a log");
    write("logs/a.log", "a");
    // One link to a folder and one to a file. Their targets are relative to logs, hence the "..".
    fs::create_symlink("../outside", "logs/elsewhere");
    fs::create_symlink("../outside/secret", "logs/secret.log");
    EXPECT_EQ(names(pack()), (std::vector<std::string>{"./logs", "logs/a.log"}));

    // The folder itself a link: nothing is packed.
    fs::rename("logs", "real-logs");
    // Following this link would list the folder and its "secret", two entries instead of none.
    fs::create_symlink("outside", "logs");
    EXPECT_TRUE(pack().empty());
}

TEST_F(LogArchiveTest, TheMarkerAndTheArchiveAreNeverPacked) {
    fs::create_directories("logs");
    write("uploadlog", "uploadlog");
    write("agent-log.tgz", "old archive");
    write("logs/a.log", "a");
    // Hard links share device and inode with the excluded files, so they are recognised although
    // zz.tgz has another name and both lie in another folder.
    fs::create_hard_link("uploadlog", "logs/uploadlog");
    fs::create_hard_link("agent-log.tgz", "logs/zz.tgz");
    EXPECT_EQ(names(pack({"./uploadlog", "./agent-log.tgz"})),
              (std::vector<std::string>{"./logs", "logs/a.log"}));
}

TEST_F(LogArchiveTest, AMissingFolderGivesAnArchiveWithoutEntries) {
    EXPECT_TRUE(pack().empty());
}

TEST_F(LogArchiveTest, ALogThatGrowsWhilePackedGivesAWellFormedEntry) {
    fs::create_directories("logs");
    // 4 MiB take at least 64 reads of the packer's 64 KiB buffer, which gives the writer time to
    // append in between.
    const std::string start(4 << 20, 'g');
    write("logs/agent.log.1", start);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::ofstream log("logs/agent.log.1", std::ios::binary | std::ios::app);
        while (!done) {
            // Each round is flushed so that the file really grows on disk.
            log << std::string(4096, 'h');
            log.flush();
        }
    });
    std::string archive;
    std::string error;
    // The result is only checked after the join: a fatal assertion returning earlier would destroy
    // a running std::thread and end the process.
    const bool built = compressFolder("./logs", {}, archive, error);
    done = true;
    writer.join();
    ASSERT_TRUE(built) << error;
    const auto entries = tarEntries(archive);
    ASSERT_TRUE(entries.has_value()) << "the archive is cut or garbled";
    ASSERT_EQ(entries->size(), 2u);
    const TarEntry& log = (*entries)[1];
    EXPECT_EQ(log.content.size(), log.size);
    // How much the writer had added by the time of the open varies, so only the lower bound and
    // the known beginning are checked.
    EXPECT_GE(log.size, start.size());
    EXPECT_EQ(log.content.substr(0, start.size()), start);
}

}  // namespace
}  // namespace brevalt
