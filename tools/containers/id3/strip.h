// SPDX-License-Identifier: MIT
// In-place chapter removal for MP3 (.mp3): the ID3v2.3 or 2.4 tag at the
// start of the file, walked frame by frame without TagLib, which would
// re-render the frames it keeps.
#ifndef CHAPTERS_TOOLS_CONTAINERS_ID3_STRIP_H
#define CHAPTERS_TOOLS_CONTAINERS_ID3_STRIP_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "edit/plan.h"

namespace inplace {

// Plans the removal of every CHAP and CTOC frame of the leading ID3v2 tag:
// the frames after the first one removed move down over it, byte for byte,
// and the bytes they free become padding, so the tag keeps its size, its
// version and its flags, and no audio byte moves. A file without a tag gets
// an empty plan. Anything the walk cannot place (an unsynchronised v2.3 tag,
// a footer, which forbids padding, a checksummed extended header, a damaged
// header) gives no plan.
PlanResult planId3(const FileReader& file);

// The leading tag rebuilt without its chapter frames, for a copy that cannot
// be an edit: the kept frames byte for byte (an unsynchronised v2.3 tag is
// decoded and encoded again), no padding, the footer kept. `replaces` is the
// length of the old tag, which the new one takes the place of.
struct Id3Rewrite {
    std::vector<std::uint8_t> tag;
    std::uint64_t replaces = 0;
    unsigned removedFrames = 0;
};
std::optional<Id3Rewrite> rewriteId3(const FileReader& file, std::string& reason);

// The top-level frames of the leading tag as the walk reads their sizes (a
// v2.4 size written as a plain number included), offsets in the file, for an
// editor that rewrites them where they lie. Nothing, with `reason`, without
// a tag, or for one whose stored bytes are not its frames (an unsynchronised
// v2.3 tag) or that the walk cannot place.
struct Id3Frames {
    struct Frame {
        std::uint64_t offset = 0, size = 0;  // header included
        bool chapter = false;                // CHAP or CTOC
    };
    unsigned version = 0;
    std::uint8_t flags = 0;
    std::uint64_t framesEnd = 0;  // where the padding starts
    std::uint64_t paddingEnd = 0;  // where the tag's frames and padding end
    std::vector<Frame> frames;
};
std::optional<Id3Frames> id3Frames(const FileReader& file, std::string& reason);

}  // namespace inplace

#endif
