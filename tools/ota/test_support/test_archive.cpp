/*
 * Turns a list of entry descriptions into the bytes of a gzip-compressed tar archive, all in
 * memory. The small makers fill a TestEntry, and makeTarGz() writes one header per entry, followed
 * by the data of non-empty files. Names and link targets are passed on without a check, because
 * tests need archives that an unpacker must refuse. md5Hex() gives the digest used to name a
 * published archive.
 */
#include "tools/ota/test_support/test_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace brevalt {

TestEntry fileEntry(const std::string& name, const std::string& content, int mode) {
    return {TestEntry::Kind::File, name, content, "", mode};
}

TestEntry folderEntry(const std::string& name) {
    return {TestEntry::Kind::Folder, name, "", "", 0755};
}

TestEntry linkEntry(TestEntry::Kind kind, const std::string& name, const std::string& target) {
    return {kind, name, "", target, 0777};
}

std::string makeTarGz(const std::vector<TestEntry>& entries) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    // Writes plain ustar headers and adds pax ones just for entries that ustar cannot express.
    archive_write_set_format_pax_restricted(writer);
    std::string bytes;
    // The library hands over finished output through this callback, which appends it to `bytes`.
    // That string must therefore outlive the writer's close, and returning the full length reports
    // the whole block as taken.
    archive_write_open(
        writer, &bytes, nullptr,
        [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const TestEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.kind) {
            case TestEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // A tar header holds the size and precedes the data, so it must be set before the
                // header is written.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case TestEntry::Kind::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TestEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.target.c_str());
                break;
            // A hard link is a regular entry with a link target and no data of its own, so no size
            // is set and the content is not written below.
            case TestEntry::Kind::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.target.c_str());
                break;
            case TestEntry::Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        // Warnings count as failures too, so a test does not go on with an entry the library had
        // to alter.
        if (archive_write_header(writer, entry) != ARCHIVE_OK) {
            throw std::runtime_error(archive_error_string(writer));
        }
        if (e.kind == TestEntry::Kind::File && !e.content.empty()) {
            archive_write_data(writer, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and the gzip trailer through the callback; before it,
    // `bytes` is incomplete.
    archive_write_close(writer);
    archive_write_free(writer);
    return bytes;
}

std::string md5Hex(const std::string& bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the terminating zero. The leading zero matters: a byte of 10 gives "0a",
        // which keeps the digest at 32 characters.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", sum[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace brevalt
