// A fresh temporary folder for one test, removed with everything in it when
// the object ends, and whole-file reads and writes for what tests put there.
// Test-only; one owner.
#pragma once

#include <filesystem>
#include <string>

namespace brevalt {

class TempFolder {
  public:
    // A new folder "<prefix>-XXXXXX" below $TMPDIR (or /tmp), readable by
    // everyone (programs the test starts may run as another user). The test
    // fails when it cannot be made.
    explicit TempFolder(const std::string& prefix);
    TempFolder() : TempFolder("brevalt-test") {}
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of name inside the folder.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// The whole file; "" when it cannot be read.
std::string readFile(const std::filesystem::path& file);
// Replaces the file's content; false when it cannot be written.
bool writeFile(const std::filesystem::path& file, const std::string& content);

// Copies the program at `program` to `target` (replacing what is there)
// with mode 0755, for a test that runs it as an ordinary user: that user may
// not enter the folders of the checkout and its build tree. Returns
// `target` as text; the test fails when the copy cannot be made.
std::string installProgram(const std::filesystem::path& program,
                           const std::filesystem::path& target);

}  // namespace brevalt
