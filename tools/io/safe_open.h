// SPDX-License-Identifier: MIT
// The one way the tool opens a file with libavformat: as the library opens
// its inputs, so that a file from anyone makes FFmpeg read nothing but itself.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace chapters_tool {

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

// Opens the local file `path`, named as it stands, with the library's
// whitelists: the media demuxers only (none that follows a playlist or a
// script such as ffconcat to other files) and the file protocol alone.
// `prepared`, when given, is a context the caller made (one reading through
// its own I/O) and this call takes over; `options` are more of
// libavformat's. None on failure, with FFmpeg's error in `status`.
Input openSafely(const std::string& path, const std::vector<std::pair<const char*, const char*>>& options = {},
                 AVFormatContext* prepared = nullptr, int* status = nullptr);

}  // namespace chapters_tool
