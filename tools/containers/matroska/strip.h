// SPDX-License-Identifier: MIT
// In-place chapter removal for Matroska and WebM (their names: kinds.cpp).
#ifndef CHAPTERS_TOOLS_CONTAINERS_MATROSKA_STRIP_H
#define CHAPTERS_TOOLS_CONTAINERS_MATROSKA_STRIP_H

#include "edit/plan.h"

namespace inplace {

// Plans the removal of the Segment's Chapters elements, their SeekHead
// entries and the Tags aimed at chapters or editions: each becomes EBML Void
// of the same total size with zeroed content (and a parent's CRC-32 is
// recomputed). Anything the walk cannot place gives no plan, and so does a
// CRC-32 over the whole Segment.
PlanResult planMatroska(const FileReader& file);

// An EBML Void of exactly `total` bytes (at least 2), its content zeroed; its
// size field is never the reserved all-ones "unknown size".
std::optional<std::vector<std::uint8_t>> voidOf(std::uint64_t total);

// The CRC-32 an EBML CRC-32 element holds (stored little-endian): IEEE's,
// reflected, inverted before and after.
std::uint32_t matroskaCrc32(const std::uint8_t* data, std::size_t size);

}  // namespace inplace

#endif
