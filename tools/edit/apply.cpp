// SPDX-License-Identifier: MIT
#include "edit/apply.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <unistd.h>

#include "io/file_io.h"

namespace inplace {
namespace {

std::string errorText() { return std::error_code(errno, std::generic_category()).message(); }
std::string syncProblem() { return "the disk did not confirm a write (" + errorText() + ")"; }

std::string rangeText(const ByteWrite& write) {
    return std::to_string(write.offset) + "+" + std::to_string(write.bytes.size());
}

// Writes ranges in order with a sync after each phase (when `durable`),
// keeping count of what reached the file, so that exactly that can be undone.
class PhasedWriter {
public:
    PhasedWriter(int fd, EditIo& io, bool durable) : fd_(fd), io_(io), durable_(durable) {}

    // Writes `writes`, in order; `landed[i]` counts the bytes of writes[i]
    // that reached the file. Empty when all were written and synced, else
    // what went wrong first. An edit stops at the first failure; an undo
    // (`keepGoing`) writes back all it can whatever failed before.
    std::string apply(const std::vector<ByteWrite>& writes, std::vector<std::size_t>& landed, bool keepGoing = false) {
        landed.assign(writes.size(), 0);
        std::string problem;
        const auto failed = [&](std::string what) {
            if (problem.empty()) problem = std::move(what);
            return !keepGoing;
        };
        for (std::size_t i = 0; i < writes.size(); ++i) {
            if (i > 0 && writes[i].phase != writes[i - 1].phase && !sync() && failed(syncProblem())) return problem;
            landed[i] = io_.write(fd_, writes[i].offset, writes[i].bytes.data(), writes[i].bytes.size());
            if (landed[i] != writes[i].bytes.size() && failed("a write failed (" + errorText() + ")")) return problem;
        }
        if (!writes.empty() && !sync()) failed(syncProblem());
        return problem;
    }

    bool sync() { return !durable_ || io_.sync(fd_); }

private:
    int fd_;
    EditIo& io_;
    bool durable_;
};

// The plan's writes in the order they are made: the bytes past the file's
// end first, as a phase of their own, then by phase, in the planner's order
// within one. A write across the end is cut in two. A write wholly past the
// end in a later phase than the plan's first keeps its phase: it names what
// the growth wrote once that is whole on the disk.
std::vector<ByteWrite> inWriteOrder(const std::vector<ByteWrite>& writes, std::uint64_t size) {
    std::vector<ByteWrite> grown, inside;
    unsigned first = std::numeric_limits<unsigned>::max();
    for (const ByteWrite& write : writes) first = std::min(first, write.phase);
    for (const ByteWrite& write : writes) {
        const std::uint64_t end = write.offset + write.bytes.size();
        if (end <= size || (write.offset >= size && write.phase > first)) {
            inside.push_back(write);
            continue;
        }
        const std::uint64_t cut = write.offset < size ? size - write.offset : 0;
        const auto at = write.bytes.begin() + static_cast<std::ptrdiff_t>(cut);
        grown.push_back({write.offset + cut, std::vector<std::uint8_t>(at, write.bytes.end()), 0});
        if (cut > 0) inside.push_back({write.offset, std::vector<std::uint8_t>(write.bytes.begin(), at), write.phase});
    }
    std::stable_sort(inside.begin(), inside.end(), [](const ByteWrite& a, const ByteWrite& b) { return a.phase < b.phase; });
    // The grown bytes' phase sorts before every other.
    for (ByteWrite& write : inside) ++write.phase;
    grown.insert(grown.end(), inside.begin(), inside.end());
    return grown;
}

}  // namespace

std::size_t EditIo::write(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    return file_io::writeAt(fd, offset, bytes, count);
}

bool EditIo::sync(int fd) { return file_io::sync(fd); }

bool EditIo::truncate(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

EditResult applyChecked(const EditFile& file, EditPlan plan, const EditCheck& check, const std::string& done,
                        const EditHooks& hooks) {
    EditIo plainIo;
    EditIo& io = hooks.io ? *hooks.io : plainIo;
    if (hooks.alterPlan) hooks.alterPlan(plan);
    if (file.durable && !plan.onlyOnACopy.empty()) return result(EditResult::NoRoom, plan.onlyOnACopy);
    if (!writesAreSound(plan.writes, std::numeric_limits<std::uint64_t>::max())) return result(EditResult::Untouched, "overlapping edits");
    const std::vector<ByteWrite> writes = inWriteOrder(plan.writes, file.size);
    const FileReader reader(file.fd, file.size);
    // The old bytes of every write inside the file as it was, in write order.
    std::vector<ByteWrite> original;
    std::uint64_t newSize = file.size;
    for (const ByteWrite& write : writes) {
        newSize = std::max<std::uint64_t>(newSize, write.offset + write.bytes.size());
        if (write.offset >= file.size) {
            original.push_back({write.offset, {}, write.phase});
            continue;
        }
        auto bytes = reader.bytes(write.offset, write.bytes.size());
        if (!bytes) return result(EditResult::Untouched, "cannot read it");
        original.push_back({write.offset, std::move(*bytes), write.phase});
    }
    const bool grows = newSize > file.size;
    PhasedWriter writer(file.fd, io, file.durable);
    std::vector<std::size_t> landed;
    std::string problem = writer.apply(writes, landed);
    bool changed = false;
    for (std::size_t i = 0; i < writes.size(); ++i) changed = changed || (landed[i] > 0 && writes[i].offset < file.size);
    if (!problem.empty() && !changed) {
        // A write refused at once (a full disk, a size limit) changed none of the file's own bytes.
        if (grows && !(io.truncate(file.fd, file.size) && writer.sync()))
            return result(EditResult::Failed, problem + ", and the file could not be cut back to its old length");
        return result(EditResult::Untouched, problem);
    }
    if (problem.empty()) {
        std::vector<ByteWrite> kept;
        for (const ByteWrite& old : original)
            if (!old.bytes.empty()) kept.push_back(old);
        problem = check(plan, kept, newSize);
    }
    if (problem.empty()) return result(EditResult::Edited, done);

    // The undo: the old bytes of what landed, last write first, so the
    // phases come back in reverse; each phase synced, the growth cut last.
    std::vector<ByteWrite> back;
    for (std::size_t i = original.size(); i-- > 0;) {
        const std::size_t count = std::min(landed[i], original[i].bytes.size());
        if (count == 0) continue;
        const ByteWrite& old = original[i];
        back.push_back({old.offset, std::vector<std::uint8_t>(old.bytes.begin(), old.bytes.begin() + static_cast<std::ptrdiff_t>(count)),
                        old.phase});
    }
    std::vector<std::size_t> restored;
    const std::string failure = writer.apply(back, restored, true);
    if (grows && !(io.truncate(file.fd, file.size) && writer.sync()))
        return result(EditResult::Failed, "edited, then " + problem + ", and the file could not be cut back to its old length");
    if (failure.empty()) return result(EditResult::Restored, "edit undone, the file is as it was: " + problem);
    std::string missing;
    for (std::size_t i = 0; i < back.size(); ++i)
        if (restored[i] != back[i].bytes.size()) missing += (missing.empty() ? "" : ", ") + rangeText(back[i]);
    if (missing.empty())  // every byte is back; only the disk's confirmation, or the cut, is missing
        return result(EditResult::Restored, "edit undone: " + problem + "; the original bytes are back, but " + failure);
    return result(EditResult::Failed, "edited, then " + problem + ", and the original bytes could not be put back (" +
                                          failure + ") at offset+length " + missing);
}

}  // namespace inplace
