// SPDX-License-Identifier: MIT
// What the in-place editors share: a bounded reader of the file being edited
// and the plan an editor hands back, a list of byte ranges to overwrite.
// An editor never writes; the plan is applied, verified and undone elsewhere.
#ifndef CHAPTERS_TOOLS_EDIT_PLAN_H
#define CHAPTERS_TOOLS_EDIT_PLAN_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/file_io.h"

namespace inplace {

using file_io::Descriptor;

// Reads from an open file descriptor by offset; never past the size it had
// when it was opened.
class FileReader {
public:
    FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const { return size_; }
    // True when all `count` bytes at `offset` were read.
    bool read(std::uint64_t offset, void* out, std::size_t count) const;
    // The bytes of [offset, offset + count), or nothing when they are not all there.
    std::optional<std::vector<std::uint8_t>> bytes(std::uint64_t offset, std::uint64_t count) const;

private:
    int fd_;
    std::uint64_t size_;
};

// New bytes for [offset, offset + bytes.size()); never grows the file.
// Writes are made phase by phase, in increasing order, with an fsync after
// each phase, and undone in the reverse order. A planner orders them so that
// the file stays readable after any prefix of the writes, cut at any byte:
// first what makes the chapter data unreachable, then what erases it.
struct ByteWrite {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
    unsigned phase = 0;
};

struct EditPlan {
    std::vector<ByteWrite> writes;
    // Streams that disappear with the edit, by FFmpeg's stream id (an MP4 track
    // ID): the chapter tracks, for --verbose. The check does not trust this
    // list: it finds the chapter streams through libavformat itself.
    std::vector<int> removedStreamIds;
    // True when some of the file's own tags go with the chapters (Matroska
    // tags aimed at an edition, which libavformat reads as the file's); the
    // rest must stay as they were.
    bool dropsFileTags = false;
    // Why the plan is sound on a fresh copy only: where the file lies, a cut
    // power could land part of a phase (sectors in any subset) and leave a
    // third file. An edit where the file lies then takes the copy instead.
    std::string onlyOnACopy;
    // What the editor found, for --verbose: "2 chapter boxes, 1 chapter track".
    std::string summary;
};

// An editor's answer: a plan when it is sure, otherwise why not.
struct PlanResult {
    std::optional<EditPlan> plan;
    std::string reason;
};

inline PlanResult unsure(std::string reason) { return {std::nullopt, std::move(reason)}; }

// The unit a disk writes whole: a cut power lands each one of a phase, or not.
constexpr std::uint64_t sectorSize = 512;

// True when [offset, offset + count) lies in one sector.
inline bool inOneSector(std::uint64_t offset, std::uint64_t count) {
    return count == 0 || offset / sectorSize == (offset + count - 1) / sectorSize;
}

// A zeroed range of `count` bytes at `offset`.
inline ByteWrite zeros(std::uint64_t offset, std::uint64_t count, unsigned phase = 0) {
    return {offset, std::vector<std::uint8_t>(static_cast<std::size_t>(count), 0), phase};
}

// True when no two writes overlap and each lies inside a file of `fileSize` bytes.
bool writesAreSound(const std::vector<ByteWrite>& writes, std::uint64_t fileSize);

}  // namespace inplace

#endif
