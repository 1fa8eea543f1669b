// SPDX-License-Identifier: MIT
// Writing chapters into the audio files that keep them in a tag: MP3 (ID3v2
// CHAP frames and one ordered top-level CTOC naming them), FLAC, Ogg Vorbis
// and Opus (CHAPTERnnn and CHAPTERnnnNAME comments). Chapters already there
// are replaced; every other frame or comment is kept byte for byte, in order,
// and no audio byte is ever rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "containers/mp4/set.h"

namespace chapters_set {

// The most chapters one CTOC names (its entry count is a byte).
constexpr std::size_t mostId3Chapters = 255;
// The most chapters comments number (three digits), and the latest start
// their clock (two digits of hours) holds, in nanoseconds.
constexpr std::size_t mostCommentChapters = 1000;
constexpr std::int64_t latestCommentStart = std::int64_t(100) * 3600 * 1000000000;

// Sets the chapters of the MP3 at `path` in its ID3v2 tag's padding, the tag
// keeping its size; `duration` (nanoseconds) ends the last chapter. NoRoom
// when they do not fit (or there is no tag, or it allows no padding).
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

// Sets the chapters of the FLAC file at `path` in its comment block, when it
// and the PADDING and CUESHEET blocks after it hold the new block (else
// NoRoom); every other CUESHEET becomes PADDING. Checked and undone.
EditResult setFlacInPlace(const std::string& path, const std::vector<NewChapter>& chapters, const EditHooks& hooks = {});

// Writes to `out` `in` with its metadata blocks rewritten (the new comment
// block, the CUESHEETs left out, one PADDING for later edits) and its audio
// frames copied as bytes. Checked; not synced.
EditResult writeFlacCopy(const std::string& in, const std::vector<NewChapter>& chapters, const std::string& out);

// Sets the chapters of the Ogg Vorbis or Opus file at `path` in its comment
// header, when the new one fits in the old one's bytes (else NoRoom): every
// page keeps its layout, the changed ones get their CRC recomputed.
EditResult setOggInPlace(const std::string& path, const std::vector<NewChapter>& chapters, const EditHooks& hooks = {});

// Writes to `out` `in` with its header pages rebuilt around the new comment
// header and every later page copied with its sequence number renumbered
// and its CRC recomputed (as bytes, when the number of pages is the same).
// Checked; not synced.
EditResult writeOggCopy(const std::string& in, const std::vector<NewChapter>& chapters, const std::string& out);

}  // namespace chapters_set
