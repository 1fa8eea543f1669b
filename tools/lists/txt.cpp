// SPDX-License-Identifier: MIT
// The plain list audiobook tools read and write: "HH:MM:SS.mmm Title", one chapter a line.
#include "lists/list_text.h"

#include <utility>

#include "lists/clock.h"

namespace chapters_tool {

namespace {

// The clock at the start of a line and the rest after its blanks.
std::optional<std::pair<std::int64_t, std::string_view>> clockLine(std::string_view text) {
    const std::string_view word = firstWord(text);
    const auto start = clockValue(word);
    if (!start) return std::nullopt;
    std::string_view rest = text.substr(word.size());
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    return std::make_pair(*start, rest);
}

}  // namespace

std::vector<ListedChapter> readTxt(std::string_view text) {
    std::vector<ListedChapter> chapters;
    for (const Line& line : linesOf(text)) {
        if (trimmed(line.text).empty()) continue;
        const auto parsed = clockLine(line.text);
        if (!parsed) refuseClock(line.number, firstWord(line.text), "not a line \"HH:MM:SS.mmm Title\"");
        // A time alone is an untitled chapter, as the txt writer gives one.
        std::optional<std::string> title;
        if (!parsed->second.empty()) title = std::string(parsed->second);
        chapters.push_back({parsed->first, std::move(title), line.number});
    }
    return chapters;
}

std::string txtOf(const ListedFile& file) {
    std::string out;
    for (const Chapter& chapter : file.chapters) {
        const std::string title = oneLine(titleOf(chapter));
        out += millisClock(millisOf(chapter)) + (title.empty() ? "" : " " + title) + "\n";
    }
    return out;
}

bool startsTxt(std::string_view firstLine) { return clockLine(firstLine).has_value(); }

bool txtLineWithFraction(std::string_view line) {
    return firstWord(line).find('.') != std::string_view::npos && clockLine(line);
}

}  // namespace chapters_tool
