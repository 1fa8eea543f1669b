// SPDX-License-Identifier: MIT
// Drives the chapter writers directly, so that a test sees what the tool
// hides behind its fallbacks: an edit undone leaves the file as it was.
// usage: set_driver inplace|copy|zeroed|short FILE LIST [OUT]
// An MP4 file goes to its writer; an MP3, FLAC or Ogg file in place to its
// own. `zeroed` turns an edit's writes into zeros, and `short` gives every
// ID3 CHAP an end 1 ms early: edits that must be undone.
// Prints the outcome and its detail; exits with the outcome's number.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "lists/formats.h"
#include "containers/mp4/set.h"
#include "containers/flac/set.h"
#include "containers/id3/set.h"
#include "containers/ogg/set.h"
#include "containers/vorbis_comments.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: set_driver inplace|copy|zeroed|short FILE LIST [OUT]\n");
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
    const std::string file = argv[2];
    const std::string extension = file.substr(file.find_last_of('.') + 1);
    inplace::EditHooks alter;
    if (mode == "zeroed")
        alter.alterPlan = [](inplace::EditPlan& plan) {
            for (inplace::ByteWrite& write : plan.writes) std::fill(write.bytes.begin(), write.bytes.end(), 0);
        };
    if (mode == "short")
        alter.alterPlan = [](inplace::EditPlan& plan) {
            // A CHAP: its header (10 bytes), its element ID and NUL, the start, then the end.
            static const std::string chap = "CHAP";
            for (inplace::ByteWrite& write : plan.writes) {
                auto& bytes = write.bytes;
                for (auto at = std::search(bytes.begin(), bytes.end(), chap.begin(), chap.end()); at != bytes.end();
                     at = std::search(at + 1, bytes.end(), chap.begin(), chap.end())) {
                    if (bytes.end() - at < 10) break;
                    const auto nul = std::find(at + 10, bytes.end(), 0);
                    if (bytes.end() - nul < 9) continue;
                    const auto end = nul + 5;
                    std::uint32_t value = 0;
                    for (int k = 0; k < 4; ++k) value = value << 8 | end[k];
                    --value;
                    for (int k = 0; k < 4; ++k) end[k] = static_cast<std::uint8_t>(value >> (24 - 8 * k));
                }
            }
        };
    const std::int64_t duration = chapters_set::mediaDuration(file).value_or(0);
    const chapters_set::EditResult result =
        extension == "mp3"                         ? chapters_set::setMp3InPlace(file, chapters, duration, alter)
        : extension == "flac"                      ? chapters_set::setFlacInPlace(file, chapters, alter)
        : extension == "ogg" || extension == "opus" ? chapters_set::setOggInPlace(file, chapters, alter)
        : mode == "copy" && argc > 4               ? chapters_set::writeMp4Copy(file, argv[4], chapters)
                                                   : chapters_set::setMp4InPlace(file, chapters, alter);
    std::printf("%d %s\n", static_cast<int>(result.outcome), result.detail.c_str());
    return static_cast<int>(result.outcome);
}
