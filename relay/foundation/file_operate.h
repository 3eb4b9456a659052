// fileOperate: one file of the relay, by path, with its open stream. Not thread-safe:
// one owner thread. Failures are logged (priority 6, tag "fileOperate-native") and
// reported by the result: false, or -1 (and -2 from readData at the end of the file).
//
// The path field holds at most 127 characters: longer paths, given or built, are
// refused. A "%s" in a path is replaced by the local time of day "h-m-s"; the rest of the
// path is taken as text.
#pragma once

#include <cstdio>

class fileOperate {
  public:
    static constexpr int kPathCapacity = 128;

    fileOperate();
    ~fileOperate();
    fileOperate(const fileOperate&) = delete;
    fileOperate& operator=(const fileOperate&) = delete;

    // Opens `path` for reading and writing when forReading (the file must exist), else
    // creates or truncates it. With addTime, or when the path holds "%s", the first
    // "%s" becomes the local time of day. Closes the file open before.
    bool openFile(const char* path, bool addTime, bool forReading);

    // Reads up to `length` bytes, opening `path` for reading when no file is open.
    // Returns the count read (possibly short or 0), -1 on failure, -2 when a previous
    // read reached the end of the file.
    int readData(char* buffer, int length, const char* path);

    // The size of the file at `path` in bytes (on its own handle), -1 if it cannot be
    // opened.
    int getFileLen(const char* path);

    void closeFile();

    // Writes and flushes, opening `path` for writing when no file is open. Returns the
    // count written or -1.
    int writeData(const char* data, int length, const char* path, bool addTime);

    // True when the directory exists or was made (mode 0777).
    bool createFile(const char* directory);
    // Makes the directory when missing, then creates (or truncates) directory/name.
    bool createFile(const char* directory, const char* name);

    // Writes the local time of day as "h-m-s" (at most 9 bytes with the NUL).
    void getCurTime(char* buffer);

    const char* path() const { return mPath; }

  private:
    char mPath[kPathCapacity];
    FILE* mFile;
};
