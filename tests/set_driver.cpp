// SPDX-License-Identifier: MIT
// Drives the MP4 chapter writer directly, so that a test sees what the tool
// hides behind its fallbacks: an edit undone leaves the file as it was.
// usage: set_driver inplace|copy FILE LIST [OUT]
// Prints the outcome and its detail; exits with the outcome's number.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "chapter_lists.h"
#include "set_mp4.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: set_driver inplace|copy FILE LIST [OUT]\n");
        return 64;
    }
    const std::string mode = argv[1];
    std::ifstream input(argv[3], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    const chapters_tool::ListReading reading = chapters_tool::readList(text, std::nullopt);
    if (!reading.list) {
        std::fprintf(stderr, "%s\n", reading.refusal.c_str());
        return 65;
    }
    std::vector<chapters_set::NewChapter> chapters;
    for (const auto& chapter : reading.list->chapters) chapters.push_back({chapter.start, chapter.title.value_or("")});
    const chapters_set::SetResult result =
        mode == "copy" && argc > 4 ? chapters_set::writeMp4Copy(argv[2], argv[4], chapters)
                                   : chapters_set::setMp4InPlace(argv[2], chapters);
    std::printf("%d %s\n", static_cast<int>(result.outcome), result.detail.c_str());
    return static_cast<int>(result.outcome);
}
