// SPDX-License-Identifier: MIT
// A YouTube video's description: "0:00 - Intro" lines, read only.
#include "lists/list_text.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "lists/clock.h"

namespace chapters_tool {

namespace {

// What a description's chapter line may put between the time and the title:
// a hyphen, an en or em dash, a colon or a bar.
constexpr std::string_view titleSeparators[] = {"-", "\xE2\x80\x93", "\xE2\x80\x94", ":", "|"};

// "[H:]M:SS Title", the time and the title, a separator between them dropped.
// The time has no fraction: YouTube links whole seconds.
struct DescriptionLine {
    std::string_view time;  // as written, also when it is no time
    std::optional<std::int64_t> start;
    std::string_view title;
};

std::optional<DescriptionLine> descriptionLine(std::string_view text) {
    text = trimmed(text);
    // The time: digits, then one or two more groups after a colon.
    std::size_t end = 0;
    for (int groups = 0; groups < 3; ++groups) {
        if (groups > 0 && !(end + 1 < text.size() && text[end] == ':' && isDigit(text[end + 1]))) break;
        if (groups > 0) ++end;
        if (end >= text.size() || !isDigit(text[end])) return std::nullopt;
        while (end < text.size() && isDigit(text[end])) ++end;
    }
    if (end + 1 < text.size() && text[end] == ':' && isDigit(text[end + 1])) return std::nullopt;  // a fourth group
    const std::string_view time = text.substr(0, end);
    std::string_view rest = text.substr(end);
    if (time.find(':') == std::string_view::npos) return std::nullopt;
    const bool separated = std::any_of(std::begin(titleSeparators), std::end(titleSeparators),
                                       [&](std::string_view s) { return rest.rfind(s, 0) == 0; });
    if (!rest.empty() && !isBlank(rest.front()) && !separated) return std::nullopt;
    rest = trimmed(rest);
    for (const std::string_view separator : titleSeparators) {
        if (rest.rfind(separator, 0) == 0) {
            rest = trimmed(rest.substr(separator.size()));
            break;
        }
    }
    return DescriptionLine{time, clockValue(time), rest};
}

// "Chapters:", "Timestamps", ...: a line that heads the chapter lines.
bool headingLine(std::string_view text) {
    std::string heading = lowered(trimmed(text));
    if (!heading.empty() && heading.back() == ':') heading.pop_back();
    static const std::set<std::string> headings = {"chapters", "chapter list", "timestamps", "time stamps",
                                                   "timecodes", "contents", "table of contents", "tracklist",
                                                   "track list"};
    return headings.count(std::string(trimmed(heading))) > 0;
}

}  // namespace

std::vector<ListedChapter> readYoutube(std::string_view text) {
    std::vector<ListedChapter> chapters;
    for (const Line& line : linesOf(text)) {
        if (trimmed(line.text).empty() || headingLine(line.text)) continue;
        const auto parsed = descriptionLine(line.text);
        if (!parsed) refuse(line.number, "not a chapter line \"0:00 Title\" or a heading such as \"Chapters:\"");
        if (!parsed->start) refuseClock(line.number, parsed->time, "\"" + std::string(parsed->time) + "\" is not a time M:SS or H:MM:SS");
        chapters.push_back({*parsed->start, std::string(parsed->title), line.number});
    }
    return chapters;
}

// A description's times have no fraction, the times txt writes always one:
// a list with one such time is txt. A txt list of whole seconds reads the
// same either way, but for a separator before its titles.
bool readsAsYoutube(std::string_view text, std::string_view firstLine) {
    const auto line = descriptionLine(firstLine);
    if (!headingLine(firstLine) && !(line && line->start)) return false;
    const std::vector<Line> lines = linesOf(text);
    return std::none_of(lines.begin(), lines.end(), [](const Line& l) { return txtLineWithFraction(l.text); });
}

}  // namespace chapters_tool
