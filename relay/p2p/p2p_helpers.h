// Small free functions of the P2P layer: waits, an IPv4 address as text,
// an HTTP date, the H.264 key-frame test and splitting a text. Plain
// functions without shared state; any thread may call them.
#pragma once

#include <cstdint>

#include "relay/foundation/a_string.h"
#include "relay/foundation/vector.h"

namespace mirado {

// Waits ms milliseconds (select on no descriptors).
void delay(int ms);
// Waits ms milliseconds (nanosleep).
void sleepMs(int ms);
// "%u.%u.%u.%u" of an address in network byte order (lowest byte first),
// at most size bytes with the terminator. Returns 0.
int intToInetAddress(char* text, int size, uint32_t address);
// time (seconds since 1970) in UTC as "%a, %d %b %Y %H:%M:%S GMT", at most
// size bytes with the terminator.
void getGMTDate(char* text, int size, long time);
// An H.264 frame with a start code whose first unit is an IDR slice, an SPS
// or a PPS.
bool isIframe(const unsigned char* data, unsigned long length);
// Clears parts, then appends the pieces of text between separators (the
// rest after the last one unless text ends with it). An empty text or
// separator gives no parts.
void splitString(const AString& text, const char* separator, Vector<AString>* parts);

}  // namespace mirado
