/*
 * Walks a folder depth first and streams it as tar blocks through deflate into the caller's
 * string, so the uncompressed archive is never held whole. compressFolder notes which files to
 * leave out, then directory() and file() send headers, contents and padding through Packer::write.
 * Two flags steer the walk: ended stops it early but still gives a complete archive, failed makes
 * the whole call fail. The closing zero blocks and the gzip trailer must come last.
 */
#include "agent/log_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log.h"

namespace brevalt {
namespace {

constexpr size_t kBlock = 512;

// Holds a reference to the output string, which must outlive it. Once deflate reports an error,
// ok_ stays false and later calls fail at once.
class GzipWriter {
  public:
    explicit GzipWriter(std::string& out) : out_(out) {
        // 15 is the largest window; adding 16 asks zlib for a gzip header and trailer instead of
        // its own wrapper.
        ok_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                           Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~GzipWriter() { deflateEnd(&stream_); }
    // zlib's internal state points back at stream_ and is freed by the destructor, so a copy would
    // break both objects.
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    bool write(const char* data, size_t size) { return run(data, size, Z_NO_FLUSH); }
    bool finish() { return run(nullptr, 0, Z_FINISH); }

  private:
    bool run(const char* data, size_t size, int flush) {
        if (!ok_) return false;
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        // Callers pass at most 64 KiB at a time, so the narrowing loses nothing.
        stream_.avail_in = static_cast<uInt>(size);
        char buffer[16384];
        int result;
        // A full buffer may mean more output is waiting, so the loop runs until deflate leaves
        // room. Finishing must also reach Z_STREAM_END, or the trailer would be cut.
        do {
            stream_.next_out = reinterpret_cast<Bytef*>(buffer);
            stream_.avail_out = sizeof buffer;
            result = deflate(&stream_, flush);
            // Z_BUF_ERROR is let through: it only says that no progress was possible, as after a
            // write of zero padding bytes.
            if (result == Z_STREAM_ERROR) return ok_ = false;
            out_.append(buffer, sizeof buffer - stream_.avail_out);
        } while (stream_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        return true;
    }

    std::string& out_;
    z_stream stream_{};
    bool ok_ = false;
};

// Fills the digits from the right, with leading zeros: width 8 and mode 0640 give "0000640" and
// the NUL.
void octal(char* field, size_t width, unsigned long long value) {
    // width - 1 digits and a NUL, as every ustar reader takes them.
    for (size_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    field[width - 1] = '\0';
}

// Splits a name that does not fit the 100-byte field at a "/" into the
// prefix field. False when no split fits.
bool setName(char* header, const std::string& name) {
    // A name of exactly 100 bytes fills the field without a NUL, which ustar allows. Shorter ones
    // rely on the caller's zeroed block to end them.
    if (name.size() <= 100) {
        std::memcpy(header, name.data(), name.size());
        return true;
    }
    // Takes the first slash that leaves at most 100 bytes behind it. With 150 bytes and slashes at
    // 40 and 60, the first leaves 109, too many; the second leaves 89, so 60 bytes become the
    // prefix. The slash itself is not stored, as readers put it back.
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        if (slash <= 155 && name.size() - slash - 1 <= 100 && name.size() - slash - 1 > 0) {
            std::memcpy(header + 345, name.data(), slash);
            std::memcpy(header, name.data() + slash + 1, name.size() - slash - 1);
            return true;
        }
    }
    return false;
}

struct Packer {
    GzipWriter& gzip;
    std::vector<std::pair<dev_t, ino_t>> excluded;
    bool failed = false;  // the compression failed
    bool ended = false;   // a member could not be read: stop the walk

    bool isExcluded(const struct stat& info) const {
        return std::find(excluded.begin(), excluded.end(),
                         std::make_pair(info.st_dev, info.st_ino)) != excluded.end();
    }

    bool header(const std::string& name, const struct stat& info, bool directory,
                unsigned long long size) {
        char block[kBlock] = {0};
        if (!setName(block, name)) {
            Errorf("tar: name too long: %s", name.c_str());
            return false;
        }
        octal(block + 100, 8, info.st_mode & 07777);
        octal(block + 108, 8, info.st_uid);
        octal(block + 116, 8, info.st_gid);
        octal(block + 124, 12, size);
        // The field has no sign, so a time before 1970 becomes 0.
        octal(block + 136, 12, static_cast<unsigned long long>(std::max<time_t>(info.st_mtime, 0)));
        block[156] = directory ? '5' : '0';
        // Six bytes take the NUL along with the magic; the version after it is two digits without
        // one.
        std::memcpy(block + 257, "ustar", 6);
        std::memcpy(block + 263, "00", 2);
        // The checksum counts its own field as eight blanks, so they must be in place before the
        // sum, and every other field must already be set. At most 512 * 255 = 130560, it fits the
        // six octal digits, which a NUL and a blank follow.
        std::memset(block + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : block) sum += c;
        octal(block + 148, 7, sum);
        block[155] = ' ';
        return write(block, kBlock);
    }

    bool write(const char* data, size_t size) {
        if (!gzip.write(data, size)) failed = true;
        return !failed;
    }

    void file(const std::string& path, const std::string& name) {
        // The path may have changed since directory() looked at it, so the opened descriptor is
        // judged instead. O_NOFOLLOW refuses a link put there meanwhile, and O_NONBLOCK keeps a
        // pipe without a writer from blocking the open.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info;
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            // A file of the wrong kind sets no errno, so EINVAL stands in once the open has
            // worked.
            Errorf("tar: open %s: %s", path.c_str(), std::strerror(fd < 0 ? errno : EINVAL));
            if (fd >= 0) ::close(fd);
            ended = true;
            return;
        }
        if (isExcluded(info)) {
            ::close(fd);
            return;
        }
        const auto size = static_cast<unsigned long long>(info.st_size);
        if (!header(name, info, false, size)) {
            ::close(fd);
            ended = true;
            return;
        }
        char buffer[65536];
        unsigned long long left = size;
        while (left > 0 && !failed) {
            const ssize_t n = ::read(fd, buffer, std::min<unsigned long long>(left, sizeof buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The file shrank or failed while it was read: the entry
                // keeps its announced size, padded with zeros, and the walk
                // ends here.
                if (n < 0) Errorf("tar: read %s: %s", path.c_str(), std::strerror(errno));
                // The buffer still holds bytes of the previous read, which must not end up in the
                // padding.
                std::memset(buffer, 0, sizeof buffer);
                while (left > 0 &&
                       write(buffer, std::min<unsigned long long>(left, sizeof buffer))) {
                    left -= std::min<unsigned long long>(left, sizeof buffer);
                }
                ended = true;
                break;
            }
            write(buffer, static_cast<size_t>(n));
            left -= static_cast<unsigned long long>(n);
        }
        ::close(fd);
        // Contents fill whole blocks: 700 bytes need 324 zeros. For 1024 the inner term is 512,
        // which the outer modulo turns into 0.
        const size_t pad = (kBlock - size % kBlock) % kBlock;
        const char zeros[kBlock] = {0};
        write(zeros, pad);
    }

    void directory(const std::string& path, const std::string& name, const struct stat& info) {
        if (!header(name, info, true, 0)) {
            ended = true;
            return;
        }
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) {
            Errorf("tar: open %s: %s", path.c_str(), std::strerror(errno));
            ended = true;
            return;
        }
        // The listing is read in full and closed before any recursion, so deep folders do not pile
        // up open handles.
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            const std::string member = entry->d_name;
            if (member != "." && member != "..") names.push_back(member);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& member : names) {
            // A flag set deep in the recursion is seen here at each level, so the whole walk
            // unwinds.
            if (ended || failed) return;
            const std::string memberPath = path + "/" + member;
            struct stat memberInfo;
            // lstat reports a link as a link, which then matches neither branch below and is left
            // out.
            if (::lstat(memberPath.c_str(), &memberInfo) != 0) {
                Errorf("tar: lstat %s: %s", memberPath.c_str(), std::strerror(errno));
                ended = true;
                return;
            }
            // Only the top folder's name can start with "./": "./logs" gives "logs/sub", and the
            // recursion passes that on unchanged.
            const std::string memberName =
                (name.rfind("./", 0) == 0 ? name.substr(2) : name) + "/" + member;
            if (S_ISDIR(memberInfo.st_mode)) {
                directory(memberPath, memberName, memberInfo);
            } else if (S_ISREG(memberInfo.st_mode)) {
                file(memberPath, memberName);
            }
        }
    }
};

}  // namespace

bool compressFolder(const std::string& folder, const std::vector<std::string>& excluded,
                    std::string& out, std::string& error) {
    GzipWriter gzip(out);
    Packer packer{gzip, {}};
    for (const std::string& path : excluded) {
        struct stat info;
        // stat follows links, so an excluded path that is a link leaves out its target. A path
        // that does not exist adds nothing.
        if (::stat(path.c_str(), &info) == 0)
            packer.excluded.emplace_back(info.st_dev, info.st_ino);
    }
    struct stat info;
    if (::lstat(folder.c_str(), &info) != 0) {
        Errorf("tar: lstat %s: %s", folder.c_str(), std::strerror(errno));
    } else if (!S_ISDIR(info.st_mode)) {
        Errorf("tar: %s is not a folder", folder.c_str());
    } else {
        packer.directory(folder, folder, info);
    }
    // Two zero blocks mark the end of a tar archive. They are written after an ended walk too, so
    // readers do not take it for a cut one.
    const char end[2 * kBlock] = {0};
    if (!packer.failed) packer.write(end, sizeof end);
    // On failure `out` may already hold part of the stream.
    if (packer.failed || !gzip.finish()) {
        error = "gzip: compression failed";
        return false;
    }
    return true;
}

}  // namespace brevalt
