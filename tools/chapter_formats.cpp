// SPDX-License-Identifier: MIT
#include "chapter_formats.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "file_names.h"
#include "terminal_text.h"

namespace chapters_tool {

namespace {

// Far inside a 64-bit count of milliseconds, and of CUE frames.
constexpr double longestStart = 1e12;

using Json = nlohmann::ordered_json;

std::string dumped(const Json& document) {
    // Bytes that are not UTF-8 become U+FFFD, one per maximal subpart.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string formatted(const char* format, long long a, long long b, long long c, long long d) {
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

// H:MM:SS.mmm, or HH:MM:SS.mmm with `hours` "%02lld"; the hours take more
// digits when they need them.
std::string clockOf(long long millis, const std::string& hours = "%02lld") {
    const long long magnitude = millis < 0 ? -millis : millis;
    return std::string(millis < 0 ? "-" : "") +
           formatted((hours + ":%02lld:%02lld.%03lld").c_str(), magnitude / 3600000,
                     magnitude / 60000 % 60, magnitude / 1000 % 60, magnitude % 1000);
}

// Seconds with three decimals, exact to the millisecond.
std::string secondsOf(long long millis) {
    const long long magnitude = millis < 0 ? -millis : millis;
    return std::string(millis < 0 ? "-" : "") +
           formatted("%lld.%03lld", magnitude / 1000, magnitude % 1000, 0, 0);
}

long long millisOf(const Chapter& chapter) { return roundedUnits(chapter.start, 1000); }

// Where a chapter ends: at the next one's start, and the last at its own.
long long endMillisOf(const std::vector<Chapter>& chapters, std::size_t i) {
    const long long start = millisOf(chapters[i]);
    if (i + 1 >= chapters.size()) return start;
    return std::max(start, millisOf(chapters[i + 1]));
}

std::string titleOf(const Chapter& chapter) {
    return chapter.title ? validUtf8(*chapter.title) : std::string();
}

// One line of a line-based format: line ends would start a new entry.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// ---- the formats ------------------------------------------------------------

std::string tableOf(const ListedFile& file) {
    const std::size_t count = file.chapters.size();
    std::string out = terminalSafe(file.name) + ": " + std::to_string(count) +
                      (count == 1 ? " chapter\n" : " chapters\n");
    if (count == 0) return out;
    char line[256];
    std::snprintf(line, sizeof line, "  %5s  %12s  %13s  %s\n", "index", "seconds", "start",
                  "title");
    out += line;
    for (const Chapter& chapter : file.chapters) {
        const std::string title = !chapter.title          ? "(no title)"
                                  : chapter.title->empty() ? "\"\""
                                                           : terminalSafe(*chapter.title);
        // "-" where no clock can show the start.
        const bool shown = std::isfinite(chapter.start) && std::fabs(chapter.start) < 1e15;
        const std::string clock = shown ? clockOf(millisOf(chapter), "%lld") : "-";
        std::snprintf(line, sizeof line, "  %5d  %12.3f  %13s  ", chapter.index, chapter.start,
                      clock.c_str());
        out += line + title + "\n";
    }
    return out;
}

std::string jsonOf(const std::vector<ListedFile>& files) {
    Json document = Json::array();
    for (const ListedFile& file : files) {
        Json chapters = Json::array();
        for (const Chapter& chapter : file.chapters) {
            // A start no number can hold (a zero time-base denominator) is null.
            chapters.push_back({{"index", chapter.index},
                                {"start", std::isfinite(chapter.start) ? Json(chapter.start)
                                                                       : Json(nullptr)},
                                {"title", chapter.title ? Json(*chapter.title) : Json(nullptr)}});
        }
        document.push_back({{"file", file.name}, {"chapters", std::move(chapters)}});
    }
    return dumped(document);
}

std::string ffmetadataValue(const std::string& text) {
    std::string out;
    for (const char c : validUtf8(text)) {
        if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n' || c == '\r') out += '\\';
        out += c;
    }
    return out;
}

std::string ffmetadataOf(const std::vector<ListedFile>& files) {
    std::string out;
    for (const ListedFile& file : files) {
        // One document per file; with several, a comment names each.
        out += ";FFMETADATA1\n";
        if (files.size() > 1) out += "; " + terminalSafe(file.name) + "\n";
        for (std::size_t i = 0; i < file.chapters.size(); ++i) {
            const Chapter& chapter = file.chapters[i];
            out += "\n[CHAPTER]\nTIMEBASE=1/1000\n";
            out += "START=" + std::to_string(millisOf(chapter)) + "\n";
            out += "END=" + std::to_string(endMillisOf(file.chapters, i)) + "\n";
            if (chapter.title) out += "title=" + ffmetadataValue(*chapter.title) + "\n";
        }
    }
    return out;
}

std::string ogmOf(const ListedFile& file) {
    // Two digits, more when there are more than 99 chapters.
    const int digits = std::max<int>(2, static_cast<int>(std::to_string(file.chapters.size()).size()));
    std::string out;
    for (std::size_t i = 0; i < file.chapters.size(); ++i) {
        std::string number = std::to_string(i + 1);
        number = "CHAPTER" + std::string(digits - std::min<int>(digits, number.size()), '0') + number;
        out += number + "=" + clockOf(millisOf(file.chapters[i])) + "\n";
        out += number + "NAME=" + oneLine(titleOf(file.chapters[i])) + "\n";
    }
    return out;
}

// A CUE string has no escapes: its quotes become apostrophes.
std::string cueString(const std::string& text) {
    std::string out = oneLine(validUtf8(text));
    for (char& c : out) {
        if (c == '"') c = '\'';
    }
    return "\"" + out + "\"";
}

std::string cueOf(const std::vector<ListedFile>& files) {
    std::string out;
    int track = 0;  // numbered on through every file of the sheet
    for (const ListedFile& file : files) {
        const std::string base = baseNameOf(file.name);
        const bool mp3 = base.size() > 4 && (base.substr(base.size() - 4) == ".mp3" ||
                                             base.substr(base.size() - 4) == ".MP3");
        out += "FILE " + cueString(terminalSafe(base)) + (mp3 ? " MP3\n" : " WAVE\n");
        for (const Chapter& chapter : file.chapters) {
            // 75 frames a second.
            const long long frames = roundedUnits(chapter.start, 75);
            out += formatted("  TRACK %02lld AUDIO\n", ++track, 0, 0, 0);
            // TITLE is optional in a track; an empty title is kept as one.
            if (chapter.title) out += "    TITLE " + cueString(*chapter.title) + "\n";
            out += formatted("    INDEX 01 %02lld:%02lld:%02lld\n", frames / 75 / 60,
                             frames / 75 % 60, frames % 75, 0);
        }
    }
    return out;
}

std::string podcastOf(const ListedFile& file) {
    Json chapters = Json::array();
    for (const Chapter& chapter : file.chapters) {
        Json entry = {{"startTime", static_cast<double>(millisOf(chapter)) / 1000.0}};
        // The title is optional in this format.
        if (chapter.title) entry["title"] = *chapter.title;
        chapters.push_back(std::move(entry));
    }
    return dumped({{"version", "1.2.0"}, {"chapters", std::move(chapters)}});
}

bool xmlForbids(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

bool xmlForbids(const std::string& text) {
    const std::string valid = validUtf8(text);
    // U+FFFE and U+FFFF are no XML characters either.
    return valid.find("\xEF\xBF\xBE") != std::string::npos ||
           valid.find("\xEF\xBF\xBF") != std::string::npos ||
           std::any_of(valid.begin(), valid.end(), [](char c) { return xmlForbids(c); });
}

std::string xmlAttribute(const std::string& text) {
    std::string out;
    for (const char c : validUtf8(text)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // Written as references: a parser turns literal ones into spaces.
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string pscOf(const ListedFile& file) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<psc:chapters version=\"1.2\" xmlns:psc=\"http://podlove.org/simple-chapters\">\n";
    for (const Chapter& chapter : file.chapters) {
        out += "  <psc:chapter start=\"" + clockOf(millisOf(chapter)) + "\" title=\"" +
               xmlAttribute(titleOf(chapter)) + "\"/>\n";
    }
    return out + "</psc:chapters>\n";
}

std::string csvField(const std::string& text) {
    if (text.find_first_of("\",\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string csvOf(const ListedFile& file) {
    // RFC 4180: CRLF line ends, quotes doubled inside quoted fields.
    std::string out = "index,start,title\r\n";
    for (const Chapter& chapter : file.chapters) {
        out += std::to_string(chapter.index) + "," + secondsOf(millisOf(chapter)) + "," +
               csvField(titleOf(chapter)) + "\r\n";
    }
    return out;
}

}  // namespace

long long roundedUnits(double seconds, int unitsPerSecond) {
    const double scaled = seconds * unitsPerSecond;
    // The product's rounding error, exactly: the double's own value decides a
    // product that lands on a half (1.0005 s lies below 1000.5 ms).
    const double error = std::fma(seconds, unitsPerSecond, -scaled);
    const double below = std::floor(scaled);
    if (scaled - below == 0.5 && error != 0) {
        return static_cast<long long>(error > 0 ? below + 1 : below);
    }
    // An exact half goes to even, as printf rounds the table's seconds.
    return static_cast<long long>(std::nearbyint(scaled));
}

const std::vector<FormatInfo>& formats() {
    static const std::vector<FormatInfo> all = {
        {Format::table, "table", true, "index, seconds, H:MM:SS.mmm and title (the default)"},
        {Format::json, "json", true, "[{\"file\", \"chapters\": [{\"index\", \"start\", \"title\"}]}]"},
        {Format::ffmetadata, "ffmetadata", true, "FFmpeg's metadata text (ffmpeg -i FILE.ffmeta)"},
        {Format::ogm, "ogm", false, "CHAPTER01=00:00:00.000 / CHAPTER01NAME= (mkvmerge --chapters)"},
        {Format::cue, "cue", true, "a CUE sheet, INDEX in 75 frames a second"},
        {Format::podcast, "podcast", false, "Podcasting 2.0 chapters JSON"},
        {Format::psc, "psc", false, "Podlove Simple Chapters XML"},
        {Format::csv, "csv", false, "index,start,title (RFC 4180)"},
    };
    return all;
}

std::optional<Format> formatNamed(std::string_view name) {
    for (const FormatInfo& info : formats()) {
        if (name == info.name) return info.format;
    }
    return std::nullopt;
}

const FormatInfo& infoOf(Format format) {
    for (const FormatInfo& info : formats()) {
        if (info.format == format) return info;
    }
    return formats().front();
}

std::optional<std::string> unwritable(Format format, const ListedFile& file) {
    if (format == Format::table || format == Format::json) return std::nullopt;
    const bool clock = format == Format::ogm || format == Format::cue || format == Format::psc;
    for (const Chapter& chapter : file.chapters) {
        const std::string which = "chapter " + std::to_string(chapter.index);
        if (!std::isfinite(chapter.start) || std::fabs(chapter.start) >= longestStart ||
            (clock && millisOf(chapter) < 0)) {
            char start[64];
            std::snprintf(start, sizeof start, "%g", chapter.start);
            return which + " starts at " + start + " s, which " + infoOf(format).name +
                   " cannot hold";
        }
        if (format == Format::psc && chapter.title && xmlForbids(*chapter.title)) {
            return which + "'s title holds a control character that XML forbids";
        }
    }
    return std::nullopt;
}

std::string render(Format format, const std::vector<ListedFile>& files) {
    std::string out;
    switch (format) {
        case Format::table:
            for (const ListedFile& file : files) out += tableOf(file);
            return out;
        case Format::json: return jsonOf(files);
        case Format::ffmetadata: return ffmetadataOf(files);
        case Format::cue: return cueOf(files);
        default: break;
    }
    // One document, one file.
    if (files.empty()) return out;
    switch (format) {
        case Format::ogm: return ogmOf(files.front());
        case Format::podcast: return podcastOf(files.front());
        case Format::psc: return pscOf(files.front());
        case Format::csv: return csvOf(files.front());
        default: return out;
    }
}

}  // namespace chapters_tool
