// SPDX-License-Identifier: MIT
// Decides, edits, verifies and, when the check fails, puts the old bytes back.
#include "edit/strip.h"

#include "edit/apply.h"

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
#include "edit/check.h"

namespace inplace {
namespace {

using file_kinds::Room;

using chapters_tool::allAtOnce;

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

EditResult editOpenFile(const EditTarget& target, const Room& room, const EditHooks& hooks) {
    EditIo plainIo;
    EditIo& io = hooks.io ? *hooks.io : plainIo;
    const int fd = target.fd;
    const std::string& path = target.path;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return result(EditResult::Untouched, "untouched: not a regular file");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const FileReader file(fd, size);
    PlanResult planned = hooks.planner ? hooks.planner(file) : room.stripPlan(file);
    if (!planned.plan) return result(EditResult::Untouched, "not edited in place: " + planned.reason);
    EditPlan& plan = *planned.plan;
    if (hooks.alterPlan) hooks.alterPlan(plan);
    if (target.inPlace && !plan.onlyOnACopy.empty())
        return result(EditResult::NoRoom, "not edited in place: " + plan.onlyOnACopy);
    if (!writesAreSound(plan.writes, size)) return result(EditResult::Untouched, "not edited in place: overlapping edits");
    if (plan.writes.empty()) {
        if (libraryChapterCount(path) == 0u) return result(EditResult::Edited, "no chapters; nothing to change");
        return result(EditResult::Untouched, "not edited in place: chapters the editor cannot find");
    }

    // The three readings are independent and each costs a parse of the
    // index, so they run at once, beside a fresh copy's first sync. In
    // place, the file as it was is read through the old bytes kept in
    // memory; a copy's, from its input.
    const auto check = [&](const EditPlan&, const std::vector<ByteWrite>& original, std::uint64_t) {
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
        return synced ? problemAfterEdit(count, before, after, plan) : std::string("the copy could not be synced");
    };
    EditHooks applying = hooks;
    applying.io = &io;
    applying.alterPlan = nullptr;  // already applied, before the plan was judged
    EditResult edit = applyChecked({fd, size, target.inPlace}, plan, check, "edited in place and checked: " + plan.summary, applying);
    if (edit.outcome == EditResult::Untouched || edit.outcome == EditResult::NoRoom) edit.detail = "not edited in place: " + edit.detail;
    return edit;
}

// An MP3 whose ID3 tag the editor cannot place where it lies (an
// unsynchronised one, say): a copy with the tag rebuilt without its chapter
// frames and the audio copied as bytes, checked as an edit is, its media
// compared wherever it now lies.
EditResult copyWithNewTag(const Room& room, const std::string& in, int sourceFd, const std::string& temporary,
                             const std::string& whyNotInPlace) {
    std::string reason;
    if (!room.stripCopyWithNewTag(in, temporary, reason))
        return result(EditResult::Untouched, "not edited in place (" + whyNotInPlace + "), nor copied with a new tag: " + reason);
    const Descriptor copy(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat inStatus, copyStatus;
    if (copy.get() < 0 || ::fstat(sourceFd, &inStatus) != 0 || ::fstat(copy.get(), &copyStatus) != 0)
        return result(EditResult::Untouched, "cannot read the copy with a new tag");
    const EditPlan none;
    std::optional<FilePrint> before, after;
    std::optional<unsigned> count;
    allAtOnce({[&] { before = fingerprint(sourceFd, static_cast<std::uint64_t>(inStatus.st_size), in, none, nullptr, false); },
               [&] { after = fingerprint(copy.get(), static_cast<std::uint64_t>(copyStatus.st_size), temporary, none, nullptr, false); },
               [&] { count = libraryChapterCount(temporary); }});
    const std::string problem = problemAfterEdit(count, before, after, none);
    if (!problem.empty()) return result(EditResult::Restored, "the copy with a new tag failed its check: " + problem);
    return result(EditResult::Edited, "copied with a new tag, the audio as it was (" + whyNotInPlace + ")");
}

// The room of the regular file at `path`, with its status; nullptr, and
// why, when it is of no kind edited, or not a regular file (a FIFO or a
// device would block or be read as a stream: refused before it is opened).
const Room* editableRoom(const std::string& path, struct stat& status, std::string& why) {
    const Room* room = file_kinds::roomOf(path);
    if (room == nullptr) why = "not a container family edited in place";
    else if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) why = "untouched: not a regular file";
    else return room;
    return nullptr;
}

}  // namespace

bool sameEditableFamily(const std::string& in, const std::string& out) { return file_kinds::sameCopyGroup(in, out); }

EditResult stripChaptersInPlace(const std::string& path, const EditHooks& hooks) {
    struct stat status;
    std::string why;
    const Room* room = editableRoom(path, status, why);
    if (room == nullptr) return result(EditResult::Untouched, why);
    const Descriptor fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return result(EditResult::Untouched, "not edited in place: cannot open it for writing");
    EditTarget target{fd.get(), path, -1, {}, true};
    return editOpenFile(target, *room, hooks);
}

bool copiesWithNewTag(const std::string& path) {
    const Room* room = file_kinds::roomOf(path);
    return room != nullptr && room->stripCopyWithNewTag != nullptr;
}

EditResult stripChaptersIntoCopy(const std::string& in, const std::string& temporary, const EditHooks& hooks) {
    struct stat status;
    std::string why;
    const Room* room = editableRoom(in, status, why);
    if (room == nullptr) return result(EditResult::Untouched, why);
    const Descriptor source(::open(in.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0) return result(EditResult::Untouched, "cannot open the input");
    if (room->stripCopyWithNewTag != nullptr) {
        const PlanResult planned = room->stripPlan(FileReader(source.get(), static_cast<std::uint64_t>(status.st_size)));
        if (!planned.plan) return copyWithNewTag(*room, in, source.get(), temporary, planned.reason);
    }
    const Descriptor copy(::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (copy.get() < 0) return result(EditResult::Untouched, "cannot create the copy");
    if (!file_io::copyWhole(source.get(), copy.get())) return result(EditResult::Untouched, "cannot copy the input");
    if (hooks.afterCopy) hooks.afterCopy(copy.get());
    EditTarget target{copy.get(), temporary, source.get(), in, false};
    return editOpenFile(target, *room, hooks);
}

}  // namespace inplace
