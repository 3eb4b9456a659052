/*
 * Gives a test its own folder and the helpers to fill it. An empty path_ marks a folder that could
 * not be made, which the destructor then leaves alone.
 */
#include "common/test_support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brevalt {

TempFolder::TempFolder(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder " << pattern;
        return;
    }
    // mkdtemp has replaced the X's in pattern by now, so this is the real name.
    path_ = pattern;
    std::error_code ignored;
    // mkdtemp creates the folder with mode 0700, which would shut out other users.
    std::filesystem::permissions(path_, std::filesystem::perms(0755), ignored);
}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string installProgram(const std::filesystem::path& program,
                           const std::filesystem::path& target) {
    std::error_code error;
    std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing,
                               error);
    // Skipped after a failed copy, since a successful call here would clear error and hide the
    // failure.
    if (!error) std::filesystem::permissions(target, std::filesystem::perms(0755), error);
    if (error)
        ADD_FAILURE() << "cannot install " << program << " as " << target << ": "
                      << error.message();
    return target.string();
}

bool writeFile(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

}  // namespace brevalt
