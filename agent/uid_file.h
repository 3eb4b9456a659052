// The file ./uid: the user identifier of the last started relay, as raw
// bytes without a line end. Written by the control interface, read by the
// agent's report. Callable from any task; the working directory must be the
// resources folder. Concurrent updates leave the identifier of one of them.
#pragma once

#include <string>

namespace brevalt {

// Replaces the content of ./uid with `uid` (mode 0660) when the file cannot
// be read or holds something else, logging "change uid <old> -> <new>". A
// failed write is ignored.
void updateUidFile(const std::string& uid);

}  // namespace brevalt
