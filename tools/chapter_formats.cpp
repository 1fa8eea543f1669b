// SPDX-License-Identifier: MIT
#include "chapter_formats.h"

#include <algorithm>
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

// Where each chapter ends: where the next one in time starts (chapters may
// be stored out of order), and the last one at the file's end where that
// lies after its start, else at its own start.
std::vector<long long> endMillisOf(const ListedFile& file) {
    const std::vector<Chapter>& chapters = file.chapters;
    std::vector<std::size_t> order(chapters.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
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
        ends[order[k]] = std::max(start, end);
    }
    return ends;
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

// A character XML 1.0 cannot carry, even as a reference: C0 controls but
// tab and line ends, and U+FFFE and U+FFFF. `text` is valid UTF-8.
std::size_t xmlForbiddenAt(const std::string& text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return 1;
    if (text.compare(at, 3, "\xEF\xBF\xBE") == 0 || text.compare(at, 3, "\xEF\xBF\xBF") == 0) return 3;
    return 0;
}

// `text` as valid UTF-8 with what XML forbids as U+FFFD.
std::string xmlCharacters(const std::string& text) {
    const std::string valid = validUtf8(text);
    std::string out;
    for (std::size_t at = 0; at < valid.size();) {
        if (const std::size_t length = xmlForbiddenAt(valid, at)) {
            out += "\xEF\xBF\xBD";
            at += length;
        } else {
            out += valid[at++];
        }
    }
    return out;
}

std::string xmlAttribute(const std::string& text) {
    std::string out;
    for (const char c : xmlCharacters(text)) {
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

// Text content: a carriage return as a reference, which a parser would
// otherwise read as a line end.
std::string xmlText(const std::string& text) {
    std::string out;
    for (const char c : xmlCharacters(text)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

// HH:MM:SS.nnnnnnnnn, as mkvextract writes a chapter's time.
std::string matroskaClockOf(long long millis) { return clockOf(millis) + "000000"; }

// mkvtoolnix's chapters XML, one edition. Each chapter ends where the next
// starts; one whose end is not after its start (the last, of a file of no
// known length) is given none. A chapter without a title has no display;
// the language is "und", as mkvmerge gives chapters it is told none for.
std::string matroskaOf(const ListedFile& file) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Chapters>\n  <EditionEntry>\n";
    const std::vector<long long> ends = endMillisOf(file);
    for (std::size_t i = 0; i < file.chapters.size(); ++i) {
        const Chapter& chapter = file.chapters[i];
        const long long start = millisOf(chapter);
        out += "    <ChapterAtom>\n      <ChapterTimeStart>" + matroskaClockOf(start) + "</ChapterTimeStart>\n";
        if (ends[i] > start) out += "      <ChapterTimeEnd>" + matroskaClockOf(ends[i]) + "</ChapterTimeEnd>\n";
        if (chapter.title) {
            // mkvmerge drops a text of blanks alone, but not the same blanks as references.
            std::string text = xmlText(*chapter.title);
            if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; })) {
                std::string references;
                for (const char c : text) references += "&#" + std::to_string(static_cast<int>(c)) + ";";
                text = references;
            }
            out += "      <ChapterDisplay>\n        <ChapterString>" + text +
                   "</ChapterString>\n        <ChapterLanguage>und</ChapterLanguage>\n      </ChapterDisplay>\n";
        }
        out += "    </ChapterAtom>\n";
    }
    return out + "  </EditionEntry>\n</Chapters>\n";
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

// Seconds with six decimals, as Audacity writes a label's times.
std::string labelSecondsOf(long long millis) { return secondsOf(millis) + "000"; }

// An Audacity label track: "start<TAB>end<TAB>label", a tab being the one
// character a label cannot hold.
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

// The plain list audiobook tools read and write: "HH:MM:SS.mmm Title".
std::string txtOf(const ListedFile& file) {
    std::string out;
    for (const Chapter& chapter : file.chapters) {
        const std::string title = oneLine(titleOf(chapter));
        out += clockOf(millisOf(chapter)) + (title.empty() ? "" : " " + title) + "\n";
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
        {Format::table, "table", true, "index, seconds, H:MM:SS.mmm and title (the default)", false},
        {Format::json, "json", true, "[{\"file\", \"chapters\": [{\"index\", \"start\", \"title\"}]}]", false},
        {Format::ffmetadata, "ffmetadata", true, "FFmpeg's metadata text (ffmpeg -i FILE.ffmeta)", true},
        {Format::ogm, "ogm", false, "CHAPTER01=00:00:00.000 / CHAPTER01NAME= (mkvmerge --chapters)", false},
        {Format::matroska, "matroska", false, "Matroska chapters XML (mkvextract chapters, mkvpropedit --chapters)", true},
        {Format::cue, "cue", true, "a CUE sheet, INDEX in 75 frames a second", false},
        {Format::podcast, "podcast", false, "Podcasting 2.0 chapters JSON", false},
        {Format::psc, "psc", false, "Podlove Simple Chapters XML", false},
        {Format::csv, "csv", false, "index,start,title (RFC 4180)", false},
        {Format::txt, "txt", false, "HH:MM:SS.mmm Title, one chapter a line (audiobook tools)", false},
        {Format::audacity, "audacity", false, "start<TAB>end<TAB>label in seconds (Audacity's labels)", true},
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
    const bool clock = format == Format::ogm || format == Format::matroska || format == Format::cue ||
                       format == Format::psc || format == Format::txt || format == Format::audacity;
    for (const Chapter& chapter : file.chapters) {
        const std::string which = "chapter " + std::to_string(chapter.index);
        if (!std::isfinite(chapter.start) || std::fabs(chapter.start) >= longestStart ||
            (clock && millisOf(chapter) < 0)) {
            char start[64];
            std::snprintf(start, sizeof start, "%g", chapter.start);
            return which + " starts at " + start + " s, which " + infoOf(format).name +
                   " cannot hold";
        }
    }
    return std::nullopt;
}

std::optional<std::string> changedInWriting(Format format, const ListedFile& file) {
    if (format != Format::psc && format != Format::matroska) return std::nullopt;
    for (const Chapter& chapter : file.chapters) {
        if (chapter.title && xmlCharacters(*chapter.title) != validUtf8(*chapter.title)) {
            return "chapter " + std::to_string(chapter.index) +
                   "'s title holds characters XML forbids; they are written as U+FFFD";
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
        case Format::matroska: return matroskaOf(files.front());
        case Format::audacity: return audacityOf(files.front());
        case Format::podcast: return podcastOf(files.front());
        case Format::psc: return pscOf(files.front());
        case Format::csv: return csvOf(files.front());
        case Format::txt: return txtOf(files.front());
        default: return out;
    }
}

}  // namespace chapters_tool
