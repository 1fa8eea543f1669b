// SPDX-License-Identifier: MIT
// In-place chapter removal for Ogg Vorbis and Opus (.ogg .oga .opus).
#ifndef CHAPTERS_TOOLS_INPLACE_OGG_H
#define CHAPTERS_TOOLS_INPLACE_OGG_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "inplace_plan.h"

namespace inplace {

// Plans the removal of the chapter comments from the comment header of the
// file's one logical stream, the packet keeping its size: the comments after
// a removed one move down, and the freed bytes become zeros (Opus: padding
// after the comments; Vorbis: after the framing bit, where decoders stop
// reading). Every page keeps its layout; the pages the packet lies on are
// rewritten with their CRC recomputed. Anything else (several or chained
// streams, a codec other than Vorbis or Opus, a damaged page, Opus binary
// data after the comments) gives no plan.
PlanResult planOgg(const FileReader& file);

// A whole new comment list (vendor, count, comments) made from the old one,
// or nothing when it cannot be read.
using CommentRewrite =
    std::function<std::optional<std::vector<std::uint8_t>>(const std::uint8_t* list, std::size_t size)>;

// Plans replacing the comment list of the comment header by what `rewrite`
// makes of it, the packet keeping its size and every page its layout: the
// new list takes the old one's bytes and the zeros after it (a strip leaves
// them), the rest is zeroed. `noRoom` is set when it does not fit.
PlanResult planOggComments(const FileReader& file, const CommentRewrite& rewrite, bool& noRoom);

}  // namespace inplace

#endif
