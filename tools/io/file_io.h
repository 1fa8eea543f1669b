// SPDX-License-Identifier: MIT
// Every touch of a file's bytes the tool makes: descriptors, reads and writes
// at an offset (each retried when a signal interrupts it), whole-file copies
// and reflinks, syncs, and the file operations of the write path (a hidden
// folder, a rename into place). Nothing else in the tool calls pread, pwrite,
// fsync or rename.
#ifndef CHAPTERS_TOOLS_IO_FILE_IO_H
#define CHAPTERS_TOOLS_IO_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace file_io {

// Owns a file descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The system calls beneath every read, write, copy and sync here, each
// returning what the call returns (errno set on a failure). Tests put others
// in their place to make a write short, a call interrupted, a copy refused
// between file systems or a sync fail, and watch what the copy makes of it.
class SystemCalls {
public:
    virtual ~SystemCalls() = default;
    virtual ssize_t pread(int fd, void* out, std::size_t count, off_t offset);
    virtual ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t offset);
    virtual ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t count);
    // Shares `in`'s extents with `out` (FICLONE): 0, or -1 with errno.
    virtual int reflink(int in, int out);
    virtual int fsync(int fd);
};

// Puts `calls` in place of the system's, for every thread, while it lives.
class ReplacedCalls {
public:
    explicit ReplacedCalls(SystemCalls& calls);
    ReplacedCalls(const ReplacedCalls&) = delete;
    ReplacedCalls& operator=(const ReplacedCalls&) = delete;
    ~ReplacedCalls();

private:
    SystemCalls* previous_;
};

// True when all `count` bytes at `offset` were read.
bool readAt(int fd, std::uint64_t offset, void* out, std::size_t count);

// Writes `count` bytes at `offset`; returns how many of them reached the file
// before the first failure (errno tells why).
std::size_t writeAt(int fd, std::uint64_t offset, const void* bytes, std::size_t count);

// True when all `count` bytes at `offset` were written.
inline bool writeAllAt(int fd, std::uint64_t offset, const void* bytes, std::size_t count) {
    return writeAt(fd, offset, bytes, count) == count;
}

// True when the file's data is on the disk. Once a sync of a file failed,
// every later one of it fails too: the kernel may have dropped the pages it
// could not write and then report the next sync clean.
bool sync(int fd);

// Syncs a folder, so that a rename in it survives a power cut; 0, or -1 with errno.
int syncFolder(const std::string& folder);

// Sends [offset, offset + length) on to the disk without waiting for it, so
// the disk writes while the rest is copied and a later sync finds little left.
void startWriteback(int fd, off_t offset, off_t length);

// Copies [offset, offset + count) of `in` to `out` at `at`, which moves on:
// in the kernel where it can, else by hand from where it stopped; each piece
// sent on to the disk as soon as it is copied.
bool copyRange(int in, int out, std::uint64_t offset, std::uint64_t count, std::uint64_t& at);

// Copies all of `in` to `out`: a reflink where the file system shares
// extents, else as copyRange does.
bool copyWhole(int in, int out);

// The system's error for one more write at the end of `path` (a full disk, a
// file-size limit, a quota), the file left as it was; 0 when it went through.
int errorOfWriteAtEnd(const std::string& path);

// Makes a fresh hidden folder from `pattern` (ending in "XXXXXX", replaced in
// it); false with errno when it cannot.
bool makeFolder(std::string& pattern);

// Creates `path` for writing, private to the user until it is complete; -1 with errno.
int createPrivate(const std::string& path);

// Renames `from` over `to`; with `keepExisting`, fails with EEXIST rather
// than replace a file that exists. 0, or -1 with errno.
int renameInto(const std::string& from, const std::string& to, bool keepExisting);

// Removes a file and the folder it is alone in. The folder is what makes this
// final: a writer still running may create the file again after the unlink,
// but nothing can be created in a folder that is gone.
void removeWithFolder(const std::string& folder, const std::string& file);

// Removes an empty folder; errno kept as it was.
void removeEmptyFolder(const std::string& folder);

// Gives a new file what the replaced one had: owner and group as far as the
// user may set them, then the mode (a change of owner clears the set-user-ID
// bits). Without one, the mode a new file gets under `creationMask`.
void keepAttributes(int fd, const std::optional<struct stat>& existing, mode_t creationMask);

}  // namespace file_io

#endif
