// SPDX-License-Identifier: MIT
// In-place chapter removal for Ogg Vorbis and Opus (their names: file_kinds.cpp).
#ifndef CHAPTERS_TOOLS_INPLACE_OGG_H
#define CHAPTERS_TOOLS_INPLACE_OGG_H

#include "inplace/plan.h"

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

}  // namespace inplace

#endif
