/*
 * Checks the three functions of static_files.h with tables of inputs and expected results. Ranges
 * are parsed against a file of 100 bytes, so valid positions run from 0 to 99. Paths are resolved
 * in a temporary web root that holds pages, a script and symbolic links pointing inside and
 * outside it.
 */
#include "agent/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/test_support/temp_folder.h"

namespace brevalt {
namespace {

namespace fs = std::filesystem;

TEST(ParseRange, OneRangeIsServedAndSeveralAreRefused) {
    using Kind = ByteRange::Kind;
    // first and last are compared for Part rows only. "bytes=-10" means the last ten bytes, 100 -
    // 10 = 90 to 99, and "bytes=90-500" is cut to the last byte, 99. The twenty-digit start does
    // not fit in 64 bits, so it counts as malformed and gives Whole, while "bytes=100-" is well
    // formed but starts past the end.
    const struct {
        const char* header;
        Kind kind;
        std::uint64_t first;
        std::uint64_t last;
    } cases[] = {
        {"", Kind::Whole, 0, 0},
        {"bytes=0-", Kind::Part, 0, 99},
        {"bytes=10-19", Kind::Part, 10, 19},
        {"bytes=90-500", Kind::Part, 90, 99},
        {"bytes=-10", Kind::Part, 90, 99},
        {"bytes=-500", Kind::Part, 0, 99},
        {"bytes=100-", Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", Kind::Unsatisfiable, 0, 0},
        {"bytes=0-,0-", Kind::Unsatisfiable, 0, 0},
        {"bytes=0-1,5-6", Kind::Unsatisfiable, 0, 0},
        {"bytes=20-10", Kind::Whole, 0, 0},
        {"bytes=a-b", Kind::Whole, 0, 0},
        {"bytes= 1-2", Kind::Whole, 0, 0},
        {"items=0-1", Kind::Whole, 0, 0},
        {"bytes=99999999999999999999-", Kind::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        const ByteRange range = parseRange(c.header, 100);
        EXPECT_EQ(range.kind, c.kind) << c.header;
        if (c.kind == Kind::Part) {
            EXPECT_EQ(range.first, c.first) << c.header;
            EXPECT_EQ(range.last, c.last) << c.header;
        }
    }
    // The header of 2725 ranges that once built a reply of 1.7 GB.
    std::string many = "bytes=0-";
    // The string already holds one range, so counting from 1 adds 2724 more and makes 2725.
    for (int i = 1; i < 2725; ++i) many += ",0-";
    EXPECT_EQ(parseRange(many, 640 * 1024).kind, Kind::Unsatisfiable);
    // An empty file has no byte 0, so even an open range from the start cannot be met.
    EXPECT_EQ(parseRange("bytes=0-", 0).kind, Kind::Unsatisfiable);
}

TEST(StaticFilePath, NamesOnlyRegularFilesInsideTheRoot) {
    TempFolder folder;
    const fs::path root = fs::path(folder.path()) / "www";
    fs::create_directories(root / "sub");
    std::ofstream(root / "index.html") << "page";
    std::ofstream(root / "sub" / "index.html") << "sub page";
    std::ofstream(root / "hls.min.js") << "player";
    // This file lies beside the root, not in it: the two ".." rows and the "outside" link all aim
    // at it and must name nothing.
    std::ofstream(fs::path(folder.path()) / "uid") << "secret";
    fs::create_symlink(fs::path(folder.path()) / "uid", root / "outside");
    fs::create_symlink("/etc/passwd", root / "passwd");
    fs::create_symlink(root / "hls.min.js", root / "inside");
    // The expected names are built from the real path because the temporary folder may itself be
    // reached through a link.
    const std::string real = fs::canonical(root).string();

    const struct {
        const char* path;
        std::string file;  // empty: names nothing
    } cases[] = {
        {"/", real + "/index.html"},
        {"/index.html", real + "/index.html"},
        {"/sub/", real + "/sub/index.html"},
        {"/sub", real + "/sub/index.html"},
        {"/hls%2Emin.js", real + "/hls.min.js"},
        {"/inside", real + "/hls.min.js"},
        {"/index.html%00.js", ""},
        {"/hls.min.js%00", ""},
        {"/index.html%0", ""},
        {"/../uid", ""},
        {"/%2e%2e/uid", ""},
        {"/outside", ""},
        {"/passwd", ""},
        {"/nothing", ""},
        {"", ""},
        {"index.html", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(staticFilePath(root.string(), c.path), c.file) << c.path;
    }
}

TEST(ContentTypeFor, KnowsThePagesTypes) {
    // EXPECT_STREQ compares the characters; comparing the returned pointers would depend on where
    // the literals are stored.
    EXPECT_STREQ(contentTypeFor("/a/index.html"), "text/html");
    EXPECT_STREQ(contentTypeFor("hls.min.js"), "text/javascript");
    EXPECT_STREQ(contentTypeFor("file"), "application/octet-stream");
}

}  // namespace
}  // namespace brevalt
