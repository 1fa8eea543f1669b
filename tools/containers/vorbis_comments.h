// SPDX-License-Identifier: MIT
// Vorbis comments, as FLAC and Ogg keep them: the chapter comments
// (CHAPTERnnn and CHAPTERnnnNAME) of a comment list replaced by new ones,
// and the check that reads them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "containers/tag_edit.h"

namespace chapters_set {

// The most chapters comments number (three digits), and the latest start
// their clock (two digits of hours) holds, in nanoseconds.
constexpr std::size_t mostCommentChapters = 1000;
constexpr std::int64_t latestCommentStart = std::int64_t(100) * 3600 * 1000000000;

// The comment list `list` (a whole one, vendor first) with its chapter
// comments replaced by the new ones, after the others; nothing when it cannot
// be read. `used`, when given, is set to the bytes of `list` it read.
std::optional<std::vector<std::uint8_t>> commentsWith(const std::uint8_t* list, std::size_t size,
                                                      const std::vector<NewChapter>& chapters,
                                                      std::size_t* used = nullptr);

// A fresh list for a file with none: a vendor of our own and the chapters.
std::vector<std::uint8_t> freshComments(const std::vector<NewChapter>& chapters);

// The chapters of a comment list as the library reads them: to the
// millisecond, an untitled chapter as one without a title (libavformat
// drops an empty comment).
ChapterCheck commentCheck(const std::vector<NewChapter>& chapters);

}  // namespace chapters_set
