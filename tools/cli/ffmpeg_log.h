// SPDX-License-Identifier: MIT
// FFmpeg's messages, as the tool shows them. The library never touches
// FFmpeg's logging; the tool, as the host, keeps the last error of each
// call so that a failure line can say why, and shows FFmpeg's messages only
// with --verbose, each on a line of its own that names the file.
#pragma once

#include <string>

namespace chapters_tool {

// Installs the tool's log callback: with `verbose`, every message up to
// FFmpeg's informational ones goes to standard error; the last error of each
// thread is kept either way.
void captureFFmpegLog(bool verbose);

// Forgets the calling thread's last error; call it before a library call.
void clearLastFFmpegError();

// The calling thread's last FFmpeg error since it was cleared, without the
// context prefix and the line end; empty when there was none.
std::string lastFFmpegError();

// While one lives, what FFmpeg says in the calling thread is neither shown
// nor kept: the tool's own looks at a file are not the user's business.
class QuietFFmpeg {
  public:
    QuietFFmpeg();
    ~QuietFFmpeg();
    QuietFFmpeg(const QuietFFmpeg&) = delete;
    QuietFFmpeg& operator=(const QuietFFmpeg&) = delete;
};

}  // namespace chapters_tool
