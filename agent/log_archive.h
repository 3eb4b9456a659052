// The log archive for upload: a gzip stream (default level) of a tar
// archive (ustar headers) of one folder.
//
// Entries in walk order: the folder itself first, named as given
// ("./logs"), then its members in lexical order of their names, named
// "<base>/<name>" with the folder's name without "./" as base ("logs/..."),
// each folder followed at once by its own members. A folder entry has no
// trailing "/"; a regular file's entry holds its content. Each header takes
// the mode, size, modification time and owner of the file.
//
// Never packed: symbolic links (the folder itself when it is one: no entries
// at all), anything neither a folder nor a regular file, and the files named
// in `excluded` (compared by device and inode, so a hard link to them is
// left out too). A file is taken up to the size it had when it was opened,
// so a log that grows while it is packed still gives a well-formed entry. A
// member that cannot be read ends the walk; the entries so far form the
// archive, which still counts as built.
//
// Plain function, callable from any thread.
#pragma once

#include <string>
#include <vector>

namespace brevalt {

// Appends the archive to `out`. Returns false (with `error`) only when the
// compression itself fails. A missing folder gives an archive without
// entries.
bool compressFolder(const std::string& folder, const std::vector<std::string>& excluded,
                    std::string& out, std::string& error);

}  // namespace brevalt
