// String8's path operations: plain text work on '/'-separated names.
#include <cstring>

#include "relay/foundation/string8.h"

namespace mirado {
namespace {

constexpr char kSeparator = '/';

// Position of the last separator, or -1.
ssize_t lastSeparator(const String8& s) {
    const char* hit = strrchr(s.c_str(), kSeparator);
    return hit ? hit - s.c_str() : -1;
}

// Position of the extension's dot in the leaf, or -1.
ssize_t extensionDot(const String8& s) {
    const char* dot = strrchr(s.c_str(), '.');
    if (!dot) return -1;
    const ssize_t at = dot - s.c_str();
    // In "dir.d/file" the dot is at 3 and the separator at 5, so the dot belongs to the directory
    // and the leaf has no extension. Without a separator the -1 lets even a dot at position 0
    // count.
    return at > lastSeparator(s) ? at : -1;
}

}  // namespace

status_t String8::removeAll(const char* other) {
    const size_t otherLength = other ? strlen(other) : 0;
    // An empty text to remove must leave here: strstr would match it at once and from would never
    // advance.
    if (otherLength == 0 || find(other) < 0) return OK;
    // The pieces between matches collect here, so a failed append leaves this string as it was.
    // "a--b--c--" is cut at 1, 4 and 7; from then ends at 9, the size, and the last piece is
    // empty.
    String8 kept;
    size_t from = 0;
    for (ssize_t at; (at = find(other, from)) >= 0; from = static_cast<size_t>(at) + otherLength) {
        if (kept.append(mString + from, static_cast<size_t>(at) - from) != OK) return ERR_NO_MEMORY;
    }
    if (kept.append(mString + from, size() - from) != OK) return ERR_NO_MEMORY;
    return setTo(kept);
}

void String8::setPathName(const char* name) {
    setPathName(name, name ? strlen(name) : 0);
}

void String8::setPathName(const char* name, size_t length) {
    if (length > 0 && name[length - 1] == kSeparator) --length;
    setTo(name, length);
}

String8 String8::getPathLeaf() const {
    const ssize_t at = lastSeparator(*this);
    return at < 0 ? *this : String8(mString + at + 1);
}

String8 String8::getPathDir() const {
    const ssize_t at = lastSeparator(*this);
    return at < 0 ? String8() : String8(mString, static_cast<size_t>(at));
}

String8 String8::walkPath(String8* outRemains) const {
    const char* start = mString;
    while (*start == kSeparator) ++start;
    const char* end = strchr(start, kSeparator);
    if (!end) {
        if (outRemains) outRemains->clear();
        // The whole text can be shared when no separator was skipped; otherwise the part from
        // start needs a buffer of its own.
        return start == mString ? *this : String8(start);
    }
    if (outRemains) outRemains->setTo(end + 1);
    return String8(start, static_cast<size_t>(end - start));
}

String8 String8::getPathExtension() const {
    const ssize_t dot = extensionDot(*this);
    return dot < 0 ? String8() : String8(mString + dot);
}

String8 String8::getBasePath() const {
    const ssize_t dot = extensionDot(*this);
    return dot < 0 ? *this : String8(mString, static_cast<size_t>(dot));
}

String8& String8::appendPath(const char* leaf) {
    if (!leaf || *leaf == '\0') return *this;
    // The isEmpty test also guards the read of mString[size() - 1] below, which needs at least one
    // character.
    if (*leaf == kSeparator || isEmpty()) {
        setTo(leaf);
        return *this;
    }
    if (mString[size() - 1] != kSeparator) append("/", 1);
    append(leaf);
    return *this;
}

}  // namespace mirado
