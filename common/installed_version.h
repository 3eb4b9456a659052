// The installed version of the agent, and what the launcher and the updater
// accept as a version or an archive address from the web service.
//
// The agent's executable carries the bytes `gitver:"`, the version and a
// closing double quote. readVersion finds that tag; the launcher, ota and
// about show or compare what it returns.
//
// Plain functions: callable from any thread; readVersion reads the file on
// every call.
#pragma once

#include <string>
#include <vector>

namespace brevalt {

// The text after the first `gitver:"` in the file at `agentPath`, up to the
// closing quote, which must lie within the 9 bytes after the version's first
// character (so the version is 1 to 9 characters). Empty when the file
// cannot be read (logged at error level), holds no tag or no closing quote
// in reach.
std::string readVersion(const std::string& agentPath);

// The same on the tag bytes of an already read file.
std::string versionInTag(const std::string& content);

// The numbers of a version "1", "1.0", "1.0.4" (at most four numbers of at
// most six digits each, dots between, nothing else); empty when `version`
// is not of that form.
std::vector<int> versionNumbers(const std::string& version);

// True when `offered` reads as a version and is newer than `installed`
// (number by number, a missing number counting as 0). An installed version
// that does not read as one (the tag is missing) is older than any readable
// one.
bool isNewerVersion(const std::string& offered, const std::string& installed);

}  // namespace brevalt
