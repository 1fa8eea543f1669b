// SPDX-License-Identifier: MIT
// MediaInput: the demuxer context a handle owns, the chapter queries on it and
// the chapter-free copy of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ffmpeg_handles.h"
#include "file_identity.h"

namespace chapters {

// Choices inside the copy that no host sees: the exports always take the
// defaults; the internal tests compare a copy with and without one.
struct CopyOptions {
    // With one stream and its cover pictures, interleave without waiting for the covers.
    bool flushBesideCovers = true;
};

class MediaInput {
public:
    MediaInput() = default;
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    // Opens and probes `path`; no container is forced. True when open.
    bool open(const char* path);
    // Closes the demuxer context; harmless when nothing is open.
    void close();

    std::uint16_t chapterCount() const;
    double chapterStart(std::int16_t index) const;
    const char* chapterTitle(std::int16_t index) const;

    // Writes the open file to `outputPath` without chapters (chapter_free_copy.cpp).
    bool writeWithoutChapters(const char* outputPath, const CopyOptions& options = CopyOptions());

private:
    // Opens and probes `path` with the given demuxer (null: probe for one).
    static InputContextPtr openProbed(const char* path, decltype(AVFormatContext::iformat) format);
    const AVChapter* chapterAt(std::int16_t index) const;
    // A fresh demuxer on the open file, for a copy after the first; null
    // when the file cannot be read again as it was.
    InputContextPtr openAgain() const;
    bool namesInput(const char* outputPath) const;

    InputContextPtr formatContext;
    std::string openedPath;
    std::optional<FileIdentity> inputIdentity;
    bool packetsConsumed = false;
};

}  // namespace chapters
