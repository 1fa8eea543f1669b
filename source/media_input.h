// SPDX-License-Identifier: MIT
// MediaInput: the demuxer context a handle owns, the chapter queries on it and
// the chapter-free copy of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffmpeg_handles.h"
#include "file_identity.h"

namespace chapters {

// Choices inside the copy that no host sees: the exports always take the
// defaults; the internal tests compare a copy with and without one.
struct CopyOptions {
    // With one stream and its cover pictures, interleave without waiting for the covers.
    bool flushBesideCovers = true;
};

// Tags set over a piece's own: (key, value), in the output muxer's generic names.
using PieceTags = std::vector<std::pair<std::string, std::string>>;

struct PieceOutcome {
    enum Kind { written, noPacket, noKeyframe, failed } kind = failed;
    // For noPacket and noKeyframe: the chapter refused, as the queries number it.
    std::uint16_t chapter = 0;
};

// Where a split stands between two pieces (chapter_free_copy.cpp).
struct SplitState;

struct JoinOutcome {
    enum Kind { written, mismatch, failed } kind = failed;
    // For mismatch and failed: the input (from 0) refused, or the one being copied.
    std::size_t part = 0;
    // For mismatch: the first difference from input 0, as "audio 0 is 48000 Hz, part 1 is 44100 Hz".
    std::string difference;
    // For written: where each input's first presented sample lies in the output, in microseconds.
    std::vector<std::int64_t> starts;
    // For written: where each input's time 0 lies in the output, in microseconds.
    std::vector<std::int64_t> offsets;
};

class MediaInput {
public:
    MediaInput();
    ~MediaInput();
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    // Opens and probes `path`; no container is forced. True when open.
    bool open(const char* path);
    // Closes the demuxer context; harmless when nothing is open.
    void close();

    std::uint16_t chapterCount() const;
    double chapterStart(std::int16_t index) const;
    const char* chapterTitle(std::int16_t index) const;
    // A tag of the file: the container's, else the first stream's that has
    // it (Ogg keeps its comments with the stream). Null when none has it.
    const char* fileTag(const char* key) const;

    // Writes the open file to `outputPath` without chapters (chapter_free_copy.cpp).
    bool writeWithoutChapters(const char* outputPath, const CopyOptions& options = CopyOptions());

    // The split of the open file into one piece per chapter, in one pass:
    // piece k is the copy of chapter k's time range (chapter_free_copy.cpp).
    // Pieces are asked for in order from 0; `tags` are set over the source's
    // (an empty value removes the tag). A null `outputPath` passes the piece
    // over. The first failure ends the split.
    PieceOutcome writePiece(const char* outputPath, std::uint16_t chapter, const PieceTags& tags);

    // The join of `count` open parts, in turn, into `outputPath` without
    // chapters (chapter_free_copy.cpp): the streams, cover and tags of part
    // 0 with `tags` over them, each part's timestamps shifted by the end of
    // the ones before it. Every part must have part 0's streams with the
    // parameters that decide decoding; a cover is not matched. `part(k)`
    // gives part k, asked for in order: part 0 must stay open to the end,
    // another only until the next is asked for, so that one part at a time
    // is held (null: it cannot be had). `partDone` is told each part once
    // it is copied.
    static JoinOutcome writeJoined(std::size_t count, const std::function<MediaInput*(std::size_t)>& part,
                                   const char* outputPath, const PieceTags& tags,
                                   const std::function<void(std::size_t)>& partDone);
    // The first difference of `part`'s streams from `first`'s that a join
    // into `outputPath` refuses, as JoinOutcome::difference; empty when none.
    static std::string joinDifference(const MediaInput& first, const MediaInput& part, const char* outputPath);

private:
    // Opens and probes `path` with the given demuxer (null: probe for one).
    static InputContextPtr openProbed(const char* path, decltype(AVFormatContext::iformat) format);
    const AVChapter* chapterAt(std::int16_t index) const;
    // A fresh demuxer on the open file, for a copy after the first; null
    // when the file cannot be read again as it was.
    InputContextPtr openAgain() const;
    bool namesInput(const char* outputPath) const;
    // Forgets a split in progress (chapter_free_copy.cpp, where its state is known).
    void endSplit();

    InputContextPtr formatContext;
    std::string openedPath;
    std::optional<FileIdentity> inputIdentity;
    bool packetsConsumed = false;
    std::unique_ptr<SplitState> split;
};

}  // namespace chapters
