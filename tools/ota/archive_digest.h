// The digest check of a downloaded update archive: the archive's file name
// begins with the MD5 digest of its bytes, "-" and a version name
// ("<md5>-1.0.5.tgz"). Plain functions: callable from any thread.
#pragma once

#include <string>

namespace brevalt {

// The lower-case hexadecimal MD5 digest of the file at `path` into
// `digest`. Returns empty on success, else the read error's text.
std::string genMd5(const std::string& path, std::string& digest);

// The digest an archive address announces: its last path element (trailing
// "/"s ignored; "." for an empty address) up to its first "-", or the whole
// element without one.
std::string digestInAddress(const std::string& url);

}  // namespace brevalt
