/*
 * Keeps one stdio stream and the path it was last asked to open, and adds a few helpers that work
 * on paths without touching that stream. readData() and writeData() open the file themselves when
 * no stream is held, then continue from its current position on later calls. While a stream is
 * open their path argument is only checked for null, so switching files takes a closeFile() or an
 * openFile() first.
 */
#include "relay/foundation/file_operate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "relay/foundation/mir_log.h"

namespace {

constexpr char kTag[] = "fileOperate-native";
constexpr size_t kJoinedPathMax = 1023;

// Fields are not zero-padded: 09:05:07 gives "9-5-7". The longest text, such as "23-59-59", has 8
// characters.
std::string timeOfDayText() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[16];
    snprintf(text, sizeof text, "%d-%d-%d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Only the last path component is created; a missing parent makes mkdir fail.
bool makeDirectory(const char* directory) {
    struct stat info {};
    if (stat(directory, &info) == 0 && S_ISDIR(info.st_mode)) return true;
    return mkdir(directory, 0777) == 0 || errno == EEXIST;
}

}  // namespace

fileOperate::fileOperate() : mPath{}, mFile(nullptr) {}

fileOperate::~fileOperate() {
    closeFile();
}

bool fileOperate::openFile(const char* path, bool addTime, bool forReading) {
    if (!path) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "file path is null,openFile fail");
        return false;
    }
    std::string built(path);
    const size_t marker = built.find("%s");
    // With or without addTime, only a "%s" takes the time: other paths stay unchanged.
    (void)addTime;
    if (marker != std::string::npos) built.replace(marker, 2, timeOfDayText());
    memset(mPath, 0, sizeof mPath);
    // Checked after the replacement, since two marker characters can grow to eight: a path of 122
    // may become 128, one more than fits with the NUL. A refusal leaves mPath empty and no file
    // open, whereas a null path changes nothing.
    if (built.size() >= sizeof mPath) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "file path is too long,openFile fail");
        closeFile();
        return false;
    }
    memcpy(mPath, built.c_str(), built.size() + 1);

    closeFile();
    mFile = fopen(mPath, forReading ? "r+" : "w+");
    if (!mFile) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "fopen fail,bIsRead = %d", forReading ? 1 : 0);
        return false;
    }
    return true;
}

int fileOperate::readData(char* buffer, int length, const char* path) {
    if (!buffer || length <= 0 || !path) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "readData src data illegal");
        return -1;
    }
    if (!mFile && !openFile(path, false, true)) return -1;
    // The end flag is set only by a read that runs into the end. A 64-byte file read 64 bytes at a
    // time gives 64, then 0, then -2.
    if (feof(mFile)) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "read data from file is to end");
        return -2;
    }
    return static_cast<int>(fread(buffer, 1, static_cast<size_t>(length), mFile));
}

int fileOperate::getFileLen(const char* path) {
    if (!path) return -1;
    FILE* file = fopen(path, "r");
    if (!file) return -1;
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fclose(file);
    return static_cast<int>(size);
}

void fileOperate::closeFile() {
    if (mFile) {
        fclose(mFile);
        // The null pointer makes a second close harmless and tells the next read or write to open
        // again.
        mFile = nullptr;
    }
}

int fileOperate::writeData(const char* data, int length, const char* path, bool addTime) {
    if (!data || length <= 0 || !path) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "writeData src data illegal,nSrcDataLen = %d", length);
        return -1;
    }
    if (!mFile && !openFile(path, addTime, false)) return -1;
    size_t written = fwrite(data, 1, static_cast<size_t>(length), mFile);
    // Flushing lets another handle, such as the one in getFileLen(), see the bytes at once.
    fflush(mFile);
    if (written < static_cast<size_t>(length)) {
        __mir_log_print(MIR_LOG_ERROR, kTag,
                        "writeData src data is not complete write len = %d,src len = %d "
                        "!!!!!!!!!!!!!!!!",
                        static_cast<int>(written), length);
    }
    return static_cast<int>(written);
}

bool fileOperate::createFile(const char* directory) {
    if (!directory) return false;
    return makeDirectory(directory);
}

bool fileOperate::createFile(const char* directory, const char* name) {
    if (!directory || !name) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "openFile fail,file dir or name is null");
        return false;
    }
    if (!makeDirectory(directory)) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "mkdir fail ...!");
        return false;
    }
    // Uses a local string and stream, so the 127-character limit of mPath does not apply and an
    // open mFile is undisturbed.
    std::string joined = std::string(directory) + "/" + name;
    if (joined.size() > kJoinedPathMax) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "file path is too long,createFile fail");
        return false;
    }
    FILE* file = fopen(joined.c_str(), "w");
    if (!file) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "fopen fail");
        return false;
    }
    fclose(file);
    return true;
}

void fileOperate::getCurTime(char* buffer) {
    if (!buffer) return;
    std::string text = timeOfDayText();
    memcpy(buffer, text.c_str(), text.size() + 1);
}
