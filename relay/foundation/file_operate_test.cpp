/*
 * Runs fileOperate against real files in a temporary folder that belongs to each test's fixture.
 * Results are checked through return values, path() and the file system, while expected failures
 * are also matched against the log text captured from stderr. Several steps depend on whether the
 * previous one left a stream open, so their order matters.
 */
#include "relay/foundation/file_operate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "common/test_support/temp_folder.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class FileOperateTest : public testing::Test {
  protected:
    void SetUp() override { dir_ = folder_.path().string(); }
    std::string write(const std::string& name, size_t bytes) {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before the path is returned.
        std::ofstream(path) << std::string(bytes, 'd');
        return path;
    }
    brevalt::TempFolder folder_{"file_operate_test"};
    std::string dir_;
};

}  // namespace

TEST_F(FileOperateTest, ReadsInPiecesThenReportsTheEnd) {
    std::string path = write("hundred", 100);
    fileOperate file;
    char buffer[64];
    EXPECT_EQ(file.readData(buffer, 64, path.c_str()), 64);
    // Asking for 64 with 36 left runs into the end, which makes the next call return -2.
    EXPECT_EQ(file.readData(buffer, 64, path.c_str()), 36);
    CaptureStderr();
    EXPECT_EQ(file.readData(buffer, 64, path.c_str()), -2);
    EXPECT_EQ(GetCapturedStderr(), "[fileOperate-native] read data from file is to end\n");
    file.closeFile();
    EXPECT_EQ(file.readData(buffer, 64, path.c_str()), 64) << "reopened from its start";
}

TEST_F(FileOperateTest, IllegalArgumentsAndMissingFiles) {
    fileOperate file;
    char buffer[4];
    CaptureStderr();
    // Both bad calls are refused before any open, so "x" need not exist. The missing file passes
    // the argument check and fails in fopen instead, giving the second log message.
    EXPECT_EQ(file.readData(nullptr, 4, "x"), -1);
    EXPECT_EQ(file.readData(buffer, 0, "x"), -1);
    EXPECT_EQ(file.readData(buffer, 4, (dir_ + "/missing").c_str()), -1);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("readData src data illegal"), std::string::npos);
    EXPECT_NE(log.find("fopen fail,bIsRead = 1"), std::string::npos);
    EXPECT_EQ(file.getFileLen((dir_ + "/missing").c_str()), -1);
    EXPECT_EQ(file.getFileLen(write("empty", 0).c_str()), 0);
    EXPECT_EQ(file.getFileLen(write("seven", 7).c_str()), 7);
}

TEST_F(FileOperateTest, TimeMarkerIsReplacedAndOtherPercentSignsAreText) {
    fileOperate file;
    std::string pattern = dir_ + "/log-%s-%n%d.txt";
    time_t before = time(nullptr);
    ASSERT_TRUE(file.openFile(pattern.c_str(), false, false));
    std::string opened = file.path();
    ASSERT_EQ(opened.rfind(dir_ + "/log-", 0), 0u);
    EXPECT_NE(opened.find("-%n%d.txt"), std::string::npos) << "the rest is taken as text";
    struct tm local {};
    localtime_r(&before, &local);
    // Only the hour is compared, as the seconds can advance between time() and openFile().
    std::string hour = std::to_string(local.tm_hour) + "-";
    EXPECT_NE(opened.find("log-" + hour), std::string::npos) << opened;
    EXPECT_EQ(access(opened.c_str(), F_OK), 0);

    ASSERT_TRUE(file.openFile((dir_ + "/plain").c_str(), true, false));
    EXPECT_EQ(std::string(file.path()), dir_ + "/plain") << "no marker, no change";
}

TEST_F(FileOperateTest, PathsThatDoNotFitAreRefused) {
    fileOperate file;
    std::string longPath = dir_ + "/" + std::string(200, 'p');
    CaptureStderr();
    EXPECT_FALSE(file.openFile(longPath.c_str(), false, false));
    // Five characters of "/tmp/", 120 of 'q' and the marker make 127, which would fit. Even the
    // shortest time, "0-0-0", raises that to 130.
    std::string nearly = "/tmp/" + std::string(fileOperate::kPathCapacity - 8, 'q') + "%s";
    EXPECT_FALSE(file.openFile(nearly.c_str(), true, false)) << "too long once the time is in";
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("file path is too long"), std::string::npos);
    EXPECT_LT(strlen(file.path()), static_cast<size_t>(fileOperate::kPathCapacity));
    char buffer[4];
    // No stream is held after the refusals, so readData() tries to open the path itself and passes
    // the failure on.
    EXPECT_EQ(file.readData(buffer, 4, longPath.c_str()), -1);
}

TEST_F(FileOperateTest, WritesAndCreates) {
    fileOperate file;
    std::string path = dir_ + "/out";
    EXPECT_EQ(file.writeData("hello", 5, path.c_str(), false), 5);
    file.closeFile();
    EXPECT_EQ(file.getFileLen(path.c_str()), 5);
    EXPECT_TRUE(file.createFile((dir_ + "/sub").c_str()));
    EXPECT_TRUE(file.createFile((dir_ + "/sub2").c_str(), "made"));
    EXPECT_EQ(access((dir_ + "/sub2/made").c_str(), F_OK), 0);
    CaptureStderr();
    EXPECT_FALSE(file.createFile(nullptr, "x"));
    // The stream is closed here, and the null data is refused before openFile() could truncate the
    // file written above.
    EXPECT_EQ(file.writeData(nullptr, 3, path.c_str(), false), -1);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("writeData src data illegal,nSrcDataLen = 3"), std::string::npos);
    char now[16];
    file.getCurTime(now);
    // The digits depend on the clock, so only the two separators are checked.
    EXPECT_EQ(std::count(now, now + strlen(now), '-'), 2);
}
