// The local page's files: which file of ./www/ a request path names, which
// part of it a Range header asks for, and its content type.
//
// Only regular files whose real path (symbolic links followed) lies inside
// the web root are served; a path whose escapes decode to NUL, or that
// cannot be decoded, names nothing. Plain functions, callable from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevalt {

// The real path of the file that `path` (the request's path, still
// %-escaped, without its query) names inside `webRoot`; "/" and folder
// paths name their "index.html". Empty when it names no regular file there.
std::string staticFilePath(const std::string& webRoot, std::string_view path);

// What a Range header asks of a file of `size` bytes. A header that is not
// of the form "bytes=<first>-[<last>]" or "bytes=-<suffix>" (another unit, a
// malformed value) is ignored: the whole file. More than one range is
// refused as unsatisfiable, so no reply is ever built from many parts.
struct ByteRange {
    enum class Kind { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;  // Part: first and last byte, inclusive
    std::uint64_t last = 0;
};
ByteRange parseRange(std::string_view header, std::uint64_t size);

// "text/html", "text/javascript", ... by the file's extension;
// "application/octet-stream" for the rest.
const char* contentTypeFor(std::string_view path);

}  // namespace brevalt
