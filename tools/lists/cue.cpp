// SPDX-License-Identifier: MIT
// A CUE sheet: a TRACK a chapter, its INDEX 01 in mm:ss:ff of 75 frames a second.
#include "lists/list_text.h"

#include <cctype>
#include <set>

#include "io/file_names.h"
#include "lists/clock.h"
#include "cli/terminal_text.h"

namespace chapters_tool {

namespace {

// The keyword of a CUE line and the rest after it.
std::pair<std::string, std::string_view> keywordOf(std::string_view line) {
    // Trimming first puts the keyword at offset 0, so its length also marks where the rest begins:
    // " index 01 00:10:00" gives "INDEX" and "01 00:10:00".
    line = trimmed(line);
    std::string keyword(firstWord(line));
    const std::size_t end = keyword.size();
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {keyword, trimmed(line.substr(end))};
}

// A CUE string: "in quotes" (no escapes) or one word.
std::optional<std::string> cueString(std::string_view text, int line) {
    if (text.empty()) return std::nullopt;
    // Unquoted text is taken whole, spaces included: TITLE Part One gives "Part One".
    if (text.front() != '"') return std::string(text);
    const std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos) refuse(line, "a quoted string is not closed");
    if (!trimmed(text.substr(close + 1)).empty()) refuse(line, "text after a quoted string");
    return std::string(text.substr(1, close - 1));
}

// CUE's clock, mm:ss:ff of 75 frames a second, as a count of frames; a
// clock that does not read is refused.
std::int64_t framesOf(std::string_view clock, int line) {
    // With no colon at all, first is npos and first + 1 wraps to 0, so the second search finds
    // nothing either and the clock is refused below.
    const std::size_t first = clock.find(':'), second = clock.find(':', first + 1);
    const auto minutes = first == std::string_view::npos ? std::nullopt : digitsValue(clock.substr(0, first), 9);
    const auto seconds = second == std::string_view::npos ? std::nullopt
                                                          : digitsValue(clock.substr(first + 1, second - first - 1), 2);
    const auto frames = second == std::string_view::npos ? std::nullopt : digitsValue(clock.substr(second + 1), 2);
    if (!minutes || !seconds || !frames) refuse(line, "\"" + std::string(clock) + "\" is not a time mm:ss:ff");
    if (*seconds > 59)
        refuse(line, "\"" + std::string(clock) + "\" has second " + std::to_string(*seconds) + "; seconds run to 59");
    if (*frames > 74) refuse(line, "\"" + std::string(clock) + "\" is not a time mm:ss:ff");
    // 01:02:37 is (60 + 2) * 75 + 37 = 4687 frames.
    return (*minutes * 60 + *seconds) * 75 + *frames;
}

// The reverse of framesOf: 4687 frames are 62 whole seconds and 37 frames, so 01:02:37. Minutes do
// not carry into hours; 75 minutes print as 75:00:00.
std::string framesClock(long long frames) {
    return formatted("%02lld:%02lld:%02lld", frames / 75 / 60, frames / 75 % 60, frames % 75, 0);
}

// A CUE string has no escapes: its quotes become apostrophes.
std::string quotedCue(const std::string& text) {
    std::string out = oneLine(validUtf8(text));
    // cueString ends a string at the next quote and refuses what follows, so Say "Hi" is written
    // as "Say 'Hi'".
    for (char& c : out) {
        if (c == '"') c = '\'';
    }
    return "\"" + out + "\"";
}

}  // namespace

// Each TRACK adds a chapter with a placeholder start of 0, which its INDEX 01 fills in later;
// indexed tells whether that has happened. A sheet without tracks gives an empty list, which
// checkChapters refuses.
std::vector<ListedChapter> readCue(std::string_view text) {
    static const std::set<std::string> ignored = {"REM", "PERFORMER", "SONGWRITER", "CATALOG", "CDTEXTFILE",
                                                  "FLAGS", "ISRC", "PREGAP", "POSTGAP", "ARRANGER",
                                                  "COMPOSER", "MESSAGE", "DISC_ID", "GENRE", "UPC_EAN"};
    std::vector<ListedChapter> chapters;
    bool inTrack = false, indexed = false, haveFile = false;
    int trackLine = 0;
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
            // The track before is checked while indexed and trackLine still describe it; after the
            // resets below, the check would judge the new track.
            endTrack();
            inTrack = true;
            indexed = false;
            trackLine = line.number;
            if (!haveFile) refuse(line.number, "a TRACK before the FILE line");
            chapters.push_back({0, std::nullopt, line.number});
        } else if (keyword == "TITLE") {
            // A TITLE before the first track names the whole sheet.
            if (inTrack) {
                // This asks whether a title was given, not what it says: a bare TITLE is kept as
                // "" and still rules out a second one.
                if (chapters.back().title) refuse(line.number, "the track has two titles");
                chapters.back().title = cueString(rest, line.number).value_or("");
            }
        } else if (keyword == "INDEX") {
            if (!inTrack) refuse(line.number, "an INDEX outside a track");
            const auto [number, time] = keywordOf(rest);
            if (!digitsValue(number, 2)) refuse(line.number, "not an INDEX nn mm:ss:ff line");
            // Skipped before its clock is read, so the time of an INDEX 00 or 02 is not checked.
            if (*digitsValue(number, 2) != 1) continue;  // a pregap or a sub-index
            if (indexed) refuse(line.number, "the track has two INDEX 01");
            const std::int64_t totalFrames = framesOf(time, line.number);
            // Adding 37 makes the division round to the nearest nanosecond: 2 frames are
            // 26666666.67 ns and give 26666667.
            chapters.back().start = (totalFrames * nanosPerSecond + 37) / 75;
            chapters.back().line = line.number;  // where the start stands
            indexed = true;
        } else {
            refuse(line.number, "unknown CUE command " + keyword);
        }
    }
    // No TRACK follows the last track, so its INDEX 01 is checked here.
    endTrack();
    return chapters;
}

std::string cueOf(const std::vector<ListedFile>& files) {
    std::string out;
    int track = 0;  // numbered on through every file of the sheet
    for (const ListedFile& file : files) {
        const std::string base = baseNameOf(file.name);
        // The size test comes first because size() - 4 would wrap on a shorter name and substr
        // would throw.
        const bool mp3 = base.size() > 4 && (base.substr(base.size() - 4) == ".mp3" ||
                                             base.substr(base.size() - 4) == ".MP3");
        out += "FILE " + quotedCue(terminalSafe(base)) + (mp3 ? " MP3\n" : " WAVE\n");
        for (const Chapter& chapter : file.chapters) {
            // Rounding to whole frames before the clock is split lets a carry reach the seconds:
            // 10.999 s is 824.925 frames, so 825, written 00:11:00.
            const long long frames = roundedUnits(chapter.start, 75);
            out += formatted("  TRACK %02lld AUDIO\n", ++track, 0, 0, 0);
            // TITLE is optional in a track; an empty title is kept as one.
            if (chapter.title) out += "    TITLE " + quotedCue(*chapter.title) + "\n";
            out += "    INDEX 01 " + framesClock(frames) + "\n";
        }
    }
    return out;
}

// These are fewer words than readCue accepts: a sheet that opens with GENRE or PREGAP is not
// recognised by its content, but is read when the format is named.
bool startsCue(std::string_view firstLine) {
    static const std::set<std::string> cueWords = {"REM", "FILE", "TITLE", "PERFORMER", "SONGWRITER",
                                                   "CATALOG", "CDTEXTFILE", "TRACK"};
    return cueWords.count(keywordOf(firstLine).first) > 0;
}

}  // namespace chapters_tool
