// SPDX-License-Identifier: MIT
// libFuzzer target for the in-place editors: each input is written to a
// temporary file under an MP4, a Matroska, an MP3, a FLAC and an Ogg name,
// stripped in place, then written again and given new chapters by set's
// writer of that kind, where it lies and as a copy.
// Whatever the strip's outcome, the file keeps its size; unless it was
// edited, every byte is as it was; when it was, only the ranges the editor
// planned changed. A set that does not edit leaves every byte as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "containers/kinds.h"
#include "containers/set_writers.h"
#include "edit/strip.h"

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

// Two chapters with titles, the second a second in.
const std::vector<chapters_set::NewChapter> newChapters = {{0, "One"}, {1000000000, "Two"}};

void checkSet(const std::uint8_t* data, std::size_t size, const std::string& path) {
    writeFile(path, data, size);
    const inplace::EditResult result = chapters_set::setInPlace(path, newChapters, 2000000000);
    if (result.outcome == inplace::EditResult::Failed) std::abort();  // no write fails here
    if (result.outcome != inplace::EditResult::Edited) {
        const std::vector<std::uint8_t> after = readFile(path);
        if (after.size() != size || !std::equal(after.begin(), after.end(), data)) std::abort();  // left as it was
    }
    writeFile(path, data, size);
    const std::string copy = path + ".copy" + path.substr(path.rfind('.'));
    chapters_set::sameKindCopy(path, copy, newChapters, 2000000000);
    ::unlink(copy.c_str());
}

void check(const std::uint8_t* data, std::size_t size, const char* name) {
    const std::string path = workDir + "/" + name;
    const Planner planner = file_kinds::roomOf(path)->stripPlan;
    writeFile(path, data, size);
    const inplace::PlanResult planned = planOf(path, planner);
    if (planned.plan && !inplace::writesAreSound(planned.plan->writes, size)) std::abort();

    const inplace::EditResult result = inplace::stripChaptersInPlace(path);
    const std::vector<std::uint8_t> after = readFile(path);
    if (after.size() != size) std::abort();
    if (result.outcome != inplace::EditResult::Edited) {
        if (!std::equal(after.begin(), after.end(), data)) std::abort();  // left as it was
    } else {
        if (!planned.plan) std::abort();  // edited without a plan
        std::vector<bool> plannedBytes(size, false);
        for (const inplace::ByteWrite& write : planned.plan->writes)
            for (std::size_t i = 0; i < write.bytes.size(); ++i) plannedBytes[write.offset + i] = true;
        for (std::size_t i = 0; i < size; ++i)
            if (after[i] != data[i] && !plannedBytes[i]) std::abort();  // a byte outside the plan
    }
    checkSet(data, size, path);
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
    for (const char* name : {"input.mp4", "input.mkv", "input.mp3", "input.flac", "input.ogg"}) check(data, size, name);
    return 0;
}
