// SPDX-License-Identifier: MIT
// The OGM chapters mkvmerge reads: CHAPTER01=00:00:00.000, CHAPTER01NAME=.
#include "lists/list_text.h"

#include <algorithm>
#include <map>
#include <set>

#include "lists/clock.h"

namespace chapters_tool {

// Reads and writes lists in which a chapter has a time line and a name line, tied together by the
// digits in their keys. The reader keeps chapters in the order of their time lines and maps each
// number to a position, so a name may come any distance after its time, but not before it. Numbers
// are compared as text, which makes "1" and "01" different chapters. A chapter with no name line
// is kept without a title.
std::vector<ListedChapter> readOgm(std::string_view text) {
    std::vector<ListedChapter> chapters;
    std::map<std::string, std::size_t> byNumber;  // "01" -> chapter
    std::set<std::string> named;
    for (const Line& line : linesOf(text)) {
        if (trimmed(line.text).empty()) continue;
        const std::size_t equals = line.text.find('=');
        const std::string key = lowered(line.text.substr(0, std::min(equals, line.text.size())));
        if (equals == std::string_view::npos || key.rfind("chapter", 0) != 0)
            refuse(line.number, "not a CHAPTERnn= or CHAPTERnnNAME= line");
        std::string number = key.substr(7);
        // "01name" is cut to "01". A bare "name" is too short to count as a name line and is
        // refused below for having no digits.
        const bool isName = number.size() > 4 && number.substr(number.size() - 4) == "name";
        if (isName) number.resize(number.size() - 4);
        if (!digitsValue(number, 6)) refuse(line.number, "not a CHAPTERnn= or CHAPTERnnNAME= line");
        const std::string_view value = line.text.substr(equals + 1);
        if (isName) {
            const auto found = byNumber.find(number);
            if (found == byNumber.end()) refuse(line.number, "a NAME line before its chapter's time line");
            if (!named.insert(number).second) refuse(line.number, "chapter " + number + " is named twice");
            chapters[found->second].title = std::string(value);
            continue;
        }
        if (byNumber.count(number)) refuse(line.number, "chapter " + number + " is given twice");
        const auto start = clockValue(trimmed(value));
        if (!start) refuseClock(line.number, trimmed(value), "\"" + std::string(value) + "\" is not a time HH:MM:SS.mmm");
        // Taken before the push, so the size is the index the new chapter is about to get.
        byNumber[number] = chapters.size();
        chapters.push_back({*start, std::nullopt, line.number});
    }
    return chapters;
}

std::string ogmOf(const ListedFile& file) {
    // Two digits, more when there are more than 99 chapters.
    const int digits = std::max<int>(2, static_cast<int>(std::to_string(file.chapters.size()).size()));
    std::string out;
    for (std::size_t i = 0; i < file.chapters.size(); ++i) {
        std::string number = std::to_string(i + 1);
        // With 120 chapters the width is 3, so chapter 7 becomes CHAPTER007. No number is wider
        // than the count, so the padding can't go negative.
        number = "CHAPTER" + std::string(digits - std::min<int>(digits, number.size()), '0') + number;
        out += number + "=" + millisClock(millisOf(file.chapters[i])) + "\n";
        // Written even without a title, so such a chapter reads back with an empty title instead
        // of none.
        out += number + "NAME=" + oneLine(titleOf(file.chapters[i])) + "\n";
    }
    return out;
}

bool startsOgm(std::string_view firstLine) {
    const std::string lower = lowered(firstLine);
    return lower.rfind("chapter", 0) == 0 && lower.size() > 7 && isDigit(lower[7]);
}

}  // namespace chapters_tool
