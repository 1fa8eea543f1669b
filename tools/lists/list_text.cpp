// SPDX-License-Identifier: MIT
#include "lists/list_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <utility>

#include "lists/clock.h"
#include "cli/terminal_text.h"

namespace chapters_tool {

// Supplies the format readers with lines, fields and numbers cut from a list's text, and the
// writers with millisecond times and cleaned titles. The splitting functions return views into the
// caller's text, so that text must outlive their results. Parsing helpers report a malformed
// number as an empty optional, leaving the reader to throw a Refusal with the line to blame, where
// 0 stands for the whole list. Starts and ends are rounded by the same helper, so a chapter's end
// equals the next start as written.
void refuse(int line, std::string reason) { throw Refusal{line, std::move(reason)}; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (isBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string_view firstWord(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && !isBlank(text[end])) ++end;
    return text.substr(0, end);
}

std::vector<Line> linesOf(std::string_view text) {
    std::vector<Line> lines;
    int number = 1;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back({number++, line});
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Empty fields are kept, so empty text still gives one empty field.
std::vector<std::string_view> fieldsOf(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    for (std::size_t at; (at = text.find(separator)) != std::string_view::npos;) {
        fields.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    fields.push_back(text);
    return fields;
}

int lineAt(std::string_view text, std::size_t offset) {
    // An offset past the end counts as the end, which keeps the iterator below inside the text.
    offset = std::min(offset, text.size());
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

std::optional<std::int64_t> digitsValue(std::string_view text, std::size_t most) {
    // The length cap is what keeps the sum below from overflowing; 18 digits always fit in 64
    // bits, 19 may not.
    if (text.empty() || text.size() > most) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<std::int64_t> signedStart(std::string_view text,
                                        std::optional<std::int64_t> (*unsignedValue)(std::string_view)) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const auto value = unsignedValue(text);
    if (!value) return std::nullopt;
    return negative ? -*value : *value;
}

std::string formatted(const char* format, long long a, long long b, long long c, long long d) {
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

long long millisOf(const Chapter& chapter) { return roundedUnits(chapter.start, 1000); }

std::vector<long long> endMillisOf(const ListedFile& file) {
    const std::vector<Chapter>& chapters = file.chapters;
    std::vector<std::size_t> order(chapters.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions, not chapters, so the ends can go back in stored order. Starts of 5000, 0
    // and 2000 give the order 1, 2, 0 and the ends: file's end, 2000, 5000. Equal starts keep
    // their stored order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return millisOf(chapters[a]) < millisOf(chapters[b]);
    });
    std::vector<long long> ends(chapters.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const long long start = millisOf(chapters[order[k]]);
        long long end = start;
        if (k + 1 < order.size()) {
            end = millisOf(chapters[order[k + 1]]);
        } else if (file.duration && std::isfinite(*file.duration) && std::fabs(*file.duration) < longestStart) {
            end = roundedUnits(*file.duration, 1000);
        }
        // A duration shorter than the last start would otherwise put the end before the start.
        ends[order[k]] = std::max(start, end);
    }
    return ends;
}

std::string titleOf(const Chapter& chapter) {
    return chapter.title ? validUtf8(*chapter.title) : std::string();
}

std::string oneLine(std::string text) {
    for (char& c : text) {
        // A "\r\n" becomes two spaces, so the length stays the same.
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace chapters_tool
