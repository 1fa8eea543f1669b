// SPDX-License-Identifier: MIT
#include "ffmpeg_log.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

namespace chapters_tool {

namespace {

// One per thread: the files of a batch are copied in parallel, and each
// library call logs in the thread that made it.
thread_local std::string pendingLine;
thread_local std::string lastError;

void keepErrors(void* context, int level, const char* format, va_list arguments) {
    // FFmpeg's own printer, which keeps to the level set below.
    va_list copy;
    va_copy(copy, arguments);
    av_log_default_callback(context, level, format, copy);
    va_end(copy);
    if (level > AV_LOG_ERROR) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    // A message may come in pieces; it is complete at its line end.
    pendingLine += text;
    if (pendingLine.empty() || pendingLine.back() != '\n') return;
    while (!pendingLine.empty() && (pendingLine.back() == '\n' || pendingLine.back() == '\r')) {
        pendingLine.pop_back();
    }
    if (!pendingLine.empty()) lastError = pendingLine;
    pendingLine.clear();
}

}  // namespace

void captureFFmpegLog(bool verbose) {
    // Quiet by default: the tool prints one line per failure itself.
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);
    av_log_set_callback(keepErrors);
}

void clearLastFFmpegError() {
    pendingLine.clear();
    lastError.clear();
}

std::string lastFFmpegError() {
    return lastError.empty() ? pendingLine : lastError;
}

}  // namespace chapters_tool
