// SPDX-License-Identifier: MIT
// The formats `chapters list` writes: its own table and JSON, and the chapter
// formats of other programs. Each needs only a chapter's start and title; where
// a format wants an end, a chapter ends where the next one starts, and the last
// one ends at its own start.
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
};

enum class Format { table, json, ffmetadata, ogm, cue, podcast, psc, csv };

struct FormatInfo {
    Format format;
    const char* name;
    bool severalFiles;  // the format can name each file in one document
    const char* description;
};

const std::vector<FormatInfo>& formats();
std::optional<Format> formatNamed(std::string_view name);
const FormatInfo& infoOf(Format format);

// Why `file` cannot be written in `format` (a start no clock of the format can
// hold, a title XML cannot carry), or none.
std::optional<std::string> unwritable(Format format, const ListedFile& file);

// The whole output for `files`, all of them writable in `format`.
std::string render(Format format, const std::vector<ListedFile>& files);

// Whole milliseconds (or other units) in `seconds`, rounded to the nearest from
// the exact value of the double; an exact half to even.
long long roundedUnits(double seconds, int unitsPerSecond);

}  // namespace chapters_tool
