// SPDX-License-Identifier: MIT
// Writing chapters into the MP4 family (its names: kinds.cpp) in
// both forms players read: a Nero `chpl` box in moov/udta, and a QuickTime
// chapter track (a disabled text track named by tref/chap from the first
// audio and the first video track, one sample per chapter lasting to the
// next, its samples in an mdat of their own). Chapters already there are
// replaced. Media bytes never move in place; a copy moves them as they are
// and shifts every chunk offset.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "edit/set_check.h"

namespace chapters_set {


// The longest title a chapter sample holds, in bytes.
constexpr std::size_t longestMp4Title = 65535;
// The most chapters the Nero chpl box holds (its count is one byte); the
// chapter track holds all.
constexpr std::size_t mostNeroChapters = 255;

// Sets the chapters of the file at `path` where it lies, in an order after
// which every state reads as the old file or the new one: the chapter
// samples appended, the new index written inside a free box that holds it
// whole and then named moov, the old one last named skip. An index after
// the media that no free box holds is appended instead; an index before the
// media that none before it holds is NoRoom. The edit is fsynced and checked:
// the library reads exactly the new chapters, libavformat every other
// stream unchanged, and a walk of the boxes finds the whole file laid out
// and every chapter ending where it should; otherwise the old bytes go back
// and a grown file is cut back to its old length.
EditResult setMp4InPlace(const std::string& path, const std::vector<NewChapter>& chapters, const EditHooks& hooks = {});

// Writes to `out` (created or truncated) a copy of `in` with the new
// chapters: what precedes moov, the new moov and free space after it for
// later edits (a whole index and more where media follows), the rest of the
// file as it is with every chunk offset shifted, and the chapter samples at
// the end. Checked as an edit is; not
// synced (the caller's write path does that).
EditResult writeMp4Copy(const std::string& in, const std::string& out, const std::vector<NewChapter>& chapters);

// How long the MP4-family file at `path` lasts by its movie header, in
// nanoseconds, or nothing when the walk cannot tell.
std::optional<std::int64_t> mp4Duration(const std::string& path);

}  // namespace chapters_set
