// SPDX-License-Identifier: MIT
// libFuzzer target: the whole road of a host on whatever bytes it is given.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chapters.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::string workDir;

std::string inWork(const char* name) { return workDir + "/" + name; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The harness is the host here: it may quiet FFmpeg, the library never does.
    av_log_set_level(AV_LOG_QUIET);
    char pattern[] = "/tmp/chapters-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    workDir = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = inWork("input");
    FILE* file = std::fopen(input.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    ChapterContext* handle = OpenMP4File(input.c_str());
    if (handle == nullptr) return 0;
    const int count = ReadChaptersCount(handle);
    for (int i = -1; i <= count && i <= INT16_MAX; ++i) {
        ReadChaptersTime(handle, static_cast<int16_t>(i));
        if (const char* title = ReadChaptersName(handle, static_cast<int16_t>(i))) {
            volatile std::size_t length = std::char_traits<char>::length(title);
            (void)length;
        }
    }
    ClearChapters(handle, inWork("out.mkv").c_str());
    ClearChapters(handle, inWork("out.mp4").c_str());
    CloseMP4File(handle);
    return 0;
}
