// SPDX-License-Identifier: MIT
// The chapter lists `chapters set` reads: every format `chapters list` writes
// (but its table), a plain "HH:MM:SS.mmm Title" text, and a YouTube video's
// description ("0:00 - Intro"). A list comes from
// anyone, so a reader accepts only what the format allows and refuses the
// rest with the line and the reason; nothing is written from a list that
// breaks a rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chapters_tool {

enum class ListFormat { ffmetadata, ogm, matroska, cue, podcast, psc, csv, json, txt, audacity, youtube };

struct ListedChapter {
    std::int64_t start;                // nanoseconds
    std::optional<std::string> title;  // none: the list gives the chapter no title
    int line;                          // where its start stands in the list, from 1
};

struct ChapterList {
    ListFormat format;
    std::vector<ListedChapter> chapters;  // starts strictly increasing, none negative
};

// A list, or why it is refused: "line 4: the start 00:01:00.000 is not after the
// one before it". A reason is one line of valid UTF-8.
struct ListReading {
    std::optional<ChapterList> list;
    std::string refusal;
};

// The formats by name, in the order --help shows them.
const std::vector<std::pair<ListFormat, const char*>>& listFormats();
std::optional<ListFormat> listFormatNamed(std::string_view name);
const char* nameOf(ListFormat format);

// The format a list's content shows, or none.
std::optional<ListFormat> recognise(std::string_view text);

// Reads `text` in `format`, or in the format its content shows when none is named.
ListReading readList(std::string_view text, std::optional<ListFormat> format);

// The finest step of a format's times, in nanoseconds: 1 ms for the clocks,
// 1/75 s for a CUE sheet, 1 µs for Audacity's labels, 1 s for a YouTube
// description, 1 ns where any decimal or time base may stand.
std::int64_t precisionOf(ListFormat format);

// "HH:MM:SS.mmm", as the refusals and the tool's messages show a start.
std::string clockText(std::int64_t nanoseconds);

}  // namespace chapters_tool
