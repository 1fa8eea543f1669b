// SPDX-License-Identifier: MIT
#include "containers/set_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_io.h"
#include "io/file_names.h"
#include "containers/matroska/set.h"
#include "containers/tag_set.h"

namespace chapters_set {

using chapters_tool::folderOf;
using file_kinds::Family;

Family writtenKindOf(const std::string& path) {
    const Family family = file_kinds::familyOf(path);
    return file_kinds::setWrites(family) ? family : Family::None;
}

// The chapters set on `path` where it lies, by the writer of its kind.
EditResult setInPlace(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration,
                      const EditHooks& hooks) {
    switch (writtenKindOf(path)) {
    case Family::Matroska: return setMatroskaInPlace(path, chapters, duration, hooks);
    case Family::Mp3: return setMp3InPlace(path, chapters, duration, hooks);
    case Family::Flac: return setFlacInPlace(path, chapters, hooks);
    case Family::Ogg: return setOggInPlace(path, chapters, hooks);
    default: return setMp4InPlace(path, chapters, hooks);
    }
}

// A copy of `input`'s own bytes with the new chapters, by the writer of its kind.
EditResult sameKindCopy(const std::string& input, const std::string& output, const std::vector<NewChapter>& chapters,
                       std::int64_t duration) {
    switch (writtenKindOf(input)) {
    case Family::Mp4: return writeMp4Copy(input, output, chapters);
    case Family::Matroska: return writeMatroskaCopy(input, output, chapters, duration);
    case Family::Mp3: return writeMp3Copy(input, output, chapters, duration);
    case Family::Flac: return writeFlacCopy(input, chapters, output);
    case Family::Ogg: return writeOggCopy(input, chapters, output);
    default: return {EditResult::Untouched, "no copy of this kind"};
    }
}

// Rewrites the file at `path`, a scratch copy of the caller's own, as its
// kind's copy would write it (with room for the chapters): through a
// nameless file beside it, then back in its place.
EditResult rewriteSameKind(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration) {
    const file_io::Descriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (file.get() < 0) return {EditResult::Untouched, "cannot open it"};
    const file_io::Descriptor scratch(::open(folderOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (scratch.get() < 0) return {EditResult::Untouched, "no room for the chapters, and no scratch file"};
    const EditResult copied = sameKindCopy(path, "/proc/self/fd/" + std::to_string(scratch.get()), chapters, duration);
    if (copied.outcome != EditResult::Edited) return copied;
    struct stat status;
    std::uint64_t at = 0;
    if (::fstat(scratch.get(), &status) != 0 || ::ftruncate(file.get(), 0) != 0 ||
        !file_io::copyRange(scratch.get(), file.get(), 0, static_cast<std::uint64_t>(status.st_size), at))
        return {EditResult::Failed, "the rewritten copy could not be put in its place"};
    return copied;
}

}  // namespace chapters_set
