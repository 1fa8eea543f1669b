// SPDX-License-Identifier: MIT
// FFmpeg's metadata text (";FFMETADATA1"), as `ffmpeg -i FILE.ffmeta` reads it.
#include "lists/list_text.h"

#include <cmath>
#include <utility>

#include "cli/terminal_text.h"

namespace chapters_tool {

namespace {

// One logical line of FFmpeg's metadata text: a backslash escapes the next
// byte, a line end too, so a value may run over several lines.
struct MetadataLine {
    int number;
    std::string raw;  // escapes kept
};

std::vector<MetadataLine> metadataLines(std::string_view text) {
    std::vector<MetadataLine> lines;
    int number = 1;
    std::string current;
    int startedAt = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            current += c;
            current += text[++i];
            if (text[i] == '\n') ++number;
            continue;
        }
        if (c == '\n') {
            if (!current.empty() && current.back() == '\r') current.pop_back();
            lines.push_back({startedAt, std::move(current)});
            current.clear();
            startedAt = ++number;
            continue;
        }
        current += c;
    }
    if (!current.empty()) lines.push_back({startedAt, std::move(current)});
    return lines;
}

// key=value with the escapes undone; false when no unescaped '=' stands in it.
bool splitEntry(const std::string& raw, std::string& key, std::string& value) {
    std::string* target = &key;
    bool split = false;
    key.clear();
    value.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            *target += raw[++i];
        } else if (raw[i] == '=' && !split) {
            split = true;
            target = &value;
        } else {
            *target += raw[i];
        }
    }
    return split;
}

// A [CHAPTER] section's entries as read, each with its line.
struct FfmetadataEntry {
    std::string value;
    int line;
};

struct FfmetadataChapter {
    int line = 0;
    std::optional<FfmetadataEntry> timebase, start, end, title;
};

// TIMEBASE=N/D, both above zero: a zero would put every chapter at 0 s, or
// nowhere.
std::pair<std::int64_t, std::int64_t> timeBaseOf(const FfmetadataEntry& entry) {
    const std::string_view text = entry.value;
    const std::size_t slash = text.find('/');
    auto part = [](std::string_view digits) { return signedStart(digits, [](std::string_view t) { return digitsValue(t, 10); }); };
    const auto num = slash == std::string_view::npos ? std::nullopt : part(text.substr(0, slash));
    const auto den = slash == std::string_view::npos ? std::nullopt : part(text.substr(slash + 1));
    if (!num || !den || *num > INT32_MAX || *den > INT32_MAX)
        refuse(entry.line, "TIMEBASE=" + entry.value + " is not a time base N/D");
    if (*num <= 0 || *den <= 0) refuse(entry.line, "TIMEBASE=" + entry.value + " is not above zero, as a time base is");
    return {*num, *den};
}

// The chapter a [CHAPTER] section describes; refuses one without a START=
// or with values that are not numbers or lie too far, naming the value's line.
ListedChapter chapterOf(const FfmetadataChapter& pending) {
    if (!pending.start) refuse(pending.line, "the chapter has no START=");
    const FfmetadataEntry& given = *pending.start;
    const std::pair<std::int64_t, std::int64_t> base =
        pending.timebase ? timeBaseOf(*pending.timebase) : std::make_pair(std::int64_t(1), nanosPerSecond);  // FFmpeg's default
    const auto start = signedStart(given.value, [](std::string_view t) { return digitsValue(t, 18); });
    if (!start) refuse(given.line, "START=" + given.value + " is not a whole number");
    // Seconds = start * num / den, in nanoseconds without overflow.
    const long double seconds = static_cast<long double>(*start) * base.first / base.second;
    if (std::fabs(seconds) * nanosPerSecond >= static_cast<long double>(latestStart))
        refuse(given.line, "START=" + given.value + " lies too far");
    return {static_cast<std::int64_t>(std::llround(seconds * nanosPerSecond)),
            pending.title ? std::optional(pending.title->value) : std::nullopt, given.line};
}

// Where a chapter's entry goes; nothing for other metadata of the chapter.
std::optional<FfmetadataEntry>* entryOf(FfmetadataChapter& pending, const std::string& key) {
    return key == "TIMEBASE"              ? &pending.timebase
           : key == "START"               ? &pending.start
           : key == "END"                 ? &pending.end
           : lowered(key) == "title"      ? &pending.title
                                          : nullptr;
}

std::string ffmetadataValue(const std::string& text) {
    std::string out;
    for (const char c : validUtf8(text)) {
        if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n' || c == '\r') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::vector<ListedChapter> readFfmetadata(std::string_view text) {
    const std::vector<MetadataLine> lines = metadataLines(text);
    if (lines.empty() || lines.front().raw.rfind(";FFMETADATA", 0) != 0)
        refuse(1, "an FFmpeg metadata text starts with \";FFMETADATA1\"");
    std::vector<ListedChapter> chapters;
    enum class Section { global, chapter, stream } section = Section::global;
    FfmetadataChapter pending;  // the chapter being read, while in a [CHAPTER] section
    auto finish = [&] {
        if (section == Section::chapter) chapters.push_back(chapterOf(pending));
    };
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const MetadataLine& line = lines[i];
        if (line.raw.rfind(";FFMETADATA", 0) == 0)
            refuse(line.number, "the list holds the chapters of several files; keep one file's");
        if (line.raw.empty() || line.raw[0] == ';' || line.raw[0] == '#') continue;
        if (line.raw == "[CHAPTER]") {
            finish();
            section = Section::chapter;
            pending = FfmetadataChapter{};
            pending.line = line.number;
            continue;
        }
        if (line.raw == "[STREAM]") {
            finish();
            section = Section::stream;
            continue;
        }
        if (line.raw.front() == '[') refuse(line.number, "unknown section " + line.raw);
        std::string key, value;
        if (!splitEntry(line.raw, key, value)) refuse(line.number, "not a key=value line");
        if (section != Section::chapter) continue;  // the file's or a stream's metadata
        std::optional<FfmetadataEntry>* slot = entryOf(pending, key);
        if (slot == nullptr) continue;  // other metadata of the chapter
        if (*slot) refuse(line.number, key + " is given twice in this chapter");
        *slot = FfmetadataEntry{value, line.number};
    }
    finish();
    return chapters;
}

std::string ffmetadataOf(const std::vector<ListedFile>& files) {
    std::string out;
    for (const ListedFile& file : files) {
        // One document per file; with several, a comment names each.
        out += ";FFMETADATA1\n";
        if (files.size() > 1) out += "; " + terminalSafe(file.name) + "\n";
        const std::vector<long long> ends = endMillisOf(file);
        for (std::size_t i = 0; i < file.chapters.size(); ++i) {
            const Chapter& chapter = file.chapters[i];
            out += "\n[CHAPTER]\nTIMEBASE=1/1000\n";
            out += "START=" + std::to_string(millisOf(chapter)) + "\n";
            out += "END=" + std::to_string(ends[i]) + "\n";
            if (chapter.title) out += "title=" + ffmetadataValue(*chapter.title) + "\n";
        }
    }
    return out;
}

}  // namespace chapters_tool
