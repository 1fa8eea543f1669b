// SPDX-License-Identifier: MIT
// What the set writers of the kinds that keep chapters in a tag (ID3, FLAC,
// Ogg) share: the check of an edit or a copy (the chapters as a kind's own
// check reads them, the audio and every other tag as they were), the file
// they open, and the writes of an order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "edit/set_check.h"
#include "io/file_io.h"

namespace chapters_set {

// Room left in a rewritten tag or metadata, so that the next edit is one in place.
constexpr std::size_t copyPadding = 4096;

// What is wrong with the chapters of a written file (`fd` of `size` bytes,
// which the library opens as `path`), or empty.
using ChapterCheck = std::function<std::string(const std::string& path, int fd, std::uint64_t size)>;

// Applies `plan` to the file at `path`, checked: `check` finds the
// chapters right, libavformat the audio and the other tags as they were.
EditResult editChecked(const std::string& path, int fd, std::uint64_t size, inplace::EditPlan plan,
                       const ChapterCheck& check, const EditHooks& hooks, const std::string& done);

// A plan of these writes.
inplace::EditPlan writesPlan(std::vector<inplace::ByteWrite> writes);

// Writes the rest of a copy from `at` on, which moves on; false when it cannot.
using CopyRest = std::function<bool(std::uint64_t& at)>;

// Writes `head` then [from, size) of `source` (or what `rest` writes) into
// the empty `copy`, then checks it as an edit is, the audio's positions
// aside (they moved).
EditResult copyChecked(int source, const std::string& in, std::uint64_t size, const std::vector<std::uint8_t>& head,
                       std::uint64_t from, int copy, const std::string& out, const ChapterCheck& check,
                       const std::string& done, const CopyRest& rest = {});

// A regular file opened with `flags`, or the problem.
struct Opened {
    file_io::Descriptor fd;
    std::uint64_t size = 0;
    std::string problem;
    Opened(const std::string& path, int flags);
};

// The writes that turn `old` into `wanted` (both of the bytes at `offset`),
// each changed byte in the phase `phaseOf` gives it; runs of one phase a few
// equal bytes apart become one write.
std::vector<inplace::ByteWrite> changedBytes(std::uint64_t offset, const std::vector<std::uint8_t>& old,
                                             const std::vector<std::uint8_t>& wanted,
                                             const std::function<unsigned(std::uint64_t at)>& phaseOf);

// True when `phase` is at most one write and it lies in one sector: a cut
// power lands all of it or none. (Two writes are not: the first may reach
// the disk alone.)
bool phaseLandsWhole(const std::vector<inplace::ByteWrite>& writes, unsigned phase);

}  // namespace chapters_set
