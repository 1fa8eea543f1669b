// SPDX-License-Identifier: MIT
// In-place chapter removal for Ogg Vorbis and Opus (their names: kinds.cpp).
#ifndef CHAPTERS_TOOLS_CONTAINERS_OGG_STRIP_H
#define CHAPTERS_TOOLS_CONTAINERS_OGG_STRIP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "edit/plan.h"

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

// `plan`'s writes made one, from the first byte they change to the last,
// the file's own bytes between. A page torn between its old bytes and its
// new ones fails its CRC and reads as neither (libogg drops it): when that
// write does not lie in one sector, the plan is for a copy only. False when
// the file cannot be read.
bool changesInOneWrite(const FileReader& file, EditPlan& plan);

// The start of a copy with a new comment header: the first page as it was,
// then the header packets (the comment packet as `rewrite` makes its list,
// Vorbis's setup packet as it was) on pages of their own; `padding` zeros
// end the comment packet where nothing follows its comments but Vorbis's
// framing bit, room for a later edit in place. Every page after
// the old header pages follows, its sequence number moved by
// `sequenceShift` (modulo 2^32) and its CRC recomputed.
struct OggHeaderRewrite {
    std::vector<std::uint8_t> head;
    std::uint64_t audioStart = 0;  // where the old header pages end
    std::uint32_t serial = 0;
    std::uint32_t sequenceShift = 0;
};
std::optional<OggHeaderRewrite> rewriteOggHeaders(const FileReader& file, const CommentRewrite& rewrite,
                                                  std::size_t padding, std::string& reason);

// The page at `offset` renumbered for such a copy into `bytes`; false when
// it is damaged or of another logical stream (a chained or multiplexed file).
bool renumberedOggPage(const FileReader& file, std::uint64_t offset, const OggHeaderRewrite& rewrite,
                       std::vector<std::uint8_t>& bytes);

}  // namespace inplace

#endif
