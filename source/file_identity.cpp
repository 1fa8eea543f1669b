// SPDX-License-Identifier: MIT
#include "file_identity.h"

#include <string_view>

#ifdef _WIN32
#include <memory>
#include <string>
#include <type_traits>

#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace chapters {

namespace {

// FFmpeg's file protocol accepts "file:" in front of a plain path.
const char* withoutFilePrefix(const char* path) {
    constexpr std::string_view filePrefix = "file:";
    if (std::string_view(path).substr(0, filePrefix.size()) == filePrefix) {
        return path + filePrefix.size();
    }
    return path;
}

}  // namespace

#ifdef _WIN32

namespace {

// FFmpeg takes paths as UTF-8 on Windows; so does the identity.
std::optional<std::wstring> widened(const char* path) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), length) != length) {
        return std::nullopt;
    }
    wide.pop_back();  // the terminator the count included
    return wide;
}

struct HandleCloser {
    void operator()(HANDLE file) const { CloseHandle(file); }
};
using FileHandlePtr = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

}  // namespace

// stat has no file index on Windows; the volume serial number and the file
// index name a file whatever the spelling of its path or the link it is
// reached through. No access is asked and every sharing mode is allowed, so
// the look never stands in the way of the copy or of anyone else.
std::optional<FileIdentity> identifyFile(const char* path) {
    const std::optional<std::wstring> wide = widened(withoutFilePrefix(path));
    if (!wide) return std::nullopt;
    const HANDLE opened = CreateFileW(wide->c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
    const FileHandlePtr file(opened);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    FileIdentity identity;
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
                     info.nFileIndexLow;
    return identity;
}

#else

std::optional<FileIdentity> identifyFile(const char* path) {
    path = withoutFilePrefix(path);
    struct stat info;
    if (stat(path, &info) != 0) return std::nullopt;
    FileIdentity identity;
    identity.device = static_cast<unsigned long long>(info.st_dev);
    identity.inode = static_cast<unsigned long long>(info.st_ino);
    return identity;
}

#endif

}  // namespace chapters
