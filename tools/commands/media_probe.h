// SPDX-License-Identifier: MIT
// What the tool learns of a file through libavformat itself, beside the
// library: why it cannot be opened, whether it is media at all, how long it
// lasts, and which of its streams a container cannot hold. Files are opened
// as the library opens them: local files only, and no demuxer that opens
// what its input names.
#pragma once

#include <optional>
#include <string>

namespace chapters_tool {

// Why `path` cannot be opened as media: the system's reason ("No such file or
// directory", "Is a directory", "Permission denied") or FFmpeg's ("Invalid
// data found when processing input").
std::string openFailure(const std::string& path);

// True when `path` opens as media with a sound or picture stream: not an
// image, a subtitle or chapter text, or a file FFmpeg cannot read.
bool isMedia(const std::string& path);

// The file's duration in seconds, where its container gives one.
std::optional<double> durationOf(const std::string& path);

// Which stream of `input` a file named `output` cannot hold, and what to do:
// "stream 2 (attachment, ttf) cannot be stored in mp4 (x.mp4); ...", after a
// copy failed with `ffmpegReason`. None when no stream can be named.
std::optional<std::string> streamOutputCannotHold(const std::string& input, const std::string& output,
                                                  const std::string& ffmpegReason);

}  // namespace chapters_tool
