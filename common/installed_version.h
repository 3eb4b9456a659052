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

namespace brevalt {

// The text after the first `gitver:"` in the file at `agentPath`, up to the
// closing quote, which must lie within the 9 bytes after the version's first
// character (so the version is 1 to 9 characters). Empty when the file
// cannot be read (logged at error level), holds no tag or no closing quote
// in reach.
std::string readVersion(const std::string& agentPath);

// The same on the tag bytes of an already read file.
std::string versionInTag(const std::string& content);

// True when `version`, as the web service offers it, may go on a command
// line as one argument: 1 to 32 printable ASCII characters, no blank. Any
// offered version that differs from the installed one is installed, an
// older one too (the service's way to take a bad release back).
bool isVersionArgument(const std::string& version);

}  // namespace brevalt
