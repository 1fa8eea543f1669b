// SPDX-License-Identifier: MIT
// Decides, edits, verifies and, when the check fails, puts the old bytes back.
#include "inplace_edit.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inplace_mkv.h"
#include "inplace_mp4.h"
#include "inplace_verify.h"

namespace inplace {
namespace {

enum class Family { None, Mp4, Matroska };

std::string extensionOf(const std::string& path) {
    const auto dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return {};
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// The names a copy may take without a remux: those of one brand of the
// container, which accept the same codecs. QuickTime, 3GPP and WebM (another
// DocType, fewer codecs) only stay what they are.
int copyGroupOf(const std::string& path) {
    const std::string extension = extensionOf(path);
    const char* const groups[][3] = {
        {"mp4", "m4v", nullptr}, {"m4a", "m4b", nullptr}, {"mov", nullptr, nullptr},
        {"3gp", nullptr, nullptr}, {"mkv", "mka", "mk3d"}, {"webm", nullptr, nullptr}};
    for (int group = 0; group < 6; ++group)
        for (const char* name : groups[group])
            if (name != nullptr && extension == name) return group + 1;
    return 0;
}

Family familyOf(const std::string& path) {
    const int group = copyGroupOf(path);
    return group == 0 ? Family::None : group <= 4 ? Family::Mp4 : Family::Matroska;
}

// Owns a file descriptor.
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

// Writes one range; returns how many of its bytes reached the file.
std::size_t writeAll(int fd, const ByteWrite& write) {
    std::size_t written = 0;
    while (written < write.bytes.size()) {
        const ssize_t done = ::pwrite(fd, write.bytes.data() + written, write.bytes.size() - written,
                                      static_cast<off_t>(write.offset + written));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        written += static_cast<std::size_t>(done);
    }
    return written;
}

// How far a run of writes got: the ranges written whole, then the bytes of
// the one that failed.
struct WriteProgress {
    std::size_t ranges = 0;
    std::size_t bytes = 0;
    bool nothing() const { return ranges == 0 && bytes == 0; }
};

// Writes every range in order, then, when `durable`, makes it so; stops at
// the first failure. True when all is written (and synced).
bool writeRanges(int fd, const std::vector<ByteWrite>& writes, bool durable,
                 WriteProgress& progress) {
    for (const ByteWrite& write : writes) {
        progress.bytes = writeAll(fd, write);
        if (progress.bytes != write.bytes.size()) return false;
        progress.bytes = 0;
        ++progress.ranges;
    }
    return !durable || ::fsync(fd) == 0;
}

// The original bytes of exactly what a run of writes changed.
std::vector<ByteWrite> changedBy(const WriteProgress& progress, const std::vector<ByteWrite>& original) {
    std::vector<ByteWrite> changed(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(progress.ranges));
    if (progress.bytes > 0) {
        const ByteWrite& partial = original[progress.ranges];
        changed.push_back({partial.offset, std::vector<std::uint8_t>(partial.bytes.begin(),
                                                                     partial.bytes.begin() + static_cast<std::ptrdiff_t>(progress.bytes))});
    }
    return changed;
}

InPlaceResult result(InPlaceResult::Outcome outcome, std::string detail) { return {outcome, std::move(detail)}; }

// Runs every task but the last on a thread of its own when one can be had,
// and the last on this one; returns when all are done.
void allAtOnce(std::initializer_list<std::function<void()>> tasks) {
    std::vector<std::thread> workers;
    const auto last = tasks.end() - 1;
    for (auto task = tasks.begin(); task != last; ++task) {
        try {
            workers.emplace_back(*task);
        } catch (const std::system_error&) {
            (*task)();
        }
    }
    (*last)();
    for (std::thread& worker : workers) worker.join();
}

// What the check after an edit found wrong, or empty when all is well: the
// library finds no chapters, and libavformat finds every other stream as it
// was, its parameters, metadata, index and first packets, with none of its
// packets in an edited range.
std::string problemAfterEdit(const std::optional<unsigned>& count, const std::optional<FilePrint>& before,
                             const std::optional<FilePrint>& after) {
    if (!count) return "the library cannot open the edited file";
    if (*count != 0) return "the library still finds chapters";
    if (!before) return "libavformat cannot read the original";
    if (!after) return "libavformat cannot open the edited file";
    if (before->packetInWrites || after->packetInWrites) return "a packet of another stream lies in an edit";
    if (after->chapters != 0) return "libavformat still finds chapters";
    if (after->streams.size() != before->streams.size()) return "a stream appeared or disappeared";
    for (const auto& [id, print] : before->streams) {
        const auto found = after->streams.find(id);
        if (found == after->streams.end() || !(found->second == print))
            return "stream " + std::to_string(id) + " changed";
    }
    return {};
}

// `durable`: fsync each change here. A fresh copy is fsynced by its caller
// before it is renamed into place; its first sync, which makes the whole copy
// durable, runs here beside the check instead of after it.
InPlaceResult editOpenFile(int fd, const std::string& path, Family family, bool durable) {
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return result(InPlaceResult::Untouched, "not a regular file");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const FileReader file(fd, size);
    PlanResult planned = family == Family::Mp4 ? planMp4(file) : planMatroska(file);
    if (!planned.plan) return result(InPlaceResult::Untouched, "not edited in place: " + planned.reason);
    const EditPlan& plan = *planned.plan;
    if (plan.writes.empty()) {
        if (libraryChapterCount(path) == 0u) return result(InPlaceResult::Edited, "no chapters; nothing to change");
        return result(InPlaceResult::Untouched, "not edited in place: chapters the editor cannot find");
    }

    std::vector<ByteWrite> original;
    for (const ByteWrite& write : plan.writes) {
        auto bytes = file.bytes(write.offset, write.bytes.size());
        if (!bytes) return result(InPlaceResult::Untouched, "not edited in place: cannot read it");
        original.push_back({write.offset, std::move(*bytes)});
    }

    std::string problem;
    WriteProgress progress;
    if (!writeRanges(fd, plan.writes, durable, progress)) {
        // A write refused at once (a full disk, a size limit) changed nothing.
        if (progress.nothing()) return result(InPlaceResult::Untouched, "not edited in place: a write failed");
        problem = "a write failed";
    } else {
        // The three readings are independent and each costs a parse of the
        // index, so they run at once, beside a fresh copy's first sync. The
        // file as it was is read through the old bytes kept in memory.
        std::optional<FilePrint> before, after;
        std::optional<unsigned> count;
        bool synced = true;
        allAtOnce({[&] { synced = durable || ::fsync(fd) == 0; },
                   [&] { before = fingerprint(fd, size, path, plan, &original); },
                   [&] { after = fingerprint(fd, size, path, plan, nullptr); },
                   [&] { count = libraryChapterCount(path); }});
        problem = synced ? problemAfterEdit(count, before, after) : "the copy could not be synced";
    }
    if (problem.empty()) return result(InPlaceResult::Edited, "edited in place: " + plan.summary);
    const std::vector<ByteWrite> changed = changedBy(progress, original);
    WriteProgress restored;
    if (!writeRanges(fd, changed, durable, restored))
        return result(InPlaceResult::Failed, problem + ", and the original bytes could not be put back");
    return result(InPlaceResult::Restored, "edit undone: " + problem);
}

// Sends what was just copied on to the disk without waiting for it, so the
// disk writes the copy while the rest is copied and the edit is checked, and
// the caller's fsync before the rename finds little left to do.
void startWriteback(int fd, off_t offset, off_t length) {
    (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

// Copies all of `in` to `out`: a reflink where the file system shares
// extents, else copy_file_range, else plain reads and writes.
bool copyWhole(int in, int out) {
    if (::ioctl(out, FICLONE, in) == 0) return true;
    struct stat status;
    if (::fstat(in, &status) != 0) return false;
    constexpr off_t chunk = off_t{32} << 20;
    off_t copied = 0;
    bool kernelCopy = true;
    std::vector<char> buffer;
    while (copied < status.st_size) {
        const auto wanted = static_cast<size_t>(std::min(chunk, status.st_size - copied));
        ssize_t done = 0;
        if (kernelCopy) {
            done = ::copy_file_range(in, nullptr, out, nullptr, wanted, 0);
            if (done < 0 && errno == EINTR) continue;
            if (done == 0) return false;  // the input shrank under us
            if (done < 0) {
                if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
                kernelCopy = false;  // not between these file systems: copy by hand from where it stopped
                buffer.resize(static_cast<size_t>(chunk));
                continue;
            }
        } else {
            done = ::read(in, buffer.data(), wanted);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) return false;
            for (ssize_t written = 0; written < done;) {
                const ssize_t wrote = ::write(out, buffer.data() + written, static_cast<size_t>(done - written));
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote <= 0) return false;
                written += wrote;
            }
        }
        startWriteback(out, copied, done);
        copied += done;
    }
    return true;
}

}  // namespace

bool sameEditableFamily(const std::string& in, const std::string& out) {
    const int group = copyGroupOf(in);
    return group != 0 && group == copyGroupOf(out);
}

InPlaceResult stripChaptersInPlace(const std::string& path) {
    const Family family = familyOf(path);
    if (family == Family::None) return result(InPlaceResult::Untouched, "not a container family edited in place");
    const Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return result(InPlaceResult::Untouched, "not edited in place: cannot open it for writing");
    return editOpenFile(fd.get(), path, family, true);
}

InPlaceResult stripChaptersIntoCopy(const std::string& in, const std::string& temporary) {
    const Family family = familyOf(in);
    if (family == Family::None) return result(InPlaceResult::Untouched, "not a container family edited in place");
    const Descriptor source(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return result(InPlaceResult::Untouched, "cannot open the input");
    const Descriptor copy(::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (copy.get() < 0) return result(InPlaceResult::Untouched, "cannot create the copy");
    if (!copyWhole(source.get(), copy.get())) return result(InPlaceResult::Untouched, "cannot copy the input");
    return editOpenFile(copy.get(), temporary, family, false);
}

}  // namespace inplace
