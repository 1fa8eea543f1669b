// SPDX-License-Identifier: MIT
// libFuzzer target for the in-place editors: each input is written to a
// temporary file under an MP4, a Matroska, an MP3, a FLAC and an Ogg name
// and stripped in place.
// Whatever the outcome, the file keeps its size; unless it was edited, every
// byte is as it was; when it was, only the ranges the editor planned changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "edit/strip.h"
#include "containers/flac.h"
#include "containers/id3.h"
#include "containers/matroska/strip.h"
#include "containers/mp4/strip.h"
#include "containers/ogg.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::string workDir;

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) std::abort();
    for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(file);
    return bytes;
}

using Planner = inplace::PlanResult (*)(const inplace::FileReader&);

inplace::PlanResult planOf(const std::string& path, Planner planner) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    struct stat status;
    if (::fstat(fd, &status) != 0) std::abort();
    const inplace::FileReader file(fd, static_cast<std::uint64_t>(status.st_size));
    inplace::PlanResult planned = planner(file);
    ::close(fd);
    return planned;
}

void check(const std::uint8_t* data, std::size_t size, const char* name, Planner planner) {
    const std::string path = workDir + "/" + name;
    writeFile(path, data, size);
    const inplace::PlanResult planned = planOf(path, planner);
    if (planned.plan && !inplace::writesAreSound(planned.plan->writes, size)) std::abort();

    const inplace::EditResult result = inplace::stripChaptersInPlace(path);
    const std::vector<std::uint8_t> after = readFile(path);
    if (after.size() != size) std::abort();
    if (result.outcome != inplace::EditResult::Edited) {
        if (!std::equal(after.begin(), after.end(), data)) std::abort();  // left as it was
        return;
    }
    if (!planned.plan) std::abort();  // edited without a plan
    std::vector<bool> plannedBytes(size, false);
    for (const inplace::ByteWrite& write : planned.plan->writes)
        for (std::size_t i = 0; i < write.bytes.size(); ++i) plannedBytes[write.offset + i] = true;
    for (std::size_t i = 0; i < size; ++i)
        if (after[i] != data[i] && !plannedBytes[i]) std::abort();  // a byte outside the plan
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    char pattern[] = "/tmp/chapters-inplace-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    workDir = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(data, size, "input.mp4", inplace::planMp4);
    check(data, size, "input.mkv", inplace::planMatroska);
    check(data, size, "input.mp3", inplace::planId3);
    check(data, size, "input.flac", inplace::planFlac);
    check(data, size, "input.ogg", inplace::planOgg);
    return 0;
}
