#include "tools/ota/archive_unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/test_support/temp_folder.h"
#include "tools/ota/test_support/test_archive.h"

namespace brevalt {
namespace {

namespace fs = std::filesystem;
using Kind = TestEntry::Kind;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// caller can open the file right after.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A resources folder with a program, the log link into a folder beside it,
// and a file outside that nothing may touch.
class UnpackTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(res() + "/logs");
        fs::create_directories(outside());
        // These 34 bytes are longer than the 9 of "new agent", so overwriting in place without
        // truncating would leave a readable tail.
        writeFile(res() + "/BrevaltAgent", "old agent, longer than the new one");
        writeFile(outside() + "/agent.log.202612260000", "log lines");
        // The link's target exists, so writing through it would succeed and change the log text
        // that expectOutsideUntouched() reads back.
        fs::create_symlink(outside() + "/agent.log.202612260000", res() + "/logs/agent.log");
        // A linked folder: a file written below it would land outside as a second file and break
        // the count in expectOutsideUntouched().
        fs::create_symlink(outside(), res() + "/elsewhere");
    }

    std::string res() const { return folder_ / "res"; }
    std::string outside() const { return folder_ / "outside"; }

    // Each call rewrites ota.tgz, which lies beside the resources folder, so the archive itself is
    // not part of the tree being checked. The descriptor stays the caller's and is closed here
    // after decompress() returns.
    std::string unpack(const std::vector<TestEntry>& entries, UnpackLimits limits = {}) {
        writeFile(folder_ / "ota.tgz", makeTarGz(entries));
        const int fd = ::open((folder_ / "ota.tgz").c_str(), O_RDONLY);
        // The folder is passed with a trailing slash here and without one in
        // WhatIsNoGzipTarFailsAtOnce, so both spellings are exercised.
        const std::string error = decompress(fd, res() + "/", limits);
        ::close(fd);
        return error;
    }

    // Nothing outside the resources folder changed, and no staging folder
    // stayed behind in it.
    void expectOutsideUntouched() {
        EXPECT_EQ(readFile(outside() + "/agent.log.202612260000"), "log lines");
        // Counting the entries catches an added file, which comparing the log's text alone would
        // not notice.
        std::size_t outsideFiles = 0;
        for (const auto& e : fs::directory_iterator(outside())) outsideFiles += e.exists();
        EXPECT_EQ(outsideFiles, 1u);
        for (const auto& e : fs::directory_iterator(res())) {
            // rfind() with position 0 can match only at the start of the name, so npos means that
            // the name does not begin with the staging prefix.
            EXPECT_EQ(e.path().filename().string().rfind(".ota-staging", 0), std::string::npos);
        }
    }

    TempFolder folder_;
};

TEST_F(UnpackTest, ReplacesFilesWholeAndLinksInsteadOfWritingThroughThem) {
    // Folder entries come before what they hold: "www/" first, then "www/js", then the script
    // inside. The names also cover a folder with and without the final slash and a file with a
    // leading "./".
    const std::string error = unpack({
        fileEntry("BrevaltAgent", "new agent", 0755),
        fileEntry("logs/agent.log", "from the archive"),
        folderEntry("www/"),
        folderEntry("www/js"),
        fileEntry("www/js/app.js", "js"),
        fileEntry("./nginx.conf", "conf", 0600),
    });
    ASSERT_EQ(error, "");
    EXPECT_EQ(readFile(res() + "/BrevaltAgent"), "new agent");
    // The mask keeps the set-id and sticky bits as well as the nine access bits, so an extra bit
    // in the mode would fail the comparison.
    EXPECT_EQ(fs::status(res() + "/BrevaltAgent").permissions() & fs::perms::all, fs::perms(0755));
    // is_symlink() looks at the name itself. Reading the text is not enough, because readFile()
    // would follow a link that had been written through.
    EXPECT_FALSE(fs::is_symlink(res() + "/logs/agent.log"));
    EXPECT_EQ(readFile(res() + "/logs/agent.log"), "from the archive");
    EXPECT_EQ(readFile(res() + "/www/js/app.js"), "js");
    EXPECT_EQ(fs::status(res() + "/nginx.conf").permissions() & fs::perms::all, fs::perms(0600));
    expectOutsideUntouched();
}

TEST_F(UnpackTest, LinksAndDevicesAreSkippedAndFoldersComeWithTheirParents) {
    const std::string error = unpack({
        fileEntry("BrevaltAgent", "new"),
        linkEntry(Kind::Symlink, "evil", "/etc"),
        linkEntry(Kind::Hardlink, "copy", "BrevaltAgent"),
        linkEntry(Kind::Fifo, "pipe", ""),
        linkEntry(Kind::Symlink, "logs/agent.log", "/etc/passwd"),
        folderEntry("www/js/vendor"),
        fileEntry("www/js/vendor/hls.min.js", "player"),
    });
    ASSERT_EQ(error, "");
    EXPECT_EQ(readFile(res() + "/BrevaltAgent"), "new");
    for (const char* skipped : {"evil", "copy", "pipe"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(res() + "/" + skipped))) << skipped;
    }
    EXPECT_EQ(fs::read_symlink(res() + "/logs/agent.log"),
              fs::path(outside() + "/agent.log.202612260000"));
    for (const char* made : {"www", "www/js", "www/js/vendor"}) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(res() + "/" + made))) << made;
    }
    EXPECT_EQ(readFile(res() + "/www/js/vendor/hls.min.js"), "player");
    expectOutsideUntouched();
}

TEST_F(UnpackTest, AReplacedProgramKeepsRunningFromItsOldFile) {
    // The old file stays readable through a descriptor opened before, as it
    // does for a program that runs from it.
    const int old = ::open((res() + "/BrevaltAgent").c_str(), O_RDONLY);
    ASSERT_EQ(unpack({fileEntry("BrevaltAgent", "new")}), "");
    char buffer[8] = {0};
    // Both "old" and "new" have three bytes, so the count proves only that the read worked; the
    // text below tells the two files apart. The zeroed buffer ends the string after them.
    EXPECT_EQ(::pread(old, buffer, 3, 0), 3);
    EXPECT_EQ(std::string(buffer), "old");
    ::close(old);
}

TEST_F(UnpackTest, HostileOrFaultyArchivesChangeNothing) {
    struct Case {
        const char* name;
        std::vector<TestEntry> entries;
        const char* errorStart;
    };
    const std::string big(4096, 'x');
    const Case cases[] = {
        {"dot-dot first",
         {fileEntry("../escape", "x")},
         "tar contained invalid name error \"../escape\""},
        {"dot-dot inside",
         {fileEntry("BrevaltAgent", "new"), fileEntry("www/../../escape", "x")},
         "tar contained invalid name error"},
        {"dot-dot alone", {folderEntry("..")}, "tar contained invalid name error"},
        {"absolute",
         {fileEntry("/tmp/escape", "x")},
         "tar contained invalid name error \"/tmp/escape\""},
        {"backslash", {fileEntry("a\\b", "x")}, "tar contained invalid name error"},
        {"through a linked folder",
         {fileEntry("elsewhere/planted", "x")},
         "open elsewhere: not a folder"},
        {"into a linked file's folder",
         {fileEntry("logs/agent.log/x", "x")},
         "open logs/agent.log: not a folder"},
        {"folder that does not exist",
         {fileEntry("BrevaltAgent", "new"), fileEntry("missing/file", "x")},
         "open missing/file: no such file or directory"},
        {"folder entry after its file",
         {fileEntry("late/file", "x"), folderEntry("late")},
         "open late/file: no such file or directory"},
        {"over the cap",
         {fileEntry("BrevaltAgent", "new"), fileEntry("big", big)},
         "tar unpacks to more than 1000 bytes"},
        {"file over a folder",
         {fileEntry("logs", "x")},
         "tar file \"logs\" is a folder in the target"},
        {"folder over a file the archive brought",
         {fileEntry("BrevaltAgent", "new"), fileEntry("fresh", "x"), folderEntry("fresh")},
         "tar folder \"fresh/\": fresh is a file in the archive"},
        {"folder through a linked folder",
         {fileEntry("BrevaltAgent", "new"), folderEntry("elsewhere/planted/deep")},
         "tar folder \"elsewhere/planted/deep/\": elsewhere is a file or link in the target"},
    };
    for (const Case& c : cases) {
        UnpackLimits limits;
        limits.maxTotalBytes = 1000;
        const std::string error = unpack(c.entries, limits);
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << c.name << ": " << error;
        EXPECT_EQ(readFile(res() + "/BrevaltAgent"), "old agent, longer than the new one")
            << c.name;
        EXPECT_TRUE(fs::is_symlink(res() + "/logs/agent.log")) << c.name;
        EXPECT_FALSE(fs::exists(res() + "/big")) << c.name;
        EXPECT_FALSE(fs::exists(folder_ / "escape")) << c.name;
        expectOutsideUntouched();
    }
}

TEST_F(UnpackTest, WhatIsNoGzipTarFailsAtOnce) {
    // An input that ends at once and one without a gzip header must both give an error, so an
    // empty download does not count as an archive with no entries.
    for (const std::string& bytes : {std::string(), std::string("plain text, no gzip")}) {
        writeFile(folder_ / "ota.tgz", bytes);
        const int fd = ::open((folder_ / "ota.tgz").c_str(), O_RDONLY);
        EXPECT_NE(decompress(fd, res(), {}), "") << "\"" << bytes << "\"";
        ::close(fd);
    }
    expectOutsideUntouched();
}

// The dots count only as a whole element: "a..b" and "..a" pass, while "a/.." and "a/../b" are
// refused even though they would stay inside the folder. "..\a" is refused for its backslash.
TEST(ValidRelPath, RefusesWhatCouldLeaveTheFolder) {
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {
        {"a", true},       {"a/b/c", true}, {"./a", true},   {"a/", true},     {"a..b", true},
        {"..a", true},     {"", false},     {"/a", false},   {"..", false},    {"../a", false},
        {"a/../b", false}, {"a/..", false}, {"a\\b", false}, {"..\\a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(validRelPath(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace brevalt
