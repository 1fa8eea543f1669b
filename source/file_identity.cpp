#include "file_identity.h"

#include <cstring>
#include <string_view>

#include <sys/stat.h>

namespace chapters {

std::optional<FileIdentity> identifyFile(const char* path) {
    std::string_view name(path);
    // FFmpeg's file protocol accepts "file:" in front of a plain path.
    constexpr std::string_view filePrefix = "file:";
    if (name.substr(0, filePrefix.size()) == filePrefix) path += filePrefix.size();
#ifdef _WIN32
    struct _stat64 info;
    if (_stat64(path, &info) != 0) return std::nullopt;
#else
    struct stat info;
    if (stat(path, &info) != 0) return std::nullopt;
#endif
    FileIdentity identity;
    identity.device = static_cast<unsigned long long>(info.st_dev);
    identity.inode = static_cast<unsigned long long>(info.st_ino);
    return identity;
}

}  // namespace chapters
