// The SDK's diagnostic print flag and the network layer's log lines. Lines of
// the P2P code are written only while the flag is set (it starts set). Any
// thread may read or set it.
#pragma once

bool logPrint();
void setPrintFlag(bool print);

// One diagnostic line "[tag] text" on standard error (the foundation's log
// shim), only while the print flag is set.
void netLog(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
