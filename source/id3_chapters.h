// SPDX-License-Identifier: MIT
// An MP3's chapters as its ID3v2 tag holds them. FFmpeg reads the size of a
// frame inside a v2.4 CHAP as a plain number where v2.4 writes it syncsafe, so
// a chapter whose title takes 128 bytes or more is lost; and it lists chapters
// in the order of the tag's frames rather than of the table of contents or
// of their starts.
#pragma once

#include "ffmpeg_handles.h"

namespace chapters {

// Walks the ID3v2 (v2.3 or v2.4) tag at the start of an MP3 that `context`
// has just opened. Where the tag's chapters, in the order of its top-level
// table of contents or of their starts, are not FFmpeg's list, they replace
// it (AVChapter and dictionaries from FFmpeg's allocator, which
// avformat_close_input frees); where they are, FFmpeg's list stays. Other
// inputs are left as they are, and so is a list with more chapters than the
// tag's. A chapter without a TIT2 has no title (FFmpeg names it by its
// element ID). The demuxer's reading position is restored. False when memory
// ran out or the position could not be restored.
bool mendId3Chapters(AVFormatContext* context);

}  // namespace chapters
