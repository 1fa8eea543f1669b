// SPDX-License-Identifier: MIT
// Tells whether two paths name the same file on disk, so that a copy never
// truncates the file it is reading.
#pragma once

#include <optional>

namespace chapters {

struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of the local file `path` names (a "file:" prefix allowed), or
// nothing when it does not exist or is not a local file.
std::optional<FileIdentity> identifyFile(const char* path);

}  // namespace chapters
