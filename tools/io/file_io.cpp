// SPDX-License-Identifier: MIT
#include "io/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace file_io {

namespace {

// readAt, writeAt, copyRange and sync make their system calls through calls(), which picks the
// real ones or a replacement installed by ReplacedCalls; the path and attribute operations go to
// the system directly. The loops carry on after short transfers and interrupted calls. Two pieces
// of state are shared by the whole process: the replacement pointer and the record of files whose
// sync failed. copyWhole tries a reflink first, then copyRange, which itself drops from the
// kernel's copy to a read and write loop.
std::atomic<SystemCalls*> replacement{nullptr};

// The acquire load pairs with the exchange in ReplacedCalls, so a thread that sees a replacement
// also sees the object fully built. A thread keeps using the reference it got, so a replacement
// must outlive the calls running on it.
SystemCalls& calls() {
    static SystemCalls system;
    SystemCalls* replaced = replacement.load(std::memory_order_acquire);
    return replaced != nullptr ? *replaced : system;
}

// The files (device, inode) whose sync failed in this process, each held
// open so that no new file takes its inode while it is remembered.
struct FailedSyncs {
    // Lets sync skip the extra fstat and the lock while no sync has failed; set once a file is
    // recorded and never cleared.
    std::atomic<bool> any{false};
    std::mutex lock;
    std::set<std::pair<dev_t, ino_t>> files;
    std::vector<int> held;
};

// Never destroyed: a thread may sync while the process exits.
FailedSyncs& failedSyncs() {
    static FailedSyncs* shared = new FailedSyncs;
    return *shared;
}

}  // namespace

ssize_t SystemCalls::pread(int fd, void* out, std::size_t count, off_t offset) {
    return ::pread(fd, out, count, offset);
}

ssize_t SystemCalls::pwrite(int fd, const void* bytes, std::size_t count, off_t offset) {
    return ::pwrite(fd, bytes, count, offset);
}

ssize_t SystemCalls::copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t count) {
    return ::copy_file_range(in, inOffset, out, outOffset, count, 0);
}

int SystemCalls::reflink(int in, int out) { return ::ioctl(out, FICLONE, in); }

int SystemCalls::fsync(int fd) { return ::fsync(fd); }

// Keeps what was installed before, so replacements can nest if they are destroyed in reverse
// order.
ReplacedCalls::ReplacedCalls(SystemCalls& calls) : previous_(replacement.exchange(&calls)) {}

ReplacedCalls::~ReplacedCalls() { replacement.store(previous_); }

bool readAt(int fd, std::uint64_t offset, void* out, std::size_t count) {
    auto* bytes = static_cast<char*>(out);
    while (count > 0) {
        const ssize_t got = calls().pread(fd, bytes, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before `count` bytes were read: a failure too, but one that
        // sets no errno.
        if (got <= 0) return false;
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

std::size_t writeAt(int fd, std::uint64_t offset, const void* bytes, std::size_t count) {
    const auto* data = static_cast<const char*>(bytes);
    std::size_t written = 0;
    while (written < count) {
        const ssize_t done = calls().pwrite(fd, data + written, count - written, static_cast<off_t>(offset + written));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        written += static_cast<std::size_t>(done);
    }
    return written;
}

bool sync(int fd) {
    FailedSyncs& failed = failedSyncs();
    const auto identity = [fd]() -> std::optional<std::pair<dev_t, ino_t>> {
        struct stat status;
        if (::fstat(fd, &status) != 0) return std::nullopt;
        return std::make_pair(status.st_dev, status.st_ino);
    };
    if (failed.any.load(std::memory_order_acquire)) {
        const auto file = identity();
        std::lock_guard<std::mutex> hold(failed.lock);
        if (file && failed.files.count(*file) != 0) {
            errno = EIO;
            return false;
        }
    }
    if (calls().fsync(fd) == 0) return true;
    const int error = errno;
    if (const auto file = identity()) {
        std::lock_guard<std::mutex> hold(failed.lock);
        // The duplicate descriptor stays open for the life of the process, which keeps the inode
        // taken. The result of the insert limits this to one descriptor per file, however many of
        // its syncs fail.
        if (failed.files.insert(*file).second) failed.held.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        failed.any.store(true, std::memory_order_release);
    }
    errno = error;
    return false;
}

int syncFolder(const std::string& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    const int result = ::fsync(descriptor);
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return result;
}

void startWriteback(int fd, off_t offset, off_t length) {
    (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

bool copyRange(int in, int out, std::uint64_t offset, std::uint64_t count, std::uint64_t& at) {
    auto from = static_cast<off_t>(offset);
    auto to = static_cast<off_t>(at);
    bool kernelCopy = true;
    std::vector<std::uint8_t> buffer;
    while (count > 0) {
        // Pieces of at most 32 MiB let writeback start during the copy: 70 MiB goes as 32, 32 and
        // 6 when no call comes back short.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, std::uint64_t(32) << 20));
        const off_t pieceAt = to;
        ssize_t done;
        if (kernelCopy) {
            // The call advances `from` and `to` itself, so after a switch the other branch
            // continues at the right offsets; that branch has to move them by hand.
            done = calls().copyFileRange(in, &from, out, &to, wanted);
            if (done < 0 && errno == EINTR) continue;
            if (done < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;  // not between these file systems: by hand from where it stopped
                buffer.resize(1 << 20);
                continue;
            }
            if (done <= 0) return false;  // a failure, or the input shrank under us
        } else {
            done = calls().pread(in, buffer.data(), std::min(wanted, buffer.size()), from);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0 || !writeAllAt(out, static_cast<std::uint64_t>(to), buffer.data(), static_cast<std::size_t>(done)))
                return false;
            from += done;
            to += done;
        }
        startWriteback(out, pieceAt, to - pieceAt);
        count -= static_cast<std::uint64_t>(done);
    }
    // Reached only when everything was copied: after a failure the caller's position is unchanged,
    // though part of the range may already be written.
    at = static_cast<std::uint64_t>(to);
    return true;
}

bool copyWhole(int in, int out) {
    if (calls().reflink(in, out) == 0) return true;
    struct stat status;
    if (::fstat(in, &status) != 0) return false;
    std::uint64_t at = 0;
    return copyRange(in, out, 0, static_cast<std::uint64_t>(status.st_size), at);
}

int errorOfWriteAtEnd(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) return errno;
    struct stat info;
    int error = 0;
    if (::fstat(descriptor, &info) == 0) {
        // A single byte could fit in the last block the file already has and succeed on a full
        // disk; 64 KiB generally needs new space.
        static const char block[65536] = {};
        if (::pwrite(descriptor, block, sizeof block, info.st_size) < 0) error = errno;
        [[maybe_unused]] const int restored = ::ftruncate(descriptor, info.st_size);
    }
    ::close(descriptor);
    return error;
}

bool makeFolder(std::string& pattern) { return ::mkdtemp(pattern.data()) != nullptr; }

int createPrivate(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

int renameInto(const std::string& from, const std::string& to, bool keepExisting) {
    if (!keepExisting) return ::rename(from.c_str(), to.c_str());
    int result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // Some file systems cannot refuse in the rename itself: a hard link
    // fails on a name that exists, whenever it appeared.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        result = ::link(from.c_str(), to.c_str());
        if (result == 0) ::unlink(from.c_str());
    }
    return result;
}

void removeWithFolder(const std::string& folder, const std::string& file) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        ::unlink(file.c_str());
        // A file created again between the unlink and the rmdir leaves the folder non-empty, and
        // only that is worth another attempt. Any other error ends the loop at once, and 1000
        // attempts bound it.
        if (::rmdir(folder.c_str()) == 0 || (errno != ENOTEMPTY && errno != EEXIST)) return;
    }
}

void removeEmptyFolder(const std::string& folder) {
    const int error = errno;
    ::rmdir(folder.c_str());
    errno = error;
}

void keepAttributes(int fd, const std::optional<struct stat>& existing, mode_t creationMask) {
    // With nothing replaced, a mask of 022 gives 0666 & ~022 = 0644.
    if (!existing) {
        ::fchmod(fd, 0666 & ~creationMask);
        return;
    }
    // Giving a file to another owner usually needs privilege. When the pair is refused, -1 leaves
    // the owner alone and the group is still tried.
    if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
        [[maybe_unused]] const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), existing->st_gid);
    }
    ::fchmod(fd, existing->st_mode & 07777);
}

}  // namespace file_io
