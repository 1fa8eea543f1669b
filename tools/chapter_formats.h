// SPDX-License-Identifier: MIT
// The formats `chapters list` writes: its own table and JSON, and the chapter
// formats of other programs. Each needs only a chapter's start and title; where
// a format wants an end, a chapter ends where the next one in time starts, and
// the last one at the file's end (at its own start when the length is unknown).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chapters_tool {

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

enum class Format { table, json, ffmetadata, ogm, matroska, cue, podcast, psc, csv, txt, audacity };

struct FormatInfo {
    Format format;
    const char* name;
    bool severalFiles;  // the format can name each file in one document
    const char* description;
    bool wantsEnds;  // the format writes where each chapter ends
};

const std::vector<FormatInfo>& formats();
std::optional<Format> formatNamed(std::string_view name);
const FormatInfo& infoOf(Format format);

// Why `file` cannot be written in `format` (a start no clock of the format can
// hold), or none.
std::optional<std::string> unwritable(Format format, const ListedFile& file);

// What `format` writes of `file` differently from what it holds (characters
// XML forbids, written as U+FFFD), for one warning line; or none.
std::optional<std::string> changedInWriting(Format format, const ListedFile& file);

// The whole output for `files`, all of them writable in `format`.
std::string render(Format format, const std::vector<ListedFile>& files);

// Whole milliseconds (or other units) in `seconds`, rounded to the nearest from
// the exact value of the double; an exact half to even.
long long roundedUnits(double seconds, int unitsPerSecond);

}  // namespace chapters_tool
