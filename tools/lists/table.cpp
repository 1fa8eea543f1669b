// SPDX-License-Identifier: MIT
// The table `chapters list` shows by default: index, seconds, H:MM:SS.mmm and title.
#include "lists/list_text.h"

#include <cmath>
#include <cstdio>

#include "lists/clock.h"
#include "cli/terminal_text.h"

namespace chapters_tool {

namespace {

// Builds one text block per file, a heading with the chapter count and then aligned rows, which
// the overload for several files joins in the order given.
std::string tableOf(const ListedFile& file) {
    const std::size_t count = file.chapters.size();
    std::string out = terminalSafe(file.name) + ": " + std::to_string(count) +
                      (count == 1 ? " chapter\n" : " chapters\n");
    // A file without chapters gets its heading alone, "name: 0 chapters", and no column names.
    if (count == 0) return out;
    char line[256];
    // These widths must match those of the row format below, or the columns drift apart.
    std::snprintf(line, sizeof line, "  %5s  %12s  %13s  %s\n", "index", "seconds", "start",
                  "title");
    out += line;
    for (const Chapter& chapter : file.chapters) {
        const std::string title = !chapter.title          ? "(no title)"
                                  : chapter.title->empty() ? "\"\""
                                                           : terminalSafe(*chapter.title);
        // "-" where no clock can show the start.
        const bool shown = std::isfinite(chapter.start) && std::fabs(chapter.start) < 1e15;
        // The milliseconds are computed only for a start that passed the test: 1e15 seconds is
        // 1e18 milliseconds, which still fits a signed 64-bit integer.
        const std::string clock = shown ? millisClock(millisOf(chapter), false) : "-";
        std::snprintf(line, sizeof line, "  %5d  %12.3f  %13s  ", chapter.index, chapter.start,
                      clock.c_str());
        // The title is joined as a string because the fixed buffer would cut a long one.
        out += line + title + "\n";
    }
    return out;
}

}  // namespace

std::string tableOf(const std::vector<ListedFile>& files) {
    std::string out;
    for (const ListedFile& file : files) out += tableOf(file);
    return out;
}

}  // namespace chapters_tool
