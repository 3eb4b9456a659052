// Collects what the process writes to its standard error while the object
// lives, for tests of code that reports there (the settings reader, the
// relay's own log lines). Test-only; one owner, and one capture at a time.
// Writes through std::cerr and stdio's stderr are both caught: the
// descriptor itself is redirected.
#pragma once

#include <string>

namespace brevalt {

class StderrCapture {
  public:
    StderrCapture();
    // Puts the old standard error back.
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far. "" when the capture could not be set up.
    std::string text() const;

  private:
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace brevalt
