// SPDX-License-Identifier: MIT
#include "cli/ffmpeg_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

#include "commands/progress.h"
#include "cli/terminal_text.h"

namespace chapters_tool {

namespace {

std::atomic<bool> showMessages{false};

// One per thread: the files of a batch are copied in parallel, and each
// library call logs in the thread that made it.
thread_local std::string pendingLine;
thread_local int pendingLevel = AV_LOG_QUIET;
thread_local std::string pendingSource;
thread_local std::string lastError;
thread_local int quietDepth = 0;

// "[mp4]", from the context FFmpeg names, or nothing.
std::string sourceOf(void* context) {
    if (context == nullptr) return "";
    const AVClass* type = *static_cast<AVClass**>(context);
    if (type == nullptr || type->item_name == nullptr) return "";
    const char* name = type->item_name(context);
    return name ? std::string("[") + name + "] " : "";
}

void finishLine() {
    while (!pendingLine.empty() && (pendingLine.back() == '\n' || pendingLine.back() == '\r')) {
        pendingLine.pop_back();
    }
    if (!pendingLine.empty()) {
        if (pendingLevel <= AV_LOG_ERROR) lastError = pendingLine;
        if (showMessages && pendingLevel <= AV_LOG_INFO) {
            const std::string* file = CurrentFile::name();
            reportLine("chapters: " + (file ? terminalSafe(*file) + ": " : std::string()) + "FFmpeg: " +
                       terminalSafe(pendingSource + pendingLine));
        }
    }
    pendingLine.clear();
    pendingSource.clear();
    pendingLevel = AV_LOG_QUIET;
}

void keepErrors(void* context, int level, const char* format, va_list arguments) {
    if (quietDepth > 0 || level > AV_LOG_INFO) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    // A message may come in pieces; it is complete at its line end, and
    // shown at the gravest level of its pieces.
    if (pendingLine.empty()) pendingSource = sourceOf(context);
    pendingLine += text;
    if (level < pendingLevel || pendingLevel == AV_LOG_QUIET) pendingLevel = level;
    if (!pendingLine.empty() && pendingLine.back() == '\n') finishLine();
}

}  // namespace

void captureFFmpegLog(bool verbose) {
    showMessages = verbose;
    av_log_set_callback(keepErrors);
}

void clearLastFFmpegError() {
    pendingLine.clear();
    pendingSource.clear();
    pendingLevel = AV_LOG_QUIET;
    lastError.clear();
}

std::string lastFFmpegError() {
    if (!lastError.empty()) return lastError;
    return pendingLevel <= AV_LOG_ERROR ? pendingLine : std::string();
}

QuietFFmpeg::QuietFFmpeg() { ++quietDepth; }
QuietFFmpeg::~QuietFFmpeg() { --quietDepth; }

}  // namespace chapters_tool
