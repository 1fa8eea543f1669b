// SPDX-License-Identifier: MIT
// FFmpeg's messages, as the tool shows them. The library never touches
// FFmpeg's logging; the tool, as the host, keeps the last error of each
// call so that a failure line can say why.
#pragma once

#include <string>

namespace chapters_tool {

// Installs the tool's log callback: every message goes to stderr when
// `verbose`, and the last error of each thread is kept either way.
void captureFFmpegLog(bool verbose);

// Forgets the calling thread's last error; call it before a library call.
void clearLastFFmpegError();

// The calling thread's last FFmpeg error since it was cleared, without the
// context prefix and the line end; empty when there was none.
std::string lastFFmpegError();

}  // namespace chapters_tool
