// SPDX-License-Identifier: MIT
#include "chapter_lists.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "terminal_text.h"
#include "utf8.h"

namespace chapters_tool {

namespace {

// Starts are held as whole nanoseconds in 64 bits, so checkChapters can compare two of them
// exactly. The readers multiply seconds by this constant once they have split off or bounded the
// fraction.
constexpr std::int64_t nanosPerSecond = 1000000000;
// Far beyond any media file (about 31 years), far inside 64 bits of nanoseconds.
constexpr std::int64_t latestStart = std::int64_t(1000000000) * nanosPerSecond;
// The library counts chapters in 16 bits.
constexpr std::size_t mostChapters = 65535;
// A JSON list nests three levels; anything far deeper is no chapter list.
constexpr int deepestJson = 64;

// A refusal on its way out of a reader: the line (0: the whole list) and why.
struct Refusal {
    // Lines count from 1, which leaves 0 free. readList puts "line N: " before the reason for a
    // number above 0 and gives the reason alone for 0.
    int line;
    std::string reason;
};

// A reader throws from however deep it stands, and readList turns the Refusal into the error it
// returns. Because this call does not come back, the code after a failed check may dereference the
// optional it has just tested.
[[noreturn]] void refuse(int line, std::string reason) { throw Refusal{line, std::move(reason)}; }

// A plain comparison takes a char of either sign. std::isdigit would be undefined for a negative
// one, such as a byte of a UTF-8 sequence.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Works byte by byte, so the length stays the same and positions found in the result fit the
// original. The cast is needed because std::tolower is undefined for a negative char.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result views the caller's bytes. Where the argument is a temporary string, as with textOf,
// the view has to be used up within the same full expression. Blanks and '\r' go at both ends, but
// a '\n' stays.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (isBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// A list's lines without their ends ("\n" or "\r\n"), numbered from 1.
struct Line {
    int number;
    std::string_view text;
};

// The lines view the text, which has to outlive them. A final '\n' ends the last line and starts
// no other: "a\nb\n" gives the two lines "a" and "b", and an empty text gives none.
std::vector<Line> linesOf(std::string_view text) {
    std::vector<Line> lines;
    int number = 1;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back({number++, line});
        // A last line without '\n' has to leave the loop here. Otherwise end + 1 would wrap round
        // to 0, nothing would be removed, and the same line would be read for ever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

int lineAt(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// Digits only, at most `most` of them, as a number.
std::optional<std::int64_t> digitsValue(std::string_view text, std::size_t most = 12) {
    // The bound on the length keeps the multiplication below from overflowing: the widest call
    // allows 18 digits, and eighteen nines still fit in 64 bits. An empty text is refused, so a
    // missing field is not read as 0.
    if (text.empty() || text.size() > most) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// ".5", ".123456789": a fraction of a second in nanoseconds.
std::optional<std::int64_t> fractionValue(std::string_view digits) {
    // Ten digits would be finer than a nanosecond and are refused rather than rounded. A dot with
    // nothing after it is refused here too.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    const auto value = digitsValue(digits);
    if (!value) return std::nullopt;
    std::int64_t scaled = *value;
    // Pads the fraction to nine digits. "5" is 5 and is multiplied by 10 eight times, giving
    // 500000000; "050" is 50, multiplied six times, giving 50000000.
    for (std::size_t i = digits.size(); i < 9; ++i) scaled *= 10;
    return scaled;
}

// A start that may carry a sign: the sign is read so that a negative start is
// refused as such rather than as a malformed one.
std::optional<std::int64_t> signedStart(std::string_view text,
                                        std::optional<std::int64_t> (*unsignedValue)(std::string_view)) {
    // One sign is taken off here. A second one is left for unsignedValue, which refuses it because
    // it is no digit.
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const auto value = unsignedValue(text);
    if (!value) return std::nullopt;
    // A value below 0 goes on to checkChapters, which refuses it with its clock text. "-0" comes
    // out as 0 and passes as a start at the beginning.
    return negative ? -*value : *value;
}

// The limit is tested before the seconds are multiplied. The largest one passed in is 1000000000,
// which with a fraction stays below 1.1 * 10^18 and so fits in 64 bits. "61.5" gives 61 *
// 1000000000 + 500000000 = 61500000000.
std::optional<std::int64_t> secondsWithFraction(std::string_view text, std::int64_t wholeLimit) {
    const std::size_t dot = text.find('.');
    // Without a dot, npos makes this substr the whole text. A text such as ".5" has an empty whole
    // part, which digitsValue refuses.
    const auto whole = digitsValue(text.substr(0, dot));
    if (!whole || *whole > wholeLimit) return std::nullopt;
    std::int64_t fraction = 0;
    if (dot != std::string_view::npos) {
        const auto value = fractionValue(text.substr(dot + 1));
        if (!value) return std::nullopt;
        fraction = *value;
    }
    return *whole * nanosPerSecond + fraction;
}

// [[H:]M:]S[.fff]: hours of any width, minutes and seconds below 60 once a
// larger unit stands before them.
std::optional<std::int64_t> unsignedClock(std::string_view text) {
    // Splits at the colons, so the fields run from the largest unit down to the seconds.
    // "1:02:03.5" gives "1", "02" and "03.5", and comes out as 3 + 2 * 60 + 1 * 3600 = 3723
    // seconds and 500000000 nanoseconds.
    std::vector<std::string_view> fields;
    for (std::size_t colon; (colon = text.find(':')) != std::string_view::npos;) {
        fields.push_back(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    fields.push_back(text);
    if (fields.size() > 3) return std::nullopt;
    const std::size_t last = fields.size() - 1;
    // Seconds that stand alone may run past 59: "90" is a minute and a half. After a colon they
    // stop at 59, and the next line also holds them to two digits, so "1:005" is refused.
    const auto seconds = secondsWithFraction(fields[last], last == 0 ? latestStart / nanosPerSecond : 59);
    if (!seconds || (last > 0 && fields[last].substr(0, fields[last].find('.')).size() > 2)) return std::nullopt;
    // Whole seconds first: nine digits of hours would overflow as nanoseconds.
    std::int64_t wholeSeconds = *seconds / nanosPerSecond;
    std::int64_t unit = 60;
    // Walks from the field before the seconds to the first one, with the unit growing from 60 to
    // 3600. The test i-- > 0 compares before it decrements, so the unsigned index stops at 0
    // instead of wrapping.
    for (std::size_t i = last; i-- > 0; unit *= 60) {
        // The first field may have up to nine digits and is not held to 59, even when it is the
        // minutes: "90:00" is 5400 seconds.
        const auto value = digitsValue(fields[i], i == 0 ? 9 : 2);
        if (!value || (i > 0 && *value > 59)) return std::nullopt;
        wholeSeconds += *value * unit;
    }
    if (wholeSeconds >= latestStart / nanosPerSecond) return std::nullopt;
    // Puts back the fraction that the division into whole seconds took off; the remainder is what
    // lies below one second.
    return wholeSeconds * nanosPerSecond + *seconds % nanosPerSecond;
}

std::optional<std::int64_t> clockValue(std::string_view text) { return signedStart(text, unsignedClock); }

// Why a text shaped as a clock holds no time: a minute or a second past 59
// after a larger unit. Empty for any other text, so that the caller's own
// reason stands.
std::string clockFault(std::string_view text) {
    // Splits the text again on its own, since unsignedClock tells that a clock fails but not why.
    // The sign and the fraction are dropped, which leaves whole numbers to compare with 59.
    std::string_view rest = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    std::vector<std::string_view> fields;
    for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos;) {
        fields.push_back(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    fields.push_back(rest.substr(0, rest.find('.')));
    // A single field has no larger unit before it, and four fields or more are no clock, so
    // neither has a fault to name here.
    if (fields.size() < 2 || fields.size() > 3) return {};
    for (const std::string_view field : fields)
        if (!digitsValue(field)) return {};
    const char* const units[] = {"minute", "second"};
    for (std::size_t i = 1; i < fields.size(); ++i) {
        // Lines the names up with the end of the fields. With two fields, i = 1 gives units[1],
        // "second". With three, i = 1 gives units[0], "minute", and i = 2 gives "second".
        const char* unit = units[i + 2 - fields.size()];
        if (*digitsValue(fields[i]) > 59)
            return "\"" + std::string(text) + "\" has " + unit + " " + std::string(fields[i]) +
                   "; minutes and seconds run to 59";
    }
    return {};
}

// Refuses a clock that does not read: with its fault where it has one.
[[noreturn]] void refuseClock(int line, std::string_view text, std::string otherwise) {
    // "1:75" is refused for its second 75, while "abc" has no fault of a clock and is refused in
    // the caller's words.
    const std::string fault = clockFault(text);
    refuse(line, fault.empty() ? std::move(otherwise) : fault);
}

std::optional<std::int64_t> decimalSeconds(std::string_view text) {
    // The lambda captures nothing, so it converts to the plain function pointer that signedStart
    // takes. That is why the limit is a constant inside it and not an argument.
    return signedStart(text, [](std::string_view t) { return secondsWithFraction(t, latestStart / nanosPerSecond); });
}

std::optional<std::int64_t> jsonSeconds(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    const double seconds = value.get<double>();
    // The bound has to come before llround, whose result is unspecified for a value outside its
    // range. The product is what gets compared, so a number so large that it becomes infinity is
    // caught by the same test.
    if (!std::isfinite(seconds) || std::fabs(seconds) * nanosPerSecond >= static_cast<double>(latestStart))
        return std::nullopt;
    // Rounds because a decimal start is seldom exact as a double. A product that falls just short
    // of a whole nanosecond still lands on it, where a plain cast would lose one.
    return std::llround(seconds * nanosPerSecond);
}

// ---- ffmetadata ---------------------------------------------------------------

// One logical line of FFmpeg's metadata text: a backslash escapes the next
// byte, a line end too, so a value may run over several lines.
struct MetadataLine {
    // The physical line on which the logical one begins, for the messages.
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
            // The backslash is kept together with its byte. splitEntry still has to tell an
            // escaped '=' from a plain one, and readFfmetadata an escaped '[' or ';' at the start
            // of a line.
            current += c;
            current += text[++i];
            if (text[i] == '\n') ++number;
            continue;
        }
        if (c == '\n') {
            if (!current.empty() && current.back() == '\r') current.pop_back();
            lines.push_back({startedAt, std::move(current)});
            // A moved-from string holds an unspecified value, so it is emptied before the next
            // line is gathered in it.
            current.clear();
            startedAt = ++number;
            continue;
        }
        current += c;
    }
    // Keeps a last line that has no '\n'. A text that does end in '\n' gets no empty line after
    // it.
    if (!current.empty()) lines.push_back({startedAt, std::move(current)});
    return lines;
}

// key=value with the escapes undone; false when no unescaped '=' stands in it.
bool splitEntry(const std::string& raw, std::string& key, std::string& value) {
    // target moves from the key to the value at the first unescaped '='. What follows goes to the
    // value, further '=' included: "a\=b=c=d" gives the key "a=b" and the value "c=d".
    std::string* target = &key;
    bool split = false;
    key.clear();
    value.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash at the very end has no byte to escape and is kept as itself.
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
    // Kept as text until the section is complete, because START= may stand before the TIMEBASE=
    // that its meaning depends on.
    std::string value;
    int line;
};

struct FfmetadataChapter {
    // The line of [CHAPTER], named when the section turns out to have no START=.
    int line = 0;
    // end is filled so that a second END= is refused as other repeats are; chapterOf takes nothing
    // from it.
    std::optional<FfmetadataEntry> timebase, start, end, title;
};

// TIMEBASE=N/D, both above zero: a zero would put every chapter at 0 s, or
// nowhere.
std::pair<std::int64_t, std::int64_t> timeBaseOf(const FfmetadataEntry& entry) {
    const std::string_view text = entry.value;
    const std::size_t slash = text.find('/');
    // The sign is read so that "-1/1000" is told it is not above zero, rather than that it is no
    // time base. Ten digits let through numbers larger than INT32_MAX, which the check below then
    // refuses.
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
    // Without TIMEBASE= the unit is a nanosecond, written here as 1/1000000000.
    const std::pair<std::int64_t, std::int64_t> base =
        pending.timebase ? timeBaseOf(*pending.timebase) : std::make_pair(std::int64_t(1), nanosPerSecond);  // FFmpeg's default
    // Eighteen digits are as many as digitsValue can add up with no risk of leaving 64 bits. The
    // sign is let through so that a negative start is refused as negative later on.
    const auto start = signedStart(given.value, [](std::string_view t) { return digitsValue(t, 18); });
    if (!start) refuse(given.line, "START=" + given.value + " is not a whole number");
    // Seconds = start * num / den, in nanoseconds without overflow.
    const long double seconds = static_cast<long double>(*start) * base.first / base.second;
    // Bounds the value before llround turns it into an integer. With TIMEBASE=1/1000, START=61500
    // is 61500 * 1 / 1000 = 61.5 seconds and is stored as 61500000000.
    if (std::fabs(seconds) * nanosPerSecond >= static_cast<long double>(latestStart))
        refuse(given.line, "START=" + given.value + " lies too far");
    return {static_cast<std::int64_t>(std::llround(seconds * nanosPerSecond)),
            pending.title ? std::optional(pending.title->value) : std::nullopt, given.line};
}

// Where a chapter's entry goes; nothing for other metadata of the chapter.
std::optional<FfmetadataEntry>* entryOf(FfmetadataChapter& pending, const std::string& key) {
    // TIMEBASE, START and END have to be in capitals, while title matches in either case. The
    // pointer leads into pending itself, so writing through it fills the section being read.
    return key == "TIMEBASE"              ? &pending.timebase
           : key == "START"               ? &pending.start
           : key == "END"                 ? &pending.end
           : lowered(key) == "title"      ? &pending.title
                                          : nullptr;
}

std::vector<ListedChapter> readFfmetadata(std::string_view text) {
    const std::vector<MetadataLine> lines = metadataLines(text);
    // The mark is looked for at the first byte of the raw line, so a byte order mark has to be
    // gone by now; readList takes it off.
    if (lines.empty() || lines.front().raw.rfind(";FFMETADATA", 0) != 0)
        refuse(1, "an FFmpeg metadata text starts with \";FFMETADATA1\"");
    std::vector<ListedChapter> chapters;
    enum class Section { global, chapter, stream } section = Section::global;
    FfmetadataChapter pending;  // the chapter being read, while in a [CHAPTER] section
    // A section has no closing mark. Its chapter is complete when the next section line comes or
    // the text ends, so this has to run before section or pending is changed, and once more after
    // the loop.
    auto finish = [&] {
        if (section == Section::chapter) chapters.push_back(chapterOf(pending));
    };
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const MetadataLine& line = lines[i];
        if (line.raw.rfind(";FFMETADATA", 0) == 0)
            refuse(line.number, "the list holds the chapters of several files; keep one file's");
        // raw still holds its escapes. A key that begins with an escaped ';', '#' or '[' therefore
        // starts with a backslash here and is read as an entry, not as a comment or a section.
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
        // Lines outside a chapter go through this test before they are dropped, so a malformed
        // line is refused in the file's or a stream's metadata as well.
        if (!splitEntry(line.raw, key, value)) refuse(line.number, "not a key=value line");
        if (section != Section::chapter) continue;  // the file's or a stream's metadata
        std::optional<FfmetadataEntry>* slot = entryOf(pending, key);
        if (slot == nullptr) continue;  // other metadata of the chapter
        // "title" and "TITLE" share one slot, so a chapter that has both is refused as giving it
        // twice.
        if (*slot) refuse(line.number, key + " is given twice in this chapter");
        *slot = FfmetadataEntry{value, line.number};
    }
    finish();
    return chapters;
}

// ---- ogm ----------------------------------------------------------------------

std::vector<ListedChapter> readOgm(std::string_view text) {
    std::vector<ListedChapter> chapters;
    // Numbers are compared as text, so "1" and "01" are two chapters. The value is a position in
    // chapters, which lets a NAME line come later than directly after its time line.
    std::map<std::string, std::size_t> byNumber;  // "01" -> chapter
    std::set<std::string> named;
    for (const Line& line : linesOf(text)) {
        if (trimmed(line.text).empty()) continue;
        const std::size_t equals = line.text.find('=');
        const std::string key = lowered(line.text.substr(0, std::min(equals, line.text.size())));
        if (equals == std::string_view::npos || key.rfind("chapter", 0) != 0)
            refuse(line.number, "not a CHAPTERnn= or CHAPTERnnNAME= line");
        std::string number = key.substr(7);
        // "chapter01name" leaves "01name", which is taken as a name and cut to "01". The test for
        // more than four characters leaves CHAPTERNAME=, which has no number, to be refused by
        // digitsValue below.
        const bool isName = number.size() > 4 && number.substr(number.size() - 4) == "name";
        if (isName) number.resize(number.size() - 4);
        if (!digitsValue(number, 6)) refuse(line.number, "not a CHAPTERnn= or CHAPTERnnNAME= line");
        const std::string_view value = line.text.substr(equals + 1);
        if (isName) {
            const auto found = byNumber.find(number);
            if (found == byNumber.end()) refuse(line.number, "a NAME line before its chapter's time line");
            if (!named.insert(number).second) refuse(line.number, "chapter " + number + " is named twice");
            // The title is taken as it stands, blanks included, whereas the time below is trimmed.
            chapters[found->second].title = std::string(value);
            continue;
        }
        if (byNumber.count(number)) refuse(line.number, "chapter " + number + " is given twice");
        // This is the clock reader shared with other formats, so forms shorter than HH:MM:SS.mmm
        // are read as well, such as "1:30".
        const auto start = clockValue(trimmed(value));
        if (!start) refuseClock(line.number, trimmed(value), "\"" + std::string(value) + "\" is not a time HH:MM:SS.mmm");
        byNumber[number] = chapters.size();
        // Chapters keep the order of their time lines, not that of their numbers. checkChapters
        // then refuses starts that do not rise.
        chapters.push_back({*start, std::nullopt, line.number});
    }
    return chapters;
}

// ---- cue ----------------------------------------------------------------------

// The keyword of a CUE line and the rest after it.
std::pair<std::string, std::string_view> keywordOf(std::string_view line) {
    // The keyword is put in capitals so that commands match in either case; the rest is a view
    // into the caller's line. readCue applies this twice to an INDEX line: "INDEX 01 00:02:00"
    // gives "INDEX" and "01 00:02:00", and that gives "01" and "00:02:00".
    line = trimmed(line);
    std::size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    std::string keyword(line.substr(0, end));
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {keyword, trimmed(line.substr(end))};
}

// A CUE string: "in quotes" (no escapes) or one word.
std::optional<std::string> cueString(std::string_view text, int line) {
    // An empty text gives none, which readCue turns into an empty title. An unquoted text is taken
    // whole, with the blanks between its words.
    if (text.empty()) return std::nullopt;
    if (text.front() != '"') return std::string(text);
    const std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos) refuse(line, "a quoted string is not closed");
    if (!trimmed(text.substr(close + 1)).empty()) refuse(line, "text after a quoted string");
    return std::string(text.substr(1, close - 1));
}

std::vector<ListedChapter> readCue(std::string_view text) {
    static const std::set<std::string> ignored = {"REM", "PERFORMER", "SONGWRITER", "CATALOG", "CDTEXTFILE",
                                                  "FLAGS", "ISRC", "PREGAP", "POSTGAP", "ARRANGER",
                                                  "COMPOSER", "MESSAGE", "DISC_ID", "GENRE", "UPC_EAN"};
    std::vector<ListedChapter> chapters;
    // inTrack stays true from the first TRACK to the end of the sheet. indexed starts afresh with
    // each track, and haveFile is set once, since a second FILE is refused.
    bool inTrack = false, indexed = false, haveFile = false;
    int trackLine = 0;
    // Runs at the next TRACK and after the last line, the two places where it is certain that no
    // INDEX 01 will follow for the track.
    auto endTrack = [&] {
        if (inTrack && !indexed) refuse(trackLine, "the track has no INDEX 01");
    };
    for (const Line& line : linesOf(text)) {
        const auto [keyword, rest] = keywordOf(line.text);
        if (keyword.empty() || ignored.count(keyword)) continue;
        if (keyword == "FILE") {
            if (haveFile) refuse(line.number, "the sheet names several files; keep one file's tracks");
            haveFile = true;
        } else if (keyword == "TRACK") {
            endTrack();
            inTrack = true;
            indexed = false;
            trackLine = line.number;
            if (!haveFile) refuse(line.number, "a TRACK before the FILE line");
            // The 0 is overwritten when INDEX 01 is read. endTrack refuses a track without one, so
            // the 0 does not get out of this function as a start.
            chapters.push_back({0, std::nullopt, line.number});
        } else if (keyword == "TITLE") {
            // A TITLE before the first track names the whole sheet.
            if (inTrack) {
                if (chapters.back().title) refuse(line.number, "the track has two titles");
                // TITLE with nothing after it sets an empty title rather than none, so a second
                // TITLE in the track is still refused.
                chapters.back().title = cueString(rest, line.number).value_or("");
            }
        } else if (keyword == "INDEX") {
            if (!inTrack) refuse(line.number, "an INDEX outside a track");
            const auto [number, time] = keywordOf(rest);
            if (!digitsValue(number, 2)) refuse(line.number, "not an INDEX nn mm:ss:ff line");
            // INDEX 00 and numbers from 02 on are passed over before their time is looked at, so a
            // malformed time there is not reported.
            if (*digitsValue(number, 2) != 1) continue;  // a pregap or a sub-index
            if (indexed) refuse(line.number, "the track has two INDEX 01");
            // mm:ss:ff, 75 frames a second.
            const std::string_view clock = time;
            // With no colon at all, first is npos and first + 1 wraps to 0, so the second search
            // runs from the front and finds none either. A third colon would end up in the frames,
            // which are then not all digits.
            const std::size_t first = clock.find(':'), second = clock.find(':', first + 1);
            const auto minutes = first == std::string_view::npos ? std::nullopt : digitsValue(clock.substr(0, first), 9);
            const auto seconds = second == std::string_view::npos ? std::nullopt
                                                                  : digitsValue(clock.substr(first + 1, second - first - 1), 2);
            const auto frames = second == std::string_view::npos ? std::nullopt : digitsValue(clock.substr(second + 1), 2);
            // This is what holds the seconds to 59: the check after it looks at the range of the
            // frames but not at that of the seconds.
            if (minutes && seconds && frames && *seconds > 59)
                refuse(line.number, "\"" + std::string(clock) + "\" has second " + std::to_string(*seconds) +
                                        "; seconds run to 59");
            if (!minutes || !seconds || !frames || *frames > 74)
                refuse(line.number, "\"" + std::string(clock) + "\" is not a time mm:ss:ff");
            const std::int64_t totalFrames = (*minutes * 60 + *seconds) * 75 + *frames;
            // Adding 37, half of 75 rounded down, makes the integer division round to the nearest
            // nanosecond. One frame gives 1000000037 / 75 = 13333333, two frames give 2000000037 /
            // 75 = 26666667.
            chapters.back().start = (totalFrames * nanosPerSecond + 37) / 75;
            chapters.back().line = line.number;  // where the start stands
            indexed = true;
        } else {
            refuse(line.number, "unknown CUE command " + keyword);
        }
    }
    endTrack();
    return chapters;
}

// ---- JSON ---------------------------------------------------------------------

// How deeply a JSON text nests, strings skipped; a parse goes no deeper.
int nesting(std::string_view text) {
    // Counts brackets without knowing whether the text is valid, since it runs before the parser.
    // [{"a": "["}] gives 2, because the bracket inside the string is passed over.
    int depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Steps over the byte after a backslash, so that an escaped quote does not end the
            // string and set the count going inside it.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Finds, in JSON text already known to parse, the line on which each element
// of the array at `path` starts, and the lines of its keys: keys for objects,
// "#n" for an array's nth element, and "*" for the elements whose lines are
// wanted.
class LineFinder {
public:
    // There is one entry for each wanted element, in the order of the array, so readJsonChapters
    // can use one index for the parsed values and for these.
    struct Lines {
        int element;
        std::map<std::string, int> keys;  // for a key not found: the element's line
        int of(const std::string& key) const {
            const auto found = keys.find(key);
            return found == keys.end() ? element : found->second;
        }
    };
    // The text is held as a view and has to outlive the finder. The path runs from the outside in:
    // {"#0", "chapters", "*"} leads to the first element, to the array under its "chapters", and
    // to the elements in that.
    LineFinder(std::string_view text, std::vector<std::string> path) : text_(text), path_(std::move(path)) {}
    std::vector<Lines> find() {
        value(0, true);
        return lines_;
    }

private:
    // Gives '\0' at the end of the text, so the callers can compare a character without testing
    // the position first.
    char at() const { return i_ < text_.size() ? text_[i_] : '\0'; }
    // Lines are counted here alone. That is enough because valid JSON has no raw line end inside a
    // string, and the other tokens stop before one.
    void space() {
        while (i_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[i_]))) {
            if (text_[i_] == '\n') ++line_;
            ++i_;
        }
    }
    std::string string() {
        std::string out;
        ++i_;
        while (i_ < text_.size() && text_[i_] != '"') {
            // Takes the backslash along with the byte after it, so that an escaped quote does not
            // end the string.
            if (text_[i_] == '\\') out += text_[i_++];
            if (i_ < text_.size()) out += text_[i_++];
        }
        ++i_;
        return out;
    }
    // depth counts the containers around this value, and onPath says that the way down to it
    // matched the path so far. For {"chapters", "*"} the root object has depth 0, the array 1, and
    // an object in the array 2, which is the path's length, so its keys are recorded. It calls
    // itself for nested values, so the nesting has to be bounded beforehand, as parsedJson does.
    void value(std::size_t depth, bool onPath) {
        space();
        // Says whether a child of this value can still match a step of the path. Where it is
        // false, the tests below do not go on to path_[depth], which could lie past the end.
        const bool wanted = onPath && depth < path_.size();
        if (at() == '{') {
            ++i_;
            // The entry at the back of lines_ is the one that the enclosing array added just
            // before it read this object.
            const bool element = onPath && depth == path_.size() && !lines_.empty();
            for (space(); at() == '"'; space()) {
                const int keyLine = line_;
                const std::string key = string();
                if (element) lines_.back().keys[key] = keyLine;  // a repeated key: the last one counts
                space();
                ++i_;  // ':'
                value(depth + 1, wanted && path_[depth] == key);
                space();
                if (at() == ',') ++i_;
            }
            ++i_;  // '}'
        } else if (at() == '[') {
            ++i_;
            if (wanted && path_[depth] == "*") lines_.clear();  // a repeated key: the last one counts
            std::size_t n = 0;
            for (space(); at() != ']' && at() != '\0'; space(), ++n) {
                const bool element = wanted && (path_[depth] == "*" || path_[depth] == "#" + std::to_string(n));
                // Added before the element is read, so that an object finds its entry at the back
                // of lines_. line_ is already right, because space() has run up to the element's
                // first character.
                if (element && path_[depth] == "*" && depth + 1 == path_.size()) lines_.push_back({line_, {}});
                value(depth + 1, element);
                space();
                if (at() == ',') ++i_;
            }
            ++i_;  // ']'
        } else if (at() == '"') {
            string();
        } else {
            while (i_ < text_.size() && !std::strchr(",]} \t\r\n", text_[i_])) ++i_;
        }
    }

    std::string_view text_;
    std::vector<std::string> path_;
    std::size_t i_ = 0;
    int line_ = 1;
    std::vector<Lines> lines_;
};

nlohmann::json parsedJson(std::string_view text) {
    // LineFinder later goes through the same text by recursion and relies on this bound.
    if (nesting(text) > deepestJson) refuse(0, "the JSON nests too deeply for a chapter list");
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& error) {
        const std::string what = error.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        const std::size_t colon = what.find(": ");
        // The library counts bytes from 1 and lineAt from 0. Its message is cut at the first ": ",
        // which drops its prefix and its own line and column and leaves "not valid JSON: syntax
        // error ...".
        refuse(lineAt(text, error.byte > 0 ? error.byte - 1 : 0),
               "not valid JSON" + (colon == std::string::npos ? std::string() : what.substr(colon)));
    } catch (const nlohmann::json::exception&) {
        // A number beyond any double: nlohmann tells no place for it.
        refuse(0, "not valid JSON: a number too large to read");
    }
}

std::optional<std::string> jsonTitle(const nlohmann::json& chapter, const char* key, int line) {
    const auto found = chapter.find(key);
    // A null title is the same as a missing one, while an empty string is kept as a title.
    if (found == chapter.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) refuse(line, std::string("the \"") + key + "\" is not a string");
    return found->get<std::string>();
}

// array is the parsed form of what text holds at path. The parser supplies the values and
// LineFinder the lines, which parsed values no longer have. The path has to lead to that very
// array, or the messages would name the lines of other elements.
std::vector<ListedChapter> readJsonChapters(std::string_view text, const nlohmann::json& array,
                                            const std::vector<std::string>& path, const char* startKey,
                                            const char* titleKey) {
    if (!array.is_array()) refuse(0, "no \"chapters\" array");
    std::vector<LineFinder::Lines> lines = LineFinder(text, path).find();
    lines.resize(array.size(), {0, {}});
    std::vector<ListedChapter> chapters;
    for (std::size_t i = 0; i < array.size(); ++i) {
        const nlohmann::json& chapter = array[i];
        const int line = lines[i].element;
        if (!chapter.is_object()) refuse(line, "a chapter is not an object");
        const auto found = chapter.find(startKey);
        if (found == chapter.end() || found->is_null()) refuse(line, std::string("the chapter has no \"") + startKey + "\"");
        // A chapter's faults are named where its start and its title stand.
        const int startLine = lines[i].of(startKey);
        const auto start = jsonSeconds(*found);
        if (!start) refuse(startLine, std::string("the \"") + startKey + "\" is not a number of seconds");
        chapters.push_back({*start, jsonTitle(chapter, titleKey, lines[i].of(titleKey)), startLine});
    }
    return chapters;
}

std::vector<ListedChapter> readPodcast(std::string_view text) {
    const nlohmann::json document = parsedJson(text);
    // contains() has to come first: operator[] on a const JSON object must not be given a key that
    // the object lacks.
    if (!document.is_object() || !document.contains("chapters")) refuse(1, "no \"chapters\" array");
    return readJsonChapters(text, document["chapters"], {"chapters", "*"}, "startTime", "title");
}

std::vector<ListedChapter> readOwnJson(std::string_view text) {
    const nlohmann::json document = parsedJson(text);
    // The order of the tests matters. is_array() and empty() have to pass before document[0] may
    // be touched, and is_object() before its "chapters" can be asked for.
    if (!document.is_array() || document.empty() || !document[0].is_object())
        refuse(1, "not a list of files, each with its \"chapters\"");
    if (document.size() > 1) refuse(1, "the list holds the chapters of several files; keep one file's");
    if (!document[0].contains("chapters")) refuse(1, "no \"chapters\" array");
    return readJsonChapters(text, document[0]["chapters"], {"#0", "chapters", "*"}, "start", "title");
}

// ---- XML: psc and Matroska chapters ----------------------------------------------

// A small pull reader of XML, for the chapter lists written in it: elements,
// attributes, text, CDATA, the five predefined entities and character
// references. A DOCTYPE may name an external DTD, which is never read; one
// that declares anything is refused, so no entity is defined or expanded.
// Elements nest at most deepestXml deep.
class XmlReader {
public:
    using Attributes = std::map<std::string, std::string>;  // by local name
    // done comes after the root's end tag. While an element is open, next() refuses a text that
    // runs out, so a loop that reads up to an end event cannot meet done on the way.
    enum class Kind { start, text, end, done };
    struct Event {
        Kind kind = Kind::done;
        std::string name;                           // start, end: as written, any prefix kept
        Attributes attributes;                      // start
        std::map<std::string, int> attributeLines;  // start: where each attribute stands
        std::string text;                           // text: character data, references undone
        int line = 0;
    };

    // Keeps a view of the text, which has to outlive the reader.
    explicit XmlReader(std::string_view text) : text_(text) {}

    // The next start tag, run of text, end tag, or the end of the document.
    Event next() {
        Event event;
        // startTag has already put the name on open_, so an empty-element tag looks to the callers
        // just like a start tag followed directly by its end tag.
        if (closeEmpty_) {  // <name/> is a start and an end
            closeEmpty_ = false;
            event.kind = Kind::end;
            event.name = std::move(open_.back());
            open_.pop_back();
            event.line = line();
            return event;
        }
        if (!started_) {
            prolog();
            if (!startsWith("<")) refuse(line(), "not an XML document");
            started_ = true;
            return startTag();
        }
        if (open_.empty()) {
            // open_ is empty here because the root has closed; started_ keeps this apart from the
            // time before the root. The event returned still has its default kind, done.
            misc();
            if (position_ < text_.size()) refuse(line(), "content after the root element");
            event.line = line();
            return event;
        }
        while (startsWith("<!--") || startsWith("<?")) comment();
        event.line = line();
        if (position_ >= text_.size()) refuse(line(), "the document ends inside <" + open_.back() + ">");
        if (startsWith("<![CDATA[")) {
            const std::size_t end = text_.find("]]>", position_ + 9);
            if (end == std::string_view::npos) refuse(line(), "a CDATA section is not closed");
            event.kind = Kind::text;
            // References are not undone in a CDATA section, so "&amp;" stays as written. The
            // section is a text event of its own, and a caller that wants the whole text of an
            // element has to join the events, as textOf does.
            event.text = normalisedLineEnds(text_.substr(position_ + 9, end - position_ - 9));
            position_ = end + 3;
            return event;
        }
        if (startsWith("<!")) refuse(line(), "a declaration inside the document");
        if (startsWith("</")) {
            // endTag compares the name with the innermost open element, so the element may be
            // taken off open_ once it has returned and not before.
            endTag();
            event.kind = Kind::end;
            event.name = std::move(open_.back());
            open_.pop_back();
            return event;
        }
        if (at() == '<') return startTag();
        event.kind = Kind::text;
        // The text's line is that of its first character other than a blank.
        const std::size_t ink = std::min(text_.find_first_not_of(" \t\r\n", position_), text_.size());
        // Counts ahead without moving the position, because line() tells the line of position_ and
        // of nothing beyond it.
        event.line = line() + static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(position_),
                                                          text_.begin() + static_cast<std::ptrdiff_t>(ink), '\n'));
        // Stops at the next '<', whatever it opens. A comment in the middle of a text therefore
        // splits it into two text events.
        while (position_ < text_.size() && text_[position_] != '<') {
            const char c = text_[position_];
            if (c == '&') {
                event.text += reference();  // a reference's character is kept as it is, a CR too
                continue;
            }
            // XML reads "\r\n" and a lone "\r" as "\n".
            if (c != '\r') event.text += c;
            else if (position_ + 1 >= text_.size() || text_[position_ + 1] != '\n') event.text += '\n';
            ++position_;
        }
        return event;
    }

    // "psc:chapter" gives "chapter", and a name without a colon is returned as it is. The prefix
    // is dropped without looking up the namespace it is bound to. The result is a view into the
    // argument.
    static std::string_view localName(std::string_view name) {
        const std::size_t colon = name.find(':');
        return colon == std::string_view::npos ? name : name.substr(colon + 1);
    }

private:
    static constexpr std::size_t deepestXml = 64;  // far deeper than any chapter list nests

    // The line of the reading position, counted on from the last time asked:
    // the position only moves forward.
    int line() {
        // counted_ remembers where the last count stopped, so a byte is counted once however often
        // the line is asked for. Counting from the top on each call would make the cost of a long
        // list grow with the square of its length.
        const std::size_t until = std::min(position_, text_.size());
        if (until > counted_) {
            line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(counted_),
                                                 text_.begin() + static_cast<std::ptrdiff_t>(until), '\n'));
            counted_ = until;
        }
        return line_;
    }
    // rfind with position 0 tries the prefix at the front alone, where find would search the rest
    // of the text. The min keeps substr from throwing for a position past the end.
    bool startsWith(std::string_view prefix) const { return text_.substr(std::min(position_, text_.size())).rfind(prefix, 0) == 0; }
    char at() const { return position_ < text_.size() ? text_[position_] : '\0'; }
    void spaces() {
        while (position_ < text_.size() && std::strchr(" \t\r\n", text_[position_]) != nullptr) ++position_;
    }
    // XML reads "\r\n" and a lone "\r" as "\n".
    static std::string normalisedLineEnds(std::string_view text) {
        // A '\r' before a '\n' is dropped and the '\n' kept; a '\r' by itself is replaced.
        // "a\r\nb\rc" comes out as "a\nb\nc".
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\r') out += text[i];
            else if (i + 1 >= text.size() || text[i + 1] != '\n') out += '\n';
        }
        return out;
    }
    void skipPast(std::string_view end, const char* what) {
        const std::size_t found = text_.find(end, position_);
        // position_ has not moved when the search fails, so the refusal names the line where the
        // comment or instruction opens.
        if (found == std::string_view::npos) refuse(line(), std::string(what) + " is not closed");
        position_ = found + end.size();
    }
    void comment() {
        if (startsWith("<!--")) skipPast("-->", "a comment");
        else skipPast("?>", "a processing instruction");
    }
    // Whitespace, comments and processing instructions, outside the root element.
    void misc() {
        for (spaces(); startsWith("<!--") || startsWith("<?"); spaces()) comment();
        if (startsWith("<!")) refuse(line(), "a DOCTYPE or CDATA section where none belongs");
    }
    // What comes before the root element: one DOCTYPE among the rest, read
    // only so far as to refuse any declaration in it.
    void prolog() {
        for (spaces(); startsWith("<!--") || startsWith("<?"); spaces()) comment();
        if (startsWith("<!DOCTYPE")) {
            // Taken before the position moves on, so that a DOCTYPE without its end is reported
            // where it opens and not at the end of the text.
            const int at = line();
            position_ += 9;
            // quote holds the quotation mark that is open, or 0. A '>' or '[' inside a quoted
            // identifier is passed over, and so is a quotation mark of the other kind.
            for (char quote = 0;; ++position_) {
                if (position_ >= text_.size()) refuse(at, "a DOCTYPE is not closed");
                const char c = text_[position_];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    refuse(at, "a DOCTYPE that declares entities or elements is not read in a chapter list");
                } else if (c == '>') {
                    // Leaving by break skips the loop's own increment, so the '>' has to be passed
                    // by hand.
                    ++position_;
                    break;
                }
            }
        }
        // Comments and instructions may follow the DOCTYPE too. A second DOCTYPE is refused in
        // there.
        misc();
    }
    std::string name() {
        const std::size_t start = position_;
        // The colon counts as part of a name, so a prefix is kept and start and end tags are
        // compared with it. localName takes it off where it is not wanted.
        auto nameChar = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
        };
        // The first character is held to more than the others: a digit, '-', '.' or ':' is refused
        // there. At the end of the text at() gives '\0', which is refused here as well.
        if (!(std::isalpha(static_cast<unsigned char>(at())) || at() == '_')) refuse(line(), "a malformed XML name");
        while (position_ < text_.size() && nameChar(text_[position_])) ++position_;
        return std::string(text_.substr(start, position_ - start));
    }
    // <name a="v" ...> or <name .../>, which is followed by its end.
    Event startTag() {
        Event event;
        event.kind = Kind::start;
        event.line = line();
        // Tested before the new element is pushed: with 64 elements open, the next one is refused.
        // MatroskaChaptersReader::atom calls itself for nested chapters, and this bounds how deep
        // that can go.
        if (open_.size() >= deepestXml) refuse(line(), "the XML nests too deeply for a chapter list");
        ++position_;  // '<'
        event.name = name();
        for (;;) {
            const std::size_t before = position_;
            spaces();
            if (startsWith("/>")) {
                position_ += 2;
                closeEmpty_ = true;
                break;
            }
            if (at() == '>') {
                ++position_;
                break;
            }
            // Nothing was skipped and the tag has not ended: either two attributes stand together
            // without a blank, as in a="1"b="2", or a stray character or the end of the text
            // follows.
            if (position_ == before) refuse(line(), "a malformed tag <" + event.name + ">");
            const int attributeLine = line();
            const std::string attribute = name();
            spaces();
            if (at() != '=') refuse(line(), "the attribute " + attribute + " has no value");
            ++position_;
            spaces();
            const std::string value = attributeValue();
            // Attributes are filed by their local name, so two that differ in the prefix alone
            // count as a repeat. emplace returns false for the second and leaves the first value
            // in place.
            if (!event.attributes.emplace(std::string(localName(attribute)), value).second)
                refuse(attributeLine, "the attribute " + attribute + " is given twice");
            event.attributeLines[std::string(localName(attribute))] = attributeLine;
        }
        // Pushed for an empty-element tag as well; the following call of next() takes it off again
        // when it gives the end event.
        open_.push_back(event.name);
        return event;
    }
    void endTag() {
        position_ += 2;  // "</"
        // The reference stays valid because open_ is not changed until this function has returned.
        const std::string& tag = open_.back();
        if (name() != tag) refuse(line(), "<" + tag + "> is closed by another element");
        spaces();
        if (at() != '>') refuse(line(), "a malformed end tag");
        ++position_;
    }
    std::string attributeValue() {
        const char quote = at();
        if (quote != '"' && quote != '\'') refuse(line(), "an attribute value is not quoted");
        ++position_;
        std::string value;
        for (;;) {
            if (position_ >= text_.size()) refuse(line(), "an attribute value is not closed");
            const char c = text_[position_];
            if (c == quote) break;
            if (c == '<') refuse(line(), "a '<' inside an attribute value");
            if (c == '&') {
                // The character of a reference goes in untouched: "&#10;" puts a real line end
                // into the value, where a typed line end becomes a space. reference() moves the
                // position itself, hence the continue.
                value += reference();
                continue;
            }
            // XML turns literal tabs and line ends in an attribute into spaces,
            // "\r\n" into one.
            if (!(c == '\r' && position_ + 1 < text_.size() && text_[position_ + 1] == '\n'))
                value += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
            ++position_;
        }
        ++position_;
        return value;
    }
    std::string reference() {
        const int at = line();
        const std::size_t end = text_.find(';', position_);
        // position_ is on the '&' and end on the ';', so up to eleven characters may stand between
        // them. The bound keeps a bare '&' from taking in the text up to some distant ';'.
        if (end == std::string_view::npos || end - position_ > 12) refuse(at, "a malformed '&' reference");
        const std::string_view name = text_.substr(position_ + 1, end - position_ - 1);
        position_ = end + 1;
        static const std::map<std::string_view, std::string> named = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        if (const auto found = named.find(name); found != named.end()) return found->second;
        if (name.empty() || name[0] != '#') refuse(at, "an unknown entity &" + std::string(name) + ";");
        std::uint32_t code = 0;
        // "#x" with no digits has size 2 and is not taken as hexadecimal. It is refused below,
        // because 'x' is no decimal digit.
        const bool hex = name.size() > 2 && name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        // Eight digits fit in 32 bits in both bases: FFFFFFFF is exactly the largest value, and
        // 99999999 lies far below it. So code cannot wrap round to some allowed character.
        if (digits.empty() || digits.size() > 8) refuse(at, "a malformed character reference &" + std::string(name) + ";");
        for (const char c : digits) {
            const int digit = isDigit(c) ? c - '0'
                              : hex && std::isxdigit(static_cast<unsigned char>(c))
                                  ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                  : -1;
            if (digit < 0) refuse(at, "a malformed character reference &" + std::string(name) + ";");
            // For "&#x41;" this goes to 4 and then to 4 * 16 + 1 = 65, the letter A.
            code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        }
        // The characters XML allows.
        const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                             (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
        // This also keeps half a surrogate pair, or a code above 10FFFF, from reaching appendUtf8.
        if (!allowed) refuse(at, "&" + std::string(name) + "; is no XML character");
        std::string out;
        chapters::appendUtf8(out, code);
        return out;
    }

    std::string_view text_;
    std::size_t position_ = 0;
    std::size_t counted_ = 0;  // the lines are counted up to here
    int line_ = 1;
    std::vector<std::string> open_;  // the elements open, outermost first
    bool started_ = false;
    // Set by startTag when a tag ends in "/>", and cleared when next() has given the end event
    // still owed for it.
    bool closeEmpty_ = false;
};

using XmlEvent = XmlReader::Event;
using XmlKind = XmlReader::Kind;

// True for an empty text as well, such as that of an empty CDATA section.
bool blankText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::strchr(" \t\r\n", c) != nullptr; });
}

// The name of a document's root element, for recognition; empty when none
// is found before anything else.
std::string_view xmlRootName(std::string_view text) {
    // This helps to guess a format, so it throws no Refusal. A comment or declaration that is not
    // closed gives an empty name, and the reader chosen afterwards reports the fault with its
    // line.
    for (std::size_t at = 0;;) {
        while (at < text.size() && std::strchr(" \t\r\n", text[at]) != nullptr) ++at;
        const std::string_view rest = text.substr(at);
        const std::string_view close = rest.rfind("<!--", 0) == 0 ? "-->"
                                       : rest.rfind("<?", 0) == 0 ? "?>"
                                       : rest.rfind("<!", 0) == 0 ? ">"
                                                                   : "";
        if (!close.empty()) {
            const std::size_t end = rest.find(close);
            if (end == std::string_view::npos) return {};
            at += end + close.size();
            continue;
        }
        if (rest.empty() || rest.front() != '<') return {};
        std::size_t length = 1;
        while (length < rest.size() && std::strchr(" \t\r\n/>", rest[length]) == nullptr) ++length;
        // length includes the '<'. For a root element Chapters it is 9, and substr(1, 8) is the
        // name.
        return rest.substr(1, length - 1);
    }
}

// ---- psc: Podlove Simple Chapters ----------------------------------------------

// A root element "chapters" holding "chapter" elements whose attributes
// carry everything.
std::vector<ListedChapter> readPsc(std::string_view text) {
    XmlReader xml(text);
    const XmlEvent root = xml.next();
    // The prefix is left out of the comparison, so a list is read under another prefix than psc,
    // or under none.
    if (XmlReader::localName(root.name) != "chapters")
        refuse(root.line, "the root element is <" + root.name + ">, not <psc:chapters>");
    std::vector<ListedChapter> chapters;
    // The end event that stops this loop is the root's, because the inner loop uses up the end of
    // each chapter element.
    for (XmlEvent event = xml.next(); event.kind != XmlKind::end; event = xml.next()) {
        if (event.kind == XmlKind::text) {
            if (!blankText(event.text)) refuse(event.line, "text where only chapters belong");
            continue;
        }
        if (XmlReader::localName(event.name) != "chapter") refuse(event.line, "unexpected element <" + event.name + ">");
        // Reads up to the chapter's own end, which follows at once for an empty-element tag. event
        // keeps the chapter's attributes meanwhile.
        for (XmlEvent inner = xml.next(); inner.kind != XmlKind::end; inner = xml.next()) {
            if (inner.kind == XmlKind::start) refuse(inner.line, "unexpected element <" + inner.name + "> in a chapter");
            if (!blankText(inner.text)) refuse(inner.line, "text where only chapters belong");
        }
        const auto start = event.attributes.find("start");
        if (start == event.attributes.end()) refuse(event.line, "the chapter has no start");
        const int line = event.attributeLines["start"];
        const auto value = clockValue(start->second);
        if (!value) refuseClock(line, start->second, "start=\"" + start->second + "\" is not a time HH:MM:SS.mmm");
        const auto title = event.attributes.find("title");
        // An empty title attribute is kept as an empty title; without the attribute the chapter
        // has none.
        chapters.push_back(
            {*value, title == event.attributes.end() ? std::nullopt : std::optional(title->second), line});
    }
    xml.next();  // the end of the document, or a refusal of what follows the root
    return chapters;
}

// ---- Matroska chapters XML ------------------------------------------------------

// What `mkvextract chapters` writes and `mkvmerge --chapters` reads: <Chapters>,
// an <EditionEntry>, its <ChapterAtom>s, each with a <ChapterTimeStart> and
// <ChapterDisplay>s of a <ChapterString> in <ChapterLanguage>s. Nested
// chapters are taken as chapters of their own, in the document's order.
// A file takes one edition here: a second one, or an ordered edition (whose
// times are parts of segments to play), is refused rather than merged.
// Elements the chapters have no use for are passed over.
class MatroskaChaptersReader {
public:
    explicit MatroskaChaptersReader(std::string_view text) : xml_(text) {}

    // To be called once: it reads the document to its end and moves chapters_ out of the reader.
    std::vector<ListedChapter> read() {
        const XmlEvent root = xml_.next();
        if (root.name != "Chapters") refuse(root.line, "the root element is <" + root.name + ">, not <Chapters>");
        for (XmlEvent event = xml_.next(); event.kind != XmlKind::end; event = xml_.next()) {
            if (event.kind == XmlKind::text) {
                layout(event, root);
            } else if (event.name == "EditionEntry") {
                edition(event);
            } else {
                refuse(event.line, "unexpected element <" + event.name + "> in <Chapters>");
            }
        }
        xml_.next();  // the end of the document, or a refusal of what follows the root
        return std::move(chapters_);
    }

private:
    struct Display {
        std::vector<std::string> languages;  // ChapterLanguage, then ChapLanguageIETF
        std::optional<std::string> title;
    };

    // Blank text between elements is layout; any other is refused.
    static void layout(const XmlEvent& text, const XmlEvent& parent) {
        if (!blankText(text.text)) refuse(text.line, "text inside <" + parent.name + ">");
    }
    // Passes over an element and all it holds.
    void skip() {
        // The count starts at 1 for the element whose start tag the caller has already read. An
        // empty-element tag gives both a start and an end, so it leaves the count as it was.
        for (int depth = 1; depth > 0;) {
            const XmlEvent event = xml_.next();
            if (event.kind == XmlKind::start) ++depth;
            if (event.kind == XmlKind::end) --depth;
        }
    }
    // The text an element holds, which is all it may hold.
    std::string textOf(const XmlEvent& element) {
        // Joins the text events, which comments and CDATA sections split up. Blanks at the ends
        // are kept; callers trim them where they matter.
        std::string out;
        for (XmlEvent event = xml_.next(); event.kind != XmlKind::end; event = xml_.next()) {
            if (event.kind == XmlKind::start)
                refuse(event.line, "<" + event.name + "> inside <" + element.name + ">, which holds text");
            out += event.text;
        }
        return out;
    }

    void edition(const XmlEvent& entry) {
        // The count is kept for the whole document. One without an edition is not refused here but
        // gives no chapters, and checkChapters refuses that.
        if (++editions_ > 1)
            refuse(entry.line, "a second edition (EditionEntry): a file takes the chapters of one; keep one");
        for (XmlEvent event = xml_.next(); event.kind != XmlKind::end; event = xml_.next()) {
            if (event.kind == XmlKind::text) {
                layout(event, entry);
            } else if (event.name == "ChapterAtom") {
                atom(event);
            } else if (event.name == "EditionFlagOrdered") {
                // The text is used up to the element's end whatever it says. A flag other than "1"
                // lets the edition pass as an ordinary one.
                if (trimmed(textOf(event)) == "1")
                    refuse(event.line, "an ordered edition: its chapters are parts of segments to play, not marks in one file");
            } else {
                skip();
            }
        }
    }

    void atom(const XmlEvent& element) {
        // The chapter stands before those nested in it, whatever the order of its elements.
        const std::size_t slot = chapters_.size();
        // Takes the chapter's place in the list now, ahead of its nested ones; the end of this
        // function fills it in. It is reached by index and not by reference, because the nested
        // atoms push to chapters_ too and may move its elements.
        chapters_.push_back({0, std::nullopt, element.line});
        std::optional<std::int64_t> start, end;
        int startLine = 0, endLine = 0;
        std::vector<Display> displays;
        for (XmlEvent event = xml_.next(); event.kind != XmlKind::end; event = xml_.next()) {
            if (event.kind == XmlKind::text) {
                layout(event, element);
            } else if (event.name == "ChapterTimeStart" || event.name == "ChapterTimeEnd") {
                const bool isStart = event.name == "ChapterTimeStart";
                // endLine is 0 until an end has been read, since lines count from 1, so it tells a
                // repeated end just as has_value() tells a repeated start.
                if (isStart ? start.has_value() : endLine != 0) refuse(event.line, "the chapter has two <" + event.name + ">");
                const std::string time(trimmed(textOf(event)));
                const auto value = clockValue(time);
                if (!value) refuseClock(event.line, time, "\"" + time + "\" is not a time HH:MM:SS.nnnnnnnnn");
                (isStart ? start : end) = value;
                (isStart ? startLine : endLine) = event.line;
            } else if (event.name == "ChapterDisplay") {
                displays.push_back(display(event));
                // The first display read in the document settles the list's language, by the first
                // of its languages. display() leaves at least one in the vector, so front() is
                // valid.
                if (!language_) language_ = displays.back().languages.front();
            } else if (event.name == "ChapterAtom") {
                // The nested call reads up to that atom's own end tag, so this loop goes on with
                // the next child of the present one.
                atom(event);
            } else {
                skip();
            }
        }
        if (!start) refuse(element.line, "the chapter has no <ChapterTimeStart>");
        // An end equal to the start passes. The end is needed for this check alone and is not
        // stored with the chapter.
        if (end && *end < *start)
            refuse(endLine, "the chapter ends at " + clockText(*end) + ", before its start " + clockText(*start));
        // Done after the loop because a start or a display may come after the nested atoms. The
        // line stored is that of the start, so that checkChapters points there when the start is
        // out of order.
        chapters_[slot] = {*start, titleOf(displays), startLine};
    }

    Display display(const XmlEvent& element) {
        Display display;
        // Gathered apart so that these stand behind the ChapterLanguage entries, whatever the
        // order in the document. The front of languages, which may become the list's language, is
        // then a ChapterLanguage where there is one.
        std::vector<std::string> ietf;
        for (XmlEvent event = xml_.next(); event.kind != XmlKind::end; event = xml_.next()) {
            if (event.kind == XmlKind::text) {
                layout(event, element);
            } else if (event.name == "ChapterString") {
                if (display.title) refuse(event.line, "the ChapterDisplay has two <ChapterString>");
                display.title = textOf(event);
            } else if (event.name == "ChapterLanguage" || event.name == "ChapLanguageIETF") {
                (event.name == "ChapterLanguage" ? display.languages : ietf).emplace_back(trimmed(textOf(event)));
            } else {
                skip();
            }
        }
        if (!display.title) refuse(element.line, "the ChapterDisplay has no <ChapterString>");
        display.languages.insert(display.languages.end(), ietf.begin(), ietf.end());
        if (display.languages.empty()) display.languages.push_back("eng");  // Matroska's default
        return display;
    }

    // The title in the list's language (its first display's), else in "und",
    // else the chapter's first.
    std::optional<std::string> titleOf(const std::vector<Display>& displays) const {
        // With "eng" as the list's language, a chapter with displays in "ger" and "und" gets the
        // "und" title, and one with "ger" and "fre" gets the "ger" title if that stands first. A
        // chapter without displays has no title.
        for (const char* wanted : {language_ ? language_->c_str() : "", "und"}) {
            for (const Display& display : displays)
                if (std::count(display.languages.begin(), display.languages.end(), wanted)) return display.title;
        }
        return displays.empty() ? std::nullopt : displays.front().title;
    }

    XmlReader xml_;
    std::vector<ListedChapter> chapters_;
    // Set once and kept for the whole document, so that the titles of a list in several languages
    // are taken from the same one wherever a chapter has it.
    std::optional<std::string> language_;
    int editions_ = 0;
};

// ---- csv ----------------------------------------------------------------------

// RFC 4180 records: quoted fields may hold commas, doubled quotes and line ends.
struct Record {
    // The line on which the record begins, which the refusal for a wrong number of fields names.
    int line;
    std::vector<std::string> fields;
    std::vector<int> lines;  // where each field starts: a quoted one may span lines
};

std::vector<Record> csvRecords(std::string_view text) {
    std::vector<Record> records;
    int line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        // Made before the fields are read, so it keeps the record's first line while line moves on
        // through quoted line ends.
        Record record{line, {}, {}};
        std::string field;
        for (;;) {
            record.lines.push_back(line);
            // A quote opens a quoted field as its first character. One that comes after other text
            // is refused by the loop further down.
            if (i < text.size() && text[i] == '"' && field.empty()) {
                const int opened = line;
                for (++i;; ++i) {
                    if (i >= text.size()) refuse(opened, "a quoted field is not closed");
                    if (text[i] == '"') {
                        // Of a doubled quote one goes into the field. The ++i here and the one in
                        // the loop's head together pass both.
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            field += '"';
                            ++i;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    if (text[i] == '\n') ++line;
                    field += text[i];
                }
                if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n')
                    refuse(line, "text after a quoted field");
            }
            // After a quoted field there is nothing left for this loop, since the check above lets
            // through a comma, a line end or the end of the text and nothing else.
            while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                if (text[i] == '"') refuse(line, "a quote inside an unquoted field");
                field += text[i++];
            }
            record.fields.push_back(std::move(field));
            field.clear();
            if (i < text.size() && text[i] == ',') {
                // The loop goes round again even when the comma was the last byte of the text, so
                // "5," has two fields, the second one empty.
                ++i;
                continue;
            }
            break;
        }
        // The two tests run one after the other, so "\r\n" is passed as a single line end.
        if (i < text.size() && text[i] == '\r') ++i;
        if (i < text.size() && text[i] == '\n') ++i;
        ++line;
        // A blank line holds no record.
        if (!(record.fields.size() == 1 && trimmed(record.fields[0]).empty())) records.push_back(std::move(record));
    }
    return records;
}

std::vector<ListedChapter> readCsv(std::string_view text) {
    const std::vector<Record> records = csvRecords(text);
    if (records.empty()) refuse(1, "no header line");
    // -1 means that the header has no such column; start has to be there, title need not. The
    // names match in either case, and of two columns with the same name the later one counts.
    int startColumn = -1, titleColumn = -1;
    const Record& header = records.front();
    for (std::size_t i = 0; i < header.fields.size(); ++i) {
        const std::string name = lowered(trimmed(header.fields[i]));
        if (name == "start") startColumn = static_cast<int>(i);
        if (name == "title") titleColumn = static_cast<int>(i);
    }
    if (startColumn < 0) refuse(header.line, "the header names no \"start\" column");
    std::vector<ListedChapter> chapters;
    for (std::size_t r = 1; r < records.size(); ++r) {
        const Record& record = records[r];
        // This makes the two column numbers valid for the record, whose fields and lines are
        // indexed with them below.
        if (record.fields.size() != header.fields.size())
            refuse(record.line, std::to_string(record.fields.size()) + " fields where the header has " +
                                    std::to_string(header.fields.size()));
        const std::string_view field = trimmed(record.fields[static_cast<std::size_t>(startColumn)]);
        // A colon decides how the field is read: "1:30" is a clock and gives 90 seconds, "90.5" is
        // plain seconds.
        const auto start = field.find(':') == std::string_view::npos ? decimalSeconds(field) : clockValue(field);
        const int line = record.lines[static_cast<std::size_t>(startColumn)];
        if (!start) refuseClock(line, field, "\"" + std::string(field) + "\" is not a start in seconds");
        // The title is taken without trimming. An empty field is an empty title, while a list
        // without the column has chapters with no title.
        chapters.push_back({*start,
                            titleColumn < 0 ? std::nullopt
                                            : std::optional(record.fields[static_cast<std::size_t>(titleColumn)]),
                            line});
    }
    return chapters;
}

// ---- txt ----------------------------------------------------------------------

// A line's text up to its first blank.
std::string_view firstWord(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && !isBlank(text[end])) ++end;
    return text.substr(0, end);
}

// The clock at the start of a line and the rest after its blanks.
std::optional<std::pair<std::int64_t, std::string_view>> clockLine(std::string_view text) {
    // A line that starts with a blank has an empty first word and so is no clock line. A tab ends
    // the word just as a space does, which matters to the order of the tests in recognise.
    std::size_t end = 0;
    while (end < text.size() && !isBlank(text[end])) ++end;
    const auto start = clockValue(text.substr(0, end));
    if (!start) return std::nullopt;
    std::string_view rest = text.substr(end);
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    // The rest is a view into the line. It is empty for a time that stands alone, and it keeps
    // blanks at its end.
    return std::make_pair(*start, rest);
}

std::vector<ListedChapter> readTxt(std::string_view text) {
    std::vector<ListedChapter> chapters;
    for (const Line& line : linesOf(text)) {
        if (trimmed(line.text).empty()) continue;
        const auto parsed = clockLine(line.text);
        if (!parsed) refuseClock(line.number, firstWord(line.text), "not a line \"HH:MM:SS.mmm Title\"");
        // A time alone is an untitled chapter, as the txt writer gives one.
        std::optional<std::string> title;
        if (!parsed->second.empty()) title = std::string(parsed->second);
        chapters.push_back({parsed->first, std::move(title), line.number});
    }
    return chapters;
}

// ---- Audacity labels ------------------------------------------------------------

// A line's tab-separated fields.
std::vector<std::string_view> tabFields(std::string_view text) {
    // A line with n tabs gives n + 1 fields, empty ones included, so fields[0] is there even for
    // an empty line.
    std::vector<std::string_view> fields;
    for (std::size_t tab; (tab = text.find('\t')) != std::string_view::npos;) {
        fields.push_back(text.substr(0, tab));
        text.remove_prefix(tab + 1);
    }
    fields.push_back(text);
    return fields;
}

// Seconds as Audacity writes them ("61.234000"); a comma as the decimal mark
// too, as some of its versions wrote in some languages.
std::optional<std::int64_t> labelSeconds(std::string_view text) {
    std::string decimal(trimmed(text));
    // Turns one comma into a dot: "61,234" becomes "61.234". "1,234.5" would then have two dots,
    // and decimalSeconds refuses it.
    if (const std::size_t comma = decimal.find(','); comma != std::string::npos) decimal[comma] = '.';
    return decimalSeconds(decimal);
}

// An Audacity label track: "start<TAB>end<TAB>label" a line, a point label's
// end equal to its start. A spectral label adds a line "\<TAB>low<TAB>high"
// of frequencies, which a chapter has no use for. Audacity also reads
// "start<TAB>label" as a point label, so that is read here too.
std::vector<ListedChapter> readAudacity(std::string_view text) {
    std::vector<ListedChapter> chapters;
    for (const Line& line : linesOf(text)) {
        if (trimmed(line.text).empty()) continue;
        const std::vector<std::string_view> fields = tabFields(line.text);
        // A line of frequencies belongs to the label before it, so it adds no chapter and cannot
        // come first.
        if (fields[0] == "\\") {
            if (chapters.empty()) refuse(line.number, "a line of frequencies before any label");
            continue;
        }
        if (fields.size() > 3) refuse(line.number, "more than three tab-separated fields (start, end, label)");
        const auto start = labelSeconds(fields[0]);
        if (!start) refuse(line.number, "\"" + std::string(fields[0]) + "\" is not a start in seconds");
        // With two fields the second decides what the line is: 10 and 20 are a start and an end
        // without a label, 10 and Intro are a start and a label. With three fields the second has
        // to be an end, as the next check asks.
        std::optional<std::int64_t> end = fields.size() > 1 ? labelSeconds(fields[1]) : std::nullopt;
        if (fields.size() == 3 && !end) refuse(line.number, "\"" + std::string(fields[1]) + "\" is not an end in seconds");
        if (end && *end < *start)
            refuse(line.number, "the end " + clockText(*end) + " is before the start " + clockText(*start));
        // A line without a label gives an empty title, not a missing one.
        const std::string_view title = fields.size() == 3 ? fields[2] : fields.size() == 2 && !end ? fields[1] : "";
        chapters.push_back({*start, std::string(title), line.number});
    }
    return chapters;
}

// Whether a line reads as a label "start<TAB>end[<TAB>label]".
bool labelLine(std::string_view text) {
    const std::vector<std::string_view> fields = tabFields(text);
    // This asks for more than readAudacity does. Both times have to read, because a start followed
    // by a tab and a label could just as well be a line of txt.
    return fields.size() >= 2 && labelSeconds(fields[0]) && labelSeconds(fields[1]);
}

// ---- a YouTube description ------------------------------------------------------

// What a description's chapter line may put between the time and the title:
// a hyphen, an en or em dash, a colon or a bar.
constexpr std::string_view titleSeparators[] = {"-", "\xE2\x80\x93", "\xE2\x80\x94", ":", "|"};

// "[H:]M:SS Title", the time and the title, a separator between them dropped.
// The time has no fraction: YouTube links whole seconds.
struct DescriptionLine {
    std::string_view time;  // as written, also when it is no time
    // None when the line has the right shape but its value is no time, as in "1:75". readYoutube
    // can then name that fault instead of refusing the line as a whole.
    std::optional<std::int64_t> start;
    std::string_view title;
};

std::optional<DescriptionLine> descriptionLine(std::string_view text) {
    text = trimmed(text);
    // The time: digits, then one or two more groups after a colon.
    std::size_t end = 0;
    // Reads up to three groups of digits. In "1:02:03 End" it stops with end at 7. "12 songs"
    // leaves the loop after one group and is refused below for want of a colon.
    for (int groups = 0; groups < 3; ++groups) {
        // A colon without a digit after it does not belong to the time. In "0:00: Intro" the
        // second colon is left over and is dropped as a separator.
        if (groups > 0 && !(end + 1 < text.size() && text[end] == ':' && isDigit(text[end + 1]))) break;
        if (groups > 0) ++end;
        if (end >= text.size() || !isDigit(text[end])) return std::nullopt;
        while (end < text.size() && isDigit(text[end])) ++end;
    }
    if (end + 1 < text.size() && text[end] == ':' && isDigit(text[end + 1])) return std::nullopt;  // a fourth group
    const std::string_view time = text.substr(0, end);
    std::string_view rest = text.substr(end);
    if (time.find(':') == std::string_view::npos) return std::nullopt;
    const bool separated = std::any_of(std::begin(titleSeparators), std::end(titleSeparators),
                                       [&](std::string_view s) { return rest.rfind(s, 0) == 0; });
    // After the digits a blank, a separator or nothing has to follow, so "1:23.5 Verse" and
    // "1:30pm" are not taken for chapter lines.
    if (!rest.empty() && !isBlank(rest.front()) && !separated) return std::nullopt;
    rest = trimmed(rest);
    // Drops one separator and then stops: "0:00 - - Intro" keeps the second hyphen in its title.
    for (const std::string_view separator : titleSeparators) {
        if (rest.rfind(separator, 0) == 0) {
            rest = trimmed(rest.substr(separator.size()));
            break;
        }
    }
    return DescriptionLine{time, clockValue(time), rest};
}

// "Chapters:", "Timestamps", ...: a line that heads the chapter lines.
bool headingLine(std::string_view text) {
    std::string heading = lowered(trimmed(text));
    // The colon is taken off first and the blanks before it afterwards, so "Timestamps :" is a
    // heading as well.
    if (!heading.empty() && heading.back() == ':') heading.pop_back();
    static const std::set<std::string> headings = {"chapters", "chapter list", "timestamps", "time stamps",
                                                   "timecodes", "contents", "table of contents", "tracklist",
                                                   "track list"};
    return headings.count(std::string(trimmed(heading))) > 0;
}

std::vector<ListedChapter> readYoutube(std::string_view text) {
    std::vector<ListedChapter> chapters;
    for (const Line& line : linesOf(text)) {
        if (trimmed(line.text).empty() || headingLine(line.text)) continue;
        const auto parsed = descriptionLine(line.text);
        // Other text is refused rather than passed over, so the chapter lines have to be cut out
        // of the description around them.
        if (!parsed) refuse(line.number, "not a chapter line \"0:00 Title\" or a heading such as \"Chapters:\"");
        if (!parsed->start) refuseClock(line.number, parsed->time, "\"" + std::string(parsed->time) + "\" is not a time M:SS or H:MM:SS");
        chapters.push_back({*parsed->start, std::string(parsed->title), line.number});
    }
    return chapters;
}

// ---- the rules every list keeps ------------------------------------------------

void checkBytes(std::string_view text) {
    // Has to run before the format is guessed and read. Several searches there ask strchr whether
    // a byte is in a set, and strchr finds a NUL in each set, as its terminator.
    for (const Line& line : linesOf(text)) {
        if (line.text.find('\0') != std::string_view::npos) refuse(line.number, "a NUL byte");
        // The line passes if validUtf8 gives it back unchanged.
        if (validUtf8(line.text) != line.text) refuse(line.number, "not valid UTF-8");
    }
}

// Runs on what a reader has returned, so these rules hold for each format alike. The chapters are
// not sorted: the starts have to rise as they stand, and two equal ones are refused.
void checkChapters(const std::vector<ListedChapter>& chapters) {
    if (chapters.empty()) refuse(0, "the list holds no chapters (chapters set FILE --clear removes them all)");
    if (chapters.size() > mostChapters) refuse(0, "more than 65535 chapters");
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const ListedChapter& chapter = chapters[i];
        if (chapter.start < 0) refuse(chapter.line, "the start " + clockText(chapter.start) + " is negative");
        if (i > 0 && chapter.start <= chapters[i - 1].start)
            refuse(chapter.line, "the start " + clockText(chapter.start) + " is not after the start " +
                                     clockText(chapters[i - 1].start) + " before it");
        if (chapter.title && chapter.title->find('\0') != std::string::npos)
            refuse(chapter.line, "the title holds a NUL character");
        if (chapter.title && validUtf8(*chapter.title) != *chapter.title)
            refuse(chapter.line, "the title is not valid UTF-8");
    }
}

std::string_view withoutBom(std::string_view text) {
    // The marks that tell the formats apart are looked for at the start of the text, and these
    // three bytes would hide them.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.remove_prefix(3);
    return text;
}

}  // namespace

const std::vector<std::pair<ListFormat, const char*>>& listFormats() {
    // The one table of names. listFormatNamed, nameOf and readList's message about an unknown
    // format go through it, so a format left out here could not be chosen by name.
    static const std::vector<std::pair<ListFormat, const char*>> all = {
        {ListFormat::ffmetadata, "ffmetadata"}, {ListFormat::ogm, "ogm"},   {ListFormat::matroska, "matroska"},
        {ListFormat::cue, "cue"},               {ListFormat::podcast, "podcast"}, {ListFormat::psc, "psc"},
        {ListFormat::csv, "csv"},               {ListFormat::json, "json"}, {ListFormat::txt, "txt"},
        {ListFormat::audacity, "audacity"},     {ListFormat::youtube, "youtube"}};
    return all;
}

std::optional<ListFormat> listFormatNamed(std::string_view name) {
    // The name has to match exactly, capitals included.
    for (const auto& [format, formatName] : listFormats())
        if (name == formatName) return format;
    return std::nullopt;
}

const char* nameOf(ListFormat format) {
    for (const auto& [known, name] : listFormats())
        if (known == format) return name;
    return "?";
}

std::optional<ListFormat> recognise(std::string_view text) {
    text = withoutBom(text);
    if (text.rfind(";FFMETADATA", 0) == 0) return ListFormat::ffmetadata;
    std::string_view start = text;
    while (!start.empty() && std::isspace(static_cast<unsigned char>(start.front()))) start.remove_prefix(1);
    if (start.empty()) return std::nullopt;
    // XML with another root goes to the psc reader too, which refuses it with the name of the root
    // it found.
    if (start.front() == '<') return xmlRootName(start) == "Chapters" ? ListFormat::matroska : ListFormat::psc;
    if (start.front() == '{') return ListFormat::podcast;
    if (start.front() == '[') return ListFormat::json;
    // From here on the first line that is not blank decides. The order of the tests matters,
    // because some later ones would also accept lines that belong to an earlier one.
    const std::string_view first = trimmed(start.substr(0, start.find('\n')));
    const std::string lower = lowered(first);
    // Asking for a digit keeps a heading such as "Chapters:" from being taken for ogm. The size is
    // tested first, so that lower[7] exists.
    if (lower.rfind("chapter", 0) == 0 && lower.size() > 7 && isDigit(lower[7])) return ListFormat::ogm;
    static const std::set<std::string> cueWords = {"REM", "FILE", "TITLE", "PERFORMER", "SONGWRITER",
                                                   "CATALOG", "CDTEXTFILE", "TRACK"};
    if (cueWords.count(keywordOf(first).first)) return ListFormat::cue;
    // Has to come before the txt test. A label with the tab-separated fields 0.0, 5.0 and Intro
    // would pass there as well, as a start at 0 with the rest of the line for its title.
    if (labelLine(first)) return ListFormat::audacity;
    // A description's times have no fraction, the times txt writes always one:
    // a list with one such time is txt. A txt list of whole seconds reads the
    // same either way, but for a separator before its titles.
    if (const auto line = descriptionLine(first); headingLine(first) || (line && line->start)) {
        const std::vector<Line> lines = linesOf(start);
        // Looks through the whole list and not just its first line: "0:00 Intro" followed by
        // "1:30.500 Verse" is txt. The dot has to stand in the first word, so one in a title does
        // not count.
        const bool fractions = std::any_of(lines.begin(), lines.end(), [](const Line& l) {
            return firstWord(l.text).find('.') != std::string_view::npos && clockLine(l.text);
        });
        if (!fractions) return ListFormat::youtube;
    }
    if (clockLine(first)) return ListFormat::txt;
    if (first.find(',') != std::string_view::npos) {
        // Goes through the comma-separated names until one of them is "start". A comma by itself
        // does not make a line the header of a csv list.
        for (std::string_view rest = lower;;) {
            const std::size_t comma = rest.find(',');
            if (trimmed(rest.substr(0, comma)) == "start") return ListFormat::csv;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return std::nullopt;
}

ListReading readList(std::string_view text, std::optional<ListFormat> format) {
    // Refusals thrown by the checks and the readers end here and become the message returned.
    // Other exceptions go on to the caller.
    try {
        text = withoutBom(text);
        // The steps build on one another: the mark is off before the first bytes are looked at,
        // and the bytes are checked before recognise or a reader sees them. A format given by the
        // caller skips the guess but not the checks.
        checkBytes(text);
        if (!format) format = recognise(text);
        if (!format) {
            std::string names;
            for (const auto& [known, name] : listFormats()) names += (names.empty() ? "" : ", ") + std::string(name);
            refuse(0, "the list's format is not recognised as any of " + names + "; name it with --format");
        }
        std::vector<ListedChapter> chapters;
        switch (*format) {
            case ListFormat::ffmetadata: chapters = readFfmetadata(text); break;
            case ListFormat::ogm: chapters = readOgm(text); break;
            case ListFormat::cue: chapters = readCue(text); break;
            case ListFormat::podcast: chapters = readPodcast(text); break;
            case ListFormat::psc: chapters = readPsc(text); break;
            case ListFormat::matroska: chapters = MatroskaChaptersReader(text).read(); break;
            case ListFormat::csv: chapters = readCsv(text); break;
            case ListFormat::json: chapters = readOwnJson(text); break;
            case ListFormat::txt: chapters = readTxt(text); break;
            case ListFormat::audacity: chapters = readAudacity(text); break;
            case ListFormat::youtube: chapters = readYoutube(text); break;
        }
        checkChapters(chapters);
        // Either the list is filled in and the message empty, as here, or the message is filled in
        // and there is no list.
        return {ChapterList{*format, std::move(chapters)}, {}};
    } catch (const Refusal& refusal) {
        // The reason quotes the list: make it one line of valid UTF-8.
        std::string reason = validUtf8(refusal.reason);
        for (char& c : reason)
            if (c == '\n' || c == '\r') c = ' ';
        return {std::nullopt, refusal.line > 0 ? "line " + std::to_string(refusal.line) + ": " + reason : reason};
    }
}

std::int64_t precisionOf(ListFormat format) {
    // The steps are in nanoseconds: 1000000 is a millisecond and 1000 a microsecond. The youtube
    // format has whole seconds, and the formats not named get a step of a single nanosecond.
    switch (format) {
        case ListFormat::ogm:
        case ListFormat::psc:
        case ListFormat::txt: return 1000000;
        // A frame lasts 13333333.3 nanoseconds. The integer division drops the fraction and the +
        // 1 makes it 13333334, so the step is no shorter than a frame.
        case ListFormat::cue: return nanosPerSecond / 75 + 1;
        case ListFormat::audacity: return 1000;
        case ListFormat::youtube: return nanosPerSecond;
        default: return 1;
    }
}

std::string clockText(std::int64_t nanoseconds) {
    const bool negative = nanoseconds < 0;
    // Cuts to the millisecond instead of rounding: 3661234999999 gives "01:01:01.234". Two starts
    // less than a millisecond apart may therefore print the same in a message.
    const std::int64_t millis = (negative ? -nanoseconds : nanoseconds) / 1000000;
    char text[48];
    // Two digits are the least width of the hours, not a limit, so 100 hours print as "100". The
    // sign is written apart because the units are taken from the absolute value.
    std::snprintf(text, sizeof text, "%s%02lld:%02lld:%02lld.%03lld", negative ? "-" : "",
                  static_cast<long long>(millis / 3600000), static_cast<long long>(millis / 60000 % 60),
                  static_cast<long long>(millis / 1000 % 60), static_cast<long long>(millis % 1000));
    return text;
}

}  // namespace chapters_tool
