// SPDX-License-Identifier: MIT
// The chapter lists: the formats `chapters list` writes (its own table and
// JSON, and the chapter formats of other programs) and those `chapters set`
// reads (all of them but the table, a plain "HH:MM:SS.mmm Title" text, and a
// YouTube video's description, "0:00 - Intro"). Each format's reader and
// writer stand in one file of this folder; this is the registry of them.
//
// A list comes from anyone, so a reader accepts only what the format allows
// and refuses the rest with the line and the reason; nothing is written from a
// list that breaks a rule. A writer needs only a chapter's start and title;
// where a format wants an end, a chapter ends where the next one in time
// starts, and the last one at the file's end (at its own start when the length
// is unknown).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chapters_tool {

enum class ListFormat { ffmetadata, ogm, matroska, cue, podcast, psc, csv, json, txt, audacity, youtube, table };

// ---- reading: what `set` takes ----------------------------------------------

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

// The formats a list is read in, by name, in the order --help shows them.
const std::vector<std::pair<ListFormat, const char*>>& listFormats();
std::optional<ListFormat> listFormatNamed(std::string_view name);
const char* nameOf(ListFormat format);

// The format a list's content shows, or none.
std::optional<ListFormat> recognise(std::string_view text);

// Reads `text` in `format`, or in the format its content shows when none is named.
ListReading readList(std::string_view text, std::optional<ListFormat> format);

// "HH:MM:SS.mmm", as the refusals and the tool's messages show a start.
std::string clockText(std::int64_t nanoseconds);

// ---- writing: what `list` prints ----------------------------------------------

// A chapter as the library gives it. Its start stays the library's double
// (not nanoseconds): the table and JSON show it as it is, a zero time-base
// denominator makes it no number at all, and each clock rounds from it once.
struct Chapter {
    int index;
    double start;  // seconds, as the library gives it
    std::optional<std::string> title;  // none: the chapter has no title
};

struct ListedFile {
    std::string name;  // as the user spelled it
    std::vector<Chapter> chapters;
    std::optional<double> duration;  // seconds, where the file gives its length
};

struct FormatInfo {
    ListFormat format;
    const char* name;
    bool severalFiles;  // the format can name each file in one document
    const char* description;
    bool wantsEnds;  // the format writes where each chapter ends
};

// The formats `list` writes, in the order --help shows them.
const std::vector<FormatInfo>& formats();
std::optional<ListFormat> formatNamed(std::string_view name);
const FormatInfo& infoOf(ListFormat format);

// Why `file` cannot be written in `format` (a start no clock of the format can
// hold), or none.
std::optional<std::string> unwritable(ListFormat format, const ListedFile& file);

// What `format` writes of `file` differently from what it holds (characters
// XML forbids, written as U+FFFD), for one warning line; or none.
std::optional<std::string> changedInWriting(ListFormat format, const ListedFile& file);

// The whole output for `files`, all of them writable in `format`.
std::string render(ListFormat format, const std::vector<ListedFile>& files);

}  // namespace chapters_tool
