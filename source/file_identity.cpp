#include "file_identity.h"

#include <string_view>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace chapters {

#ifdef _WIN32

// The C runtime's stat has no file index on Windows: every file would look
// like every other, so the identity stays unknown there.
std::optional<FileIdentity> identifyFile(const char*) { return std::nullopt; }

#else

std::optional<FileIdentity> identifyFile(const char* path) {
    // FFmpeg's file protocol accepts "file:" in front of a plain path.
    constexpr std::string_view filePrefix = "file:";
    if (std::string_view(path).substr(0, filePrefix.size()) == filePrefix) {
        path += filePrefix.size();
    }
    struct stat info;
    if (stat(path, &info) != 0) return std::nullopt;
    FileIdentity identity;
    identity.device = static_cast<unsigned long long>(info.st_dev);
    identity.inode = static_cast<unsigned long long>(info.st_ino);
    return identity;
}

#endif

}  // namespace chapters
