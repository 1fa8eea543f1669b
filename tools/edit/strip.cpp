// SPDX-License-Identifier: MIT
// Decides, edits, verifies and, when the check fails, puts the old bytes back.
#include "edit/strip.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "edit/current_file.h"
#include "io/file_io.h"
#include "containers/kinds.h"
#include "containers/id3.h"
#include "containers/id3_copy.h"
#include "edit/check.h"

namespace inplace {
namespace {

using file_kinds::Family;

using chapters_tool::allAtOnce;

InPlaceResult result(InPlaceResult::Outcome outcome, std::string detail) { return {outcome, std::move(detail)}; }

// The plan's writes in the order they are made: by phase, and in the
// planner's order within one.
std::vector<ByteWrite> inWriteOrder(std::vector<ByteWrite> writes) {
    std::stable_sort(writes.begin(), writes.end(),
                     [](const ByteWrite& a, const ByteWrite& b) { return a.phase < b.phase; });
    return writes;
}

// Writes ranges in order with an fsync after each phase (when `durable`),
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
        if (!sync()) failed(syncProblem());
        return problem;
    }

private:
    bool sync() { return !durable_ || io_.sync(fd_); }
    static std::string errorText() { return std::error_code(errno, std::generic_category()).message(); }
    static std::string syncProblem() { return "the disk did not confirm a write (" + errorText() + ")"; }

    int fd_;
    EditIo& io_;
    bool durable_;
};

std::string rangeText(const ByteWrite& write) {
    return std::to_string(write.offset) + "+" + std::to_string(write.bytes.size());
}

// Puts back what a run of writes changed, last write first, phase by phase:
// contents while their boxes are still unreadable, then the types. `original[i]` holds the old bytes
// of writes[i], `landed[i]` how many of them were overwritten.
InPlaceResult undo(int fd, EditIo& io, bool durable, const std::vector<ByteWrite>& original,
                   const std::vector<std::size_t>& landed, const std::string& problem) {
    std::vector<ByteWrite> back;
    for (std::size_t i = original.size(); i-- > 0;) {
        if (landed[i] == 0) continue;
        const ByteWrite& old = original[i];
        back.push_back({old.offset,
                        std::vector<std::uint8_t>(old.bytes.begin(), old.bytes.begin() + static_cast<std::ptrdiff_t>(landed[i])),
                        old.phase});
    }
    std::vector<std::size_t> restored;
    const std::string failure = PhasedWriter(fd, io, durable).apply(back, restored, true);
    if (failure.empty()) return result(InPlaceResult::Restored, "edit undone, the file is as it was: " + problem);
    std::string missing;
    for (std::size_t i = 0; i < back.size(); ++i)
        if (restored[i] != back[i].bytes.size()) missing += (missing.empty() ? "" : ", ") + rangeText(back[i]);
    if (missing.empty())  // every byte is back; only the disk's confirmation is missing
        return result(InPlaceResult::Restored,
                      "edit undone: " + problem + "; the original bytes are back, but " + failure);
    return result(InPlaceResult::Failed, "edited, then " + problem + ", and the original bytes could not be put back (" +
                                             failure + ") at offset+length " + missing);
}

// What the check after an edit found wrong, or empty when all is well: the
// library finds no chapters, and libavformat finds every other stream as it
// was, with none of its samples in a write.
std::string problemAfterEdit(const std::optional<unsigned>& count, const std::optional<FilePrint>& before,
                             const std::optional<FilePrint>& after, const EditPlan& plan) {
    if (!count) return "the library cannot open the edited file";
    if (*count != 0) return "the library still finds chapters";
    if (!before) return "libavformat cannot read the original";
    if (!after) return "libavformat cannot open the edited file";
    return differenceAfterEdit(*before, *after, plan);
}

// The file an edit is made to, and where its "before" is read.
struct EditTarget {
    int fd;
    std::string path;
    // A copy's input, read for the check's "before" instead of the copy with
    // its old bytes put back; -1 when the file is edited where it lies.
    int sourceFd = -1;
    std::string sourcePath;
    // In place, each phase is fsynced. A fresh copy is fsynced by its caller
    // before it is renamed into place; its first sync, which makes the whole
    // copy durable, runs here beside the check instead of after it.
    bool inPlace = true;
};

InPlaceResult editOpenFile(const EditTarget& target, Family family, const EditHooks& hooks) {
    EditIo plainIo;
    EditIo& io = hooks.io ? *hooks.io : plainIo;
    const int fd = target.fd;
    const std::string& path = target.path;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return result(InPlaceResult::Untouched, "untouched: not a regular file");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const FileReader file(fd, size);
    PlanResult planned = hooks.planner ? hooks.planner(file) : file_kinds::plannerOf(family)(file);
    if (!planned.plan) return result(InPlaceResult::Untouched, "not edited in place: " + planned.reason);
    EditPlan& plan = *planned.plan;
    if (hooks.alterPlan) hooks.alterPlan(plan);
    if (target.inPlace && !plan.onlyOnACopy.empty())
        return result(InPlaceResult::Untouched, "not edited in place: " + plan.onlyOnACopy);
    if (!writesAreSound(plan.writes, size)) return result(InPlaceResult::Untouched, "not edited in place: overlapping edits");
    if (plan.writes.empty()) {
        if (libraryChapterCount(path) == 0u) return result(InPlaceResult::Edited, "no chapters; nothing to change");
        return result(InPlaceResult::Untouched, "not edited in place: chapters the editor cannot find");
    }

    const std::vector<ByteWrite> writes = inWriteOrder(plan.writes);
    std::vector<ByteWrite> original;
    for (const ByteWrite& write : writes) {
        auto bytes = file.bytes(write.offset, write.bytes.size());
        if (!bytes) return result(InPlaceResult::Untouched, "not edited in place: cannot read it");
        original.push_back({write.offset, std::move(*bytes), write.phase});
    }

    std::vector<std::size_t> landed;
    std::string problem = PhasedWriter(fd, io, target.inPlace).apply(writes, landed);
    const bool nothingLanded = std::all_of(landed.begin(), landed.end(), [](std::size_t n) { return n == 0; });
    // A write refused at once (a full disk, a size limit) changed nothing.
    if (!problem.empty() && nothingLanded) return result(InPlaceResult::Untouched, "not edited in place: " + problem);
    if (problem.empty()) {
        // The three readings are independent and each costs a parse of the
        // index, so they run at once, beside a fresh copy's first sync. In
        // place, the file as it was is read through the old bytes kept in
        // memory; a copy's, from its input.
        std::optional<FilePrint> before, after;
        std::optional<unsigned> count;
        bool synced = true;
        allAtOnce({[&] { synced = target.inPlace || io.sync(fd); },
                   [&] {
                       before = target.sourceFd >= 0
                                    ? fingerprint(target.sourceFd, size, target.sourcePath, plan, nullptr)
                                    : fingerprint(fd, size, path, plan, &original);
                   },
                   [&] { after = fingerprint(fd, size, path, plan, nullptr); },
                   [&] { count = libraryChapterCount(path); }});
        problem = synced ? problemAfterEdit(count, before, after, plan) : "the copy could not be synced";
    }
    if (problem.empty()) return result(InPlaceResult::Edited, "edited in place and checked: " + plan.summary);
    return undo(fd, io, target.inPlace, original, landed, problem);
}

// An MP3 whose ID3 tag the editor cannot place where it lies (an
// unsynchronised one, say): a copy with the tag rebuilt without its chapter
// frames and the audio copied as bytes, checked as an edit is, its media
// compared wherever it now lies.
InPlaceResult copyWithNewTag(const std::string& in, int sourceFd, const std::string& temporary,
                             const std::string& whyNotInPlace) {
    std::string reason;
    if (!writeTagCopy(in, temporary, reason))
        return result(InPlaceResult::Untouched, "not edited in place (" + whyNotInPlace + "), nor copied with a new tag: " + reason);
    const Descriptor copy(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat inStatus, copyStatus;
    if (copy.get() < 0 || ::fstat(sourceFd, &inStatus) != 0 || ::fstat(copy.get(), &copyStatus) != 0)
        return result(InPlaceResult::Untouched, "cannot read the copy with a new tag");
    const EditPlan none;
    std::optional<FilePrint> before, after;
    std::optional<unsigned> count;
    allAtOnce({[&] { before = fingerprint(sourceFd, static_cast<std::uint64_t>(inStatus.st_size), in, none, nullptr, false); },
               [&] { after = fingerprint(copy.get(), static_cast<std::uint64_t>(copyStatus.st_size), temporary, none, nullptr, false); },
               [&] { count = libraryChapterCount(temporary); }});
    const std::string problem = problemAfterEdit(count, before, after, none);
    if (!problem.empty()) return result(InPlaceResult::Restored, "the copy with a new tag failed its check: " + problem);
    return result(InPlaceResult::Edited, "copied with a new tag, the audio as it was (" + whyNotInPlace + ")");
}

}  // namespace

bool sameEditableFamily(const std::string& in, const std::string& out) { return file_kinds::sameCopyGroup(in, out); }

std::size_t EditIo::write(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    return file_io::writeAt(fd, offset, bytes, count);
}

bool EditIo::sync(int fd) { return file_io::sync(fd); }

InPlaceResult stripChaptersInPlace(const std::string& path, const EditHooks& hooks) {
    const Family family = file_kinds::familyOf(path);
    if (family == Family::None) return result(InPlaceResult::Untouched, "not a container family edited in place");
    // A FIFO or a device would block or be read as a stream: refused before it is opened.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return result(InPlaceResult::Untouched, "untouched: not a regular file");
    const Descriptor fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return result(InPlaceResult::Untouched, "not edited in place: cannot open it for writing");
    EditTarget target{fd.get(), path, -1, {}, true};
    return editOpenFile(target, family, hooks);
}

bool copiesWithNewTag(const std::string& path) { return file_kinds::familyOf(path) == Family::Mp3; }

InPlaceResult stripChaptersIntoCopy(const std::string& in, const std::string& temporary, const EditHooks& hooks) {
    const Family family = file_kinds::familyOf(in);
    if (family == Family::None) return result(InPlaceResult::Untouched, "not a container family edited in place");
    struct stat status;
    if (::stat(in.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return result(InPlaceResult::Untouched, "not a regular file");
    const Descriptor source(::open(in.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0) return result(InPlaceResult::Untouched, "cannot open the input");
    if (family == Family::Mp3) {
        const PlanResult planned = planId3(FileReader(source.get(), static_cast<std::uint64_t>(status.st_size)));
        if (!planned.plan) return copyWithNewTag(in, source.get(), temporary, planned.reason);
    }
    const Descriptor copy(::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (copy.get() < 0) return result(InPlaceResult::Untouched, "cannot create the copy");
    if (!file_io::copyWhole(source.get(), copy.get())) return result(InPlaceResult::Untouched, "cannot copy the input");
    if (hooks.afterCopy) hooks.afterCopy(copy.get());
    EditTarget target{copy.get(), temporary, source.get(), in, false};
    return editOpenFile(target, family, hooks);
}

}  // namespace inplace
