// SPDX-License-Identifier: MIT
// Writing chapters into an MP3's ID3v2 tag: CHAP frames and one ordered
// top-level CTOC naming them. Chapters already there are replaced; every
// other frame is kept byte for byte, in order, and no audio byte is rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "edit/set_check.h"

namespace chapters_set {

// The most chapters one CTOC names (its entry count is a byte).
constexpr std::size_t mostId3Chapters = 255;

// Sets the chapters of the MP3 at `path` in its ID3v2 tag's padding, the tag
// keeping its size; `duration` (nanoseconds) ends the last chapter. The old
// chapter frames stay inside the new CTOC, zeroed, and the frames kept after
// them are copied behind it, in an order a cut power leaves as the old tag
// or the new one. NoRoom when they do not fit (or there is no tag, or it
// allows no padding, or the frames that switch cross a disk sector).
// Checked and undone as the MP4 edit is, each CHAP's end included.
EditResult setMp3InPlace(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration,
                        const EditHooks& hooks = {});

// Writes to `out` (created or truncated) `in` with its leading ID3v2 tag
// rebuilt with the new chapters (a new v2.3 tag where it had none, titles in
// UTF-16), and every byte after the old tag copied as it is. Checked: the
// check walks the written tag for each chapter's start, end and title as
// well; not synced.
EditResult writeMp3Copy(const std::string& in, const std::string& out, const std::vector<NewChapter>& chapters,
                       std::int64_t duration);

}  // namespace chapters_set
