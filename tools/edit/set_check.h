// SPDX-License-Identifier: MIT
// What every container's set writer shares: the chapter it writes, the
// check that the library reads exactly these chapters and libavformat every
// stream as it was, the file's prints around an edit, and the plain copies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "edit/apply.h"
#include "edit/check.h"
#include "edit/current_file.h"
#include "edit/plan.h"
#include "io/file_io.h"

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

// "3 chapters", for the detail of an outcome.
std::string summaryOf(const std::vector<NewChapter>& chapters);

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

// How long the file at `path` lasts as libavformat reads its header, in
// nanoseconds, or nothing when it cannot tell.
std::optional<std::int64_t> mediaDuration(const std::string& path);

}  // namespace chapters_set
