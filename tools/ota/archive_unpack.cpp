#include "tools/ota/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "common/file_text.h"

namespace brevalt {
namespace {

// The name between double quotes, with the quote, the backslash and
// control bytes escaped, so a hostile name cannot forge a log line.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    // Unsigned, so bytes from 0x80 up are not taken for negative numbers below 0x20; they pass
    // unchanged, which keeps UTF-8 names readable.
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // Room for a backslash, "x", two digits and the null: a line feed becomes "\x0a".
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Drops empty and "." elements, so "a//./b/" gives "a", "b" and "./" gives none. ".." is kept for
// validRelPath() to refuse.
std::vector<std::string> elementsOf(const std::string& name) {
    std::vector<std::string> elements;
    std::size_t at = 0;
    while (at <= name.size()) {
        // Without a further slash this is the name's length, which makes the last element end
        // there and then ends the loop.
        const std::size_t slash = std::min(name.find('/', at), name.size());
        const std::string element = name.substr(at, slash - at);
        if (!element.empty() && element != ".") elements.push_back(element);
        at = slash + 1;
    }
    return elements;
}

std::string joined(const std::vector<std::string>& elements, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += (i > 0 ? "/" : "") + elements[i];
    return path;
}

// What lies at `path`: nothing, a real folder, or something else (a file,
// a link).
enum class Kind { None, Folder, Other };
Kind kindAt(const std::string& path) {
    struct stat status;
    // lstat does not follow a link, so a link to a folder is Other and cannot lead the unpacking
    // out of the target.
    if (::lstat(path.c_str(), &status) != 0) return Kind::None;
    return S_ISDIR(status.st_mode) ? Kind::Folder : Kind::Other;
}

// One accepted entry, waiting for the move.
struct Planned {
    std::string name;  // cleaned, relative to the target folder
    bool folder = false;
    std::string staged;  // for a file: where it waits
};

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

class Unpacking {
  public:
    Unpacking(std::string folder, const UnpackLimits& limits)
        : folder_(std::move(folder)), limits_(limits) {
        while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
    }

    ~Unpacking() {
        // Empty when mkdtemp failed or run() was not called; then there is nothing to remove.
        if (staging_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(staging_, ignored);
    }

    std::string run(int fd) {
        // Inside the target folder, so that the later renames stay within one file system; rename
        // cannot cross to another.
        std::string pattern = folder_ + "/.ota-staging-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return "staging folder in " + folder_ + ": " + std::strerror(errno);
        }
        // mkdtemp has put the real name into the pattern. It is stored only now, so the destructor
        // sees just a folder that was made.
        staging_ = pattern;

        std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_format_tar(reader.get());
        if (archive_read_open_fd(reader.get(), fd, 65536) != ARCHIVE_OK) {
            return archiveError(reader.get());
        }
        for (;;) {
            archive_entry* entry = nullptr;
            const int result = archive_read_next_header(reader.get(), &entry);
            if (result == ARCHIVE_EOF) break;
            // libarchive's codes fall as they get worse: a warning still yields a usable entry,
            // anything below it ends the run.
            if (result < ARCHIVE_WARN) return archiveError(reader.get());
            if (const std::string error = plan(reader.get(), entry); !error.empty()) return error;
        }
        return moveIntoPlace();
    }

  private:
    static std::string archiveError(archive* a) {
        // libarchive may have no text for an error, and a null must not reach std::string.
        const char* text = archive_error_string(a);
        return text ? text : "unreadable archive";
    }

    std::string plan(archive* reader, archive_entry* entry) {
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        if (!validRelPath(name)) return "tar contained invalid name error " + quoted(name);
        if (++entries_ > limits_.maxEntries) {
            return "tar holds more than " + std::to_string(limits_.maxEntries) + " entries";
        }
        const std::vector<std::string> elements = elementsOf(name);
        const mode_t type = archive_entry_filetype(entry);
        const bool link =
            archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
        if (type == AE_IFDIR && !link) return planFolder(name, elements);
        // Links and devices are left out: no link is ever made, and nothing
        // else of them is needed.
        if (type != AE_IFREG || link) return {};
        if (elements.empty()) return "tar file " + quoted(name) + " has no name";
        const std::string clean = joined(elements, elements.size());
        if (const std::string error = checkFolders(elements, elements.size() - 1); !error.empty()) {
            return error;
        }
        if (kindAt(folder_ + "/" + clean) == Kind::Folder || folders_.count(clean) > 0) {
            return "tar file " + quoted(name) + " is a folder in the target";
        }
        return stage(reader, entry, clean);
    }

    // A folder entry brings its folder and every missing one above it (mode
    // 0755). Each that exists must be a real folder: a file or a link on the
    // way is refused, so nothing is made through a link.
    std::string planFolder(const std::string& name, const std::vector<std::string>& elements) {
        for (std::size_t i = 1; i <= elements.size(); ++i) {
            const std::string prefix = joined(elements, i);
            const Kind kind = kindAt(folder_ + "/" + prefix);
            if (kind == Kind::Other) {
                return "tar folder " + quoted(name) + ": " + prefix +
                       " is a file or link in the target";
            }
            // Refused while planning: at the move, the file would already
            // stand in place when its folder failed.
            if (files_.count(prefix) > 0) {
                return "tar folder " + quoted(name) + ": " + prefix + " is a file in the archive";
            }
            if (kind == Kind::Folder || folders_.count(prefix) > 0) continue;
            folders_.insert(prefix);
            planned_.push_back({prefix, true, {}});
        }
        return {};
    }

    // The first `count` elements must each be a real folder of the target or
    // a folder the archive brought before.
    std::string checkFolders(const std::vector<std::string>& elements, std::size_t count) {
        // For "a/b/c" with a count of 2 this checks "a" and then "a/b". An archive must list a new
        // folder before what lies in it; otherwise the entry is refused.
        for (std::size_t i = 1; i <= count; ++i) {
            const std::string prefix = joined(elements, i);
            const Kind kind = kindAt(folder_ + "/" + prefix);
            if (kind == Kind::Folder) continue;
            if (kind == Kind::None && folders_.count(prefix) > 0) continue;
            if (kind == Kind::Other) return "open " + prefix + ": not a folder";
            return "open " + joined(elements, elements.size()) + ": no such file or directory";
        }
        return {};
    }

    std::string stage(archive* reader, archive_entry* entry, const std::string& clean) {
        // Numbered by the entry's place in the plan, so archive names play no part in the staging
        // path. If a folder took place 0, the next file waits as "1". Each success adds to the
        // plan, so no number comes twice.
        const std::string staged = staging_ + "/" + std::to_string(planned_.size());
        // Keeps the read, write and execute bits and drops set-user-id, set-group-id and sticky.
        const mode_t mode = archive_entry_perm(entry) & 0777;
        const int out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (out < 0) return "open " + staged + ": " + std::strerror(errno);
        std::string error;
        char buffer[65536];
        for (;;) {
            const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                error = archiveError(reader);
                break;
            }
            // The sum runs over all files of the archive and is tested before the write, so the
            // block that passes the limit is not written. Reaching the limit exactly is allowed.
            total_ += static_cast<std::uint64_t>(n);
            if (total_ > limits_.maxTotalBytes) {
                error =
                    "tar unpacks to more than " + std::to_string(limits_.maxTotalBytes) + " bytes";
                break;
            }
            if (!writeAll(out, buffer, static_cast<size_t>(n))) {
                error = "write " + clean + ": " + std::strerror(errno);
                break;
            }
        }
        // The mode given to open() went through the umask; the entry's bits
        // stand as they are, as a fresh file made with them would.
        if (error.empty() && ::fchmod(out, mode) != 0) {
            error = "chmod " + clean + ": " + std::strerror(errno);
        }
        // Closed on every path, but an earlier error keeps its text. A failure here matters, since
        // a delayed write error can first show at close.
        if (::close(out) != 0 && error.empty()) {
            error = "close " + clean + ": " + std::strerror(errno);
        }
        if (!error.empty()) return error;
        // Planned only once fully written, so the move does not meet a half-written file. A name
        // that comes twice is staged twice, and the later one wins at the rename.
        planned_.push_back({clean, false, staged});
        files_.insert(clean);
        return {};
    }

    std::string moveIntoPlace() {
        for (const Planned& item : planned_) {
            const std::vector<std::string> elements = elementsOf(item.name);
            // Checked again: nothing may have become a link since planning.
            for (std::size_t i = 1; i < elements.size(); ++i) {
                if (kindAt(folder_ + "/" + joined(elements, i)) != Kind::Folder) {
                    return "open " + item.name + ": folder changed while unpacking";
                }
            }
            const std::string target = folder_ + "/" + item.name;
            if (item.folder) {
                const Kind kind = kindAt(target);
                // A folder already there keeps its mode. A new one gets 0755 less the umask; the
                // archive's mode for it is not used.
                if (kind == Kind::None && ::mkdir(target.c_str(), 0755) != 0) {
                    return "mkdir " + item.name + ": " + std::strerror(errno);
                }
                if (kind == Kind::Other) return "mkdir " + item.name + ": not a folder";
                continue;
            }
            // Replaces an existing file in one step. If the target is a link, the link itself is
            // replaced, not what it points to.
            if (::rename(item.staged.c_str(), target.c_str()) != 0) {
                return "rename " + item.name + ": " + std::strerror(errno);
            }
        }
        return {};
    }

    std::string folder_;
    UnpackLimits limits_;
    std::string staging_;
    std::vector<Planned> planned_;
    std::set<std::string> folders_;
    std::set<std::string> files_;
    std::uint64_t total_ = 0;
    std::uint64_t entries_ = 0;
};

}  // namespace

bool validRelPath(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    if (name.find('\\') != std::string::npos) return false;
    for (const std::string& element : elementsOf(name)) {
        // Compares whole elements: "a/../b" is refused, while "a..b" is an ordinary name.
        if (element == "..") return false;
    }
    return true;
}

std::string decompress(int fd, const std::string& folder, const UnpackLimits& limits) {
    // The temporary object lives until the result is built, then removes its staging folder. The
    // descriptor is read but not closed here; it stays the caller's.
    return Unpacking(folder, limits).run(fd);
}

}  // namespace brevalt
