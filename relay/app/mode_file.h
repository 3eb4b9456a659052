// The mode file: ./logs/<serial number>, one JSON line
// {"uid":"..","sn":"..","mode":".."} that tells the agent how the relay
// reached its camera. The agent reads it at any time, so the file is
// replaced whole (written beside it, then renamed over it) and never seen
// half written. Values are JSON-escaped; the name is the whole serial number.
//
// Called from the data channel's thread; the folder must exist.
#pragma once

#include <string>

// The mode text for the number the data channel reports: 1 "p2p", 2 "relay",
// 3 "lan", any other "unknown(<n>)".
std::string modeText(int mode);

// The file's whole content, line feed included.
std::string modeFileContent(const std::string& uid, const std::string& sn, const std::string& mode);

// Replaces `folder`/<sn> with the mode line. False (and nothing changed)
// when the file cannot be written.
bool writeModeFile(const std::string& folder, const std::string& uid, const std::string& sn,
                   int mode);
