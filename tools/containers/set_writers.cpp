// SPDX-License-Identifier: MIT
#include "containers/set_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_io.h"
#include "io/file_names.h"

namespace chapters_set {

using chapters_tool::folderOf;
using inplace::result;

EditResult setInPlace(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration,
                      const EditHooks& hooks) {
    const file_kinds::Room* room = file_kinds::roomOf(path);
    // A null room means no writer handles this file; the answer is Untouched because nothing has
    // been opened or written yet.
    if (room == nullptr) return result(EditResult::Untouched, "not a kind set writes");
    return room->setInPlace(path, chapters, duration, hooks);
}

EditResult sameKindCopy(const std::string& input, const std::string& output, const std::vector<NewChapter>& chapters,
                        std::int64_t duration) {
    // The input alone picks the writer; the name of `output` has no say in the kind of the copy.
    const file_kinds::Room* room = file_kinds::roomOf(input);
    if (room == nullptr) return result(EditResult::Untouched, "no copy of this kind");
    return room->copy(input, output, chapters, duration);
}

EditResult rewriteSameKind(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration) {
    const file_kinds::Room* room = file_kinds::roomOf(path);
    if (room == nullptr) return result(EditResult::Untouched, "no copy of this kind");
    // Opened for writing before the copy is made, so a file that cannot be written back ends the
    // call early.
    const file_io::Descriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (file.get() < 0) return result(EditResult::Untouched, "cannot open it");
    // O_TMPFILE gives the file no directory entry, so the kernel frees it once its last descriptor
    // closes, on early returns too.
    const file_io::Descriptor scratch(::open(folderOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (scratch.get() < 0) return result(EditResult::Untouched, "no room for the chapters, and no scratch file");
    // The writer takes a path, which a nameless file lacks; its /proc/self/fd entry stands in
    // while `scratch` stays open.
    const EditResult copied = room->copy(path, "/proc/self/fd/" + std::to_string(scratch.get()), chapters, duration);
    // Must come before the truncation: short of Edited, the old content is still needed.
    if (copied.outcome != EditResult::Edited) return copied;
    struct stat status;
    std::uint64_t at = 0;
    // The order matters: a failed fstat stops the chain before ftruncate empties the file. After
    // that the scratch file holds the only full copy, so a failed copyRange leaves `path`
    // incomplete, hence Failed rather than Untouched. Writing through the open descriptor keeps
    // the inode and its permissions.
    if (::fstat(scratch.get(), &status) != 0 || ::ftruncate(file.get(), 0) != 0 ||
        !file_io::copyRange(scratch.get(), file.get(), 0, static_cast<std::uint64_t>(status.st_size), at))
        return result(EditResult::Failed, "the rewritten copy could not be put in its place");
    return copied;
}

std::optional<std::int64_t> lengthOf(const std::string& path) {
    const file_kinds::Room* room = file_kinds::roomOf(path);
    // A room may have no `duration` function, so it is tested before the call.
    std::optional<std::int64_t> duration = room != nullptr && room->duration ? room->duration(path) : std::nullopt;
    if (!duration) duration = mediaDuration(path);
    return duration;
}

}  // namespace chapters_set
