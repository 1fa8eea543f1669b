// SPDX-License-Identifier: MIT
// In-place chapter removal for MP3 (.mp3): the ID3v2.3 or 2.4 tag at the
// start of the file, walked frame by frame without TagLib, which would
// re-render the frames it keeps.
#ifndef CHAPTERS_TOOLS_CONTAINERS_ID3_H
#define CHAPTERS_TOOLS_CONTAINERS_ID3_H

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

}  // namespace inplace

#endif
