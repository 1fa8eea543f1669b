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

#include "edit/current_file.h"
#include "edit/apply.h"
#include "edit/plan.h"
#include "edit/check.h"

namespace chapters_set {

struct NewChapter {
    std::int64_t start;  // nanoseconds; the file keeps whole milliseconds
    std::string title;   // UTF-8 bytes
    // False where the list gives the chapter no title. Only Matroska keeps
    // the difference from an empty one; the other kinds write "" for both.
    bool titled = true;
};

using inplace::EditHooks;
using inplace::EditResult;

// The longest title a chapter sample holds, in bytes.
constexpr std::size_t longestMp4Title = 65535;
// The most chapters the Nero chpl box holds (its count is one byte); the
// chapter track holds all.
constexpr std::size_t mostNeroChapters = 255;

// Sets the chapters of the file at `path` where it lies, in an order after
// which every state reads as the old file or the new one: the chapter
// samples appended, the new index written inside a free box that holds it
// whole and then named moov, the old one last named free. An index after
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

// Rewrites the file at `path`, a scratch copy of the caller's own, as
// writeMp4Copy would copy it: through a nameless file beside it.
EditResult rewriteMp4File(const std::string& path, const std::vector<NewChapter>& chapters);

// ---- what the chapter writers share -------------------------------------

// Why a writer gives up; nothing has been written when it is thrown.
struct Unsure {
    std::string reason;
};

using inplace::Descriptor;

// The check's readings run at once, each thread on the caller's file.
using chapters_tool::allAtOnce;

// The file's prints before an edit of `writes` (from their `original`
// bytes) and after it, read at once beside the check's own readings.
struct EditPrints {
    std::optional<inplace::FilePrint> before, after;
};
EditPrints printsAround(int fd, const std::string& path, std::uint64_t size, std::uint64_t newSize,
                        const std::vector<inplace::ByteWrite>& writes, const std::vector<inplace::ByteWrite>& original,
                        const std::function<void()>& reading, const std::function<void()>& another = nullptr);


// How a kind keeps a chapter set without a title: apart from an empty title
// (Matroska, whose chapter then has no ChapterDisplay and reads back
// untitled), or alike, where the kind writes one form for both (MP4, whose
// sample always holds a text, read back as ""; MP3's CHAP without a TIT2,
// FLAC's and Ogg's empty CHAPTERnnnNAME, which libavformat reads as none).
enum class Untitled { Distinct, AsEmpty };

// Why the library does not read exactly `chapters` from `path` (their count,
// each start as `kept` rounds it to the container's `unit` of nanoseconds,
// each title's bytes), or empty. With Untitled::AsEmpty an untitled chapter
// may read as no title, "", or its `standIns` entry: the name libavformat
// gives a chapter without one (an ID3 CHAP's element ID).
std::string chaptersProblem(const std::string& path, const std::vector<NewChapter>& chapters,
                            std::int64_t (*kept)(std::int64_t), std::int64_t unit,
                            Untitled untitled = Untitled::Distinct, const std::vector<std::string>& standIns = {});

// Why libavformat does not read every stream of `after` as it read `before`
// (each stream's parameters, extradata, metadata, index and first packets;
// none appearing or going, no packet inside a write), or empty.
std::string streamsChanged(const std::optional<inplace::FilePrint>& before, const std::optional<inplace::FilePrint>& after);

// Copies a range of one file into another, in the kernel where it can; not synced.
using file_io::copyRange;

// Writes `bytes` to `fd` at `at`, which moves on.
bool writeAt(int fd, const std::vector<std::uint8_t>& bytes, std::uint64_t& at);

// Copies the file `in` to `out` (created or truncated), byte for byte; not synced.
bool copyWholeFile(const std::string& in, const std::string& out);

// How long the MP4-family file at `path` lasts by its movie header, in
// nanoseconds, or nothing when the walk cannot tell.
std::optional<std::int64_t> mp4Duration(const std::string& path);

// How long the file at `path` lasts as libavformat reads its header, in
// nanoseconds, or nothing when it cannot tell.
std::optional<std::int64_t> mediaDuration(const std::string& path);

}  // namespace chapters_set
