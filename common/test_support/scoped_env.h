// Sets or unsets one environment variable for the lifetime of the object and
// puts the old value back when it ends. Test-only. The environment is shared
// by the whole process: use it on the test's thread while no other thread
// reads the variable.
#pragma once

#include <optional>
#include <string>

namespace brevalt {

class ScopedEnv {
  public:
    // A null value unsets the variable.
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace brevalt
