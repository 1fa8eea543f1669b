// SPDX-License-Identifier: MIT
// Audacity's label track: "start<TAB>end<TAB>label", the times in seconds.
#include "lists/list_text.h"

#include <algorithm>

#include "lists/clock.h"

namespace chapters_tool {

namespace {

// Seconds as Audacity writes them ("61.234000"); a comma as the decimal mark
// too, as some of its versions wrote in some languages.
std::optional<std::int64_t> labelSeconds(std::string_view text) {
    std::string decimal(trimmed(text));
    if (const std::size_t comma = decimal.find(','); comma != std::string::npos) decimal[comma] = '.';
    return decimalSeconds(decimal);
}

// Seconds with six decimals, as Audacity writes a label's times.
std::string labelSecondsOf(long long millis) { return secondsText(millis) + "000"; }

}  // namespace

// An Audacity label track: "start<TAB>end<TAB>label" a line, a point label's
// end equal to its start. A spectral label adds a line "\<TAB>low<TAB>high"
// of frequencies, which a chapter has no use for. Audacity also reads
// "start<TAB>label" as a point label, so that is read here too.
std::vector<ListedChapter> readAudacity(std::string_view text) {
    std::vector<ListedChapter> chapters;
    for (const Line& line : linesOf(text)) {
        if (trimmed(line.text).empty()) continue;
        const std::vector<std::string_view> fields = fieldsOf(line.text, '\t');
        if (fields[0] == "\\") {
            if (chapters.empty()) refuse(line.number, "a line of frequencies before any label");
            continue;
        }
        if (fields.size() > 3) refuse(line.number, "more than three tab-separated fields (start, end, label)");
        const auto start = labelSeconds(fields[0]);
        if (!start) refuse(line.number, "\"" + std::string(fields[0]) + "\" is not a start in seconds");
        std::optional<std::int64_t> end = fields.size() > 1 ? labelSeconds(fields[1]) : std::nullopt;
        if (fields.size() == 3 && !end) refuse(line.number, "\"" + std::string(fields[1]) + "\" is not an end in seconds");
        if (end && *end < *start)
            refuse(line.number, "the end " + clockText(*end) + " is before the start " + clockText(*start));
        const std::string_view title = fields.size() == 3 ? fields[2] : fields.size() == 2 && !end ? fields[1] : "";
        chapters.push_back({*start, std::string(title), line.number});
    }
    return chapters;
}

// A tab is the one character a label cannot hold.
std::string audacityOf(const ListedFile& file) {
    std::string out;
    const std::vector<long long> ends = endMillisOf(file);
    for (std::size_t i = 0; i < file.chapters.size(); ++i) {
        std::string label = oneLine(titleOf(file.chapters[i]));
        std::replace(label.begin(), label.end(), '\t', ' ');
        out += labelSecondsOf(millisOf(file.chapters[i])) + "\t" + labelSecondsOf(ends[i]) + "\t" + label + "\n";
    }
    return out;
}

// Whether a line reads as a label "start<TAB>end[<TAB>label]".
bool startsAudacity(std::string_view firstLine) {
    const std::vector<std::string_view> fields = fieldsOf(firstLine, '\t');
    return fields.size() >= 2 && labelSeconds(fields[0]) && labelSeconds(fields[1]);
}

}  // namespace chapters_tool
