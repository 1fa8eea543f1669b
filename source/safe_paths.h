// SPDX-License-Identifier: MIT
// Which resources a path may make FFmpeg open. A media file from anyone must
// not name other files or addresses for us to read, nor turn an output path
// into something other than a file.
#pragma once

#include "ffmpeg_handles.h"

namespace chapters {

// Options for opening `path` as an input: the media demuxers only (none that
// follows a playlist, a manifest or a script to other resources), and no
// protocol wider than the path's own, which must be file, http or https.
// Null when the path's protocol is refused (or memory ran out).
DictionaryPtr safeInputOptions(const char* path);

// True when `path` names a local file (plain, or with the "file:" prefix).
bool isFileUrl(const char* path);

// Options for opening an output: files only, for the muxer's own opens too.
DictionaryPtr fileOnlyOptions();

}  // namespace chapters
