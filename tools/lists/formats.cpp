// SPDX-License-Identifier: MIT
#include "lists/formats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "lists/list_text.h"
#include "lists/xml_text.h"
#include "cli/terminal_text.h"

namespace chapters_tool {

namespace {

// The library counts chapters in 16 bits.
constexpr std::size_t mostChapters = 65535;

// One row a format: its reader (none: `set` cannot read it), its writer (of
// several files in one document, or of one; none: `list` cannot write it),
// and what the writer needs to know of it.
struct Row {
    ListFormat format;
    // The name matched by listFormatNamed and formatNamed, and shown in refusals.
    const char* name;
    std::vector<ListedChapter> (*read)(std::string_view text);
    // At most one of the two writers is set in a row. This one also makes FormatInfo::severalFiles
    // true, and render hands it the whole vector.
    std::string (*writeFiles)(const std::vector<ListedFile>& files);
    std::string (*writeFile)(const ListedFile& file);
    const char* description;
    bool wantsEnds;
    bool negativeStarts;  // its times may lie before zero
    // When true, unwritable accepts the file before it looks at any start, so negativeStarts has
    // no effect.
    bool anyStart;        // it holds any start the library gives (null where none is a number)
    bool xml;             // its text is XML's, which forbids some characters
};

// In the order `set`'s --help shows them; `list` shows its own two first.
const std::vector<Row>& rows() {
    // The initialisers are positional: the four flags at the end are wantsEnds, negativeStarts,
    // anyStart and xml, in that order. Built once and kept for the whole run, so references from
    // rowOf stay valid.
    static const std::vector<Row> all = {
        {ListFormat::ffmetadata, "ffmetadata", readFfmetadata, ffmetadataOf, nullptr,
         "FFmpeg's metadata text (ffmpeg -i FILE.ffmeta)", true, true, false, false},
        {ListFormat::ogm, "ogm", readOgm, nullptr, ogmOf,
         "CHAPTER01=00:00:00.000 / CHAPTER01NAME= (mkvmerge --chapters)", false, false, false, false},
        {ListFormat::matroska, "matroska", readMatroska, nullptr, matroskaOf,
         "Matroska chapters XML (mkvextract chapters, mkvpropedit --chapters)", true, false, false, true},
        {ListFormat::cue, "cue", readCue, cueOf, nullptr, "a CUE sheet, INDEX in 75 frames a second", false, false,
         false, false},
        {ListFormat::podcast, "podcast", readPodcast, nullptr, podcastOf, "Podcasting 2.0 chapters JSON", false, true,
         false, false},
        {ListFormat::psc, "psc", readPsc, nullptr, pscOf, "Podlove Simple Chapters XML", false, false, false, true},
        {ListFormat::csv, "csv", readCsv, nullptr, csvOf, "index,start,title (RFC 4180)", false, true, false, false},
        {ListFormat::json, "json", readOwnJson, jsonOf, nullptr,
         "[{\"file\", \"chapters\": [{\"index\", \"start\", \"title\"}]}]", false, true, true, false},
        {ListFormat::txt, "txt", readTxt, nullptr, txtOf, "HH:MM:SS.mmm Title, one chapter a line (audiobook tools)",
         false, false, false, false},
        {ListFormat::audacity, "audacity", readAudacity, nullptr, audacityOf,
         "start<TAB>end<TAB>label in seconds (Audacity's labels)", true, false, false, false},
        {ListFormat::youtube, "youtube", readYoutube, nullptr, nullptr, "", false, false, false, false},
        {ListFormat::table, "table", nullptr, tableOf, nullptr, "index, seconds, H:MM:SS.mmm and title (the default)",
         false, true, true, false},
    };
    return all;
}

const Row& rowOf(ListFormat format) {
    // The search result is dereferenced without a test for the end, so every ListFormat value must
    // have a row; a new enumerator needs one before it is used.
    const std::vector<Row>& all = rows();
    return *std::find_if(all.begin(), all.end(), [&](const Row& row) { return row.format == format; });
}

// The rules every list keeps.
void checkBytes(std::string_view text) {
    // Going line by line lets a refusal name the line of the bad byte.
    for (const Line& line : linesOf(text)) {
        if (line.text.find('\0') != std::string_view::npos) refuse(line.number, "a NUL byte");
        // validUtf8 returns repaired text, so any difference from the input means the line held
        // invalid bytes.
        if (validUtf8(line.text) != line.text) refuse(line.number, "not valid UTF-8");
    }
}

void checkChapters(const std::vector<ListedChapter>& chapters) {
    if (chapters.empty()) refuse(0, "the list holds no chapters (chapters set FILE --clear removes them all)");
    if (chapters.size() > mostChapters) refuse(0, "more than 65535 chapters");
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const ListedChapter& chapter = chapters[i];
        if (chapter.start < 0) refuse(chapter.line, "the start " + clockText(chapter.start) + " is negative");
        // Equal starts are refused too. Comparing neighbours is enough to order the whole list.
        if (i > 0 && chapter.start <= chapters[i - 1].start)
            refuse(chapter.line, "the start " + clockText(chapter.start) + " is not after the start " +
                                     clockText(chapters[i - 1].start) + " before it");
        if (chapter.title && chapter.title->find('\0') != std::string::npos)
            refuse(chapter.line, "the title holds a NUL character");
        if (chapter.title && validUtf8(*chapter.title) != *chapter.title)
            refuse(chapter.line, "the title is not valid UTF-8");
    }
}

// Only the view moves past the three bytes of the UTF-8 byte order mark; left in place, they would
// defeat tests of the text's first character.
std::string_view withoutBom(std::string_view text) {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.remove_prefix(3);
    return text;
}

}  // namespace

// Only rows with a reader are listed, so table is absent here and from the lookups built on this
// list.
const std::vector<std::pair<ListFormat, const char*>>& listFormats() {
    static const std::vector<std::pair<ListFormat, const char*>> all = [] {
        std::vector<std::pair<ListFormat, const char*>> read;
        for (const Row& row : rows())
            if (row.read) read.emplace_back(row.format, row.name);
        return read;
    }();
    return all;
}

// The match is exact and case-sensitive; "table" gives none, as it cannot be read.
std::optional<ListFormat> listFormatNamed(std::string_view name) {
    for (const auto& [format, formatName] : listFormats())
        if (name == formatName) return format;
    return std::nullopt;
}

// Searches the readable formats only, so table gives "?".
const char* nameOf(ListFormat format) {
    for (const auto& [known, name] : listFormats())
        if (known == format) return name;
    return "?";
}

std::optional<ListFormat> recognise(std::string_view text) {
    text = withoutBom(text);
    // Tested before white space is skipped, because readFfmetadata wants this signature at the
    // very start of the text.
    if (text.rfind(";FFMETADATA", 0) == 0) return ListFormat::ffmetadata;
    std::string_view start = text;
    while (!start.empty() && std::isspace(static_cast<unsigned char>(start.front()))) start.remove_prefix(1);
    if (start.empty()) return std::nullopt;
    // Any root element other than Chapters is taken as psc, so an unrelated XML text reaches
    // readPsc.
    if (start.front() == '<') return xmlRootName(start) == "Chapters" ? ListFormat::matroska : ListFormat::psc;
    if (start.front() == '{') return ListFormat::podcast;
    if (start.front() == '[') return ListFormat::json;
    // From here the first line that is not blank decides, and the first test to match wins, so the
    // order of the tests matters. The youtube test is also given the whole text.
    const std::string_view first = trimmed(start.substr(0, start.find('\n')));
    if (startsOgm(first)) return ListFormat::ogm;
    if (startsCue(first)) return ListFormat::cue;
    if (startsAudacity(first)) return ListFormat::audacity;
    if (readsAsYoutube(start, first)) return ListFormat::youtube;
    if (startsTxt(first)) return ListFormat::txt;
    if (startsCsv(first)) return ListFormat::csv;
    return std::nullopt;
}

// A refusal thrown by any step ends up in the catch below as ListReading::refusal with no list, so
// callers get a value for it, not an exception. The byte order mark goes first, then the bytes are
// checked, so that recognise and the reader work on valid UTF-8 without NULs.
ListReading readList(std::string_view text, std::optional<ListFormat> format) {
    try {
        text = withoutBom(text);
        checkBytes(text);
        if (!format) format = recognise(text);
        // The second test catches a format named by the caller that has no reader, such as table;
        // it gets the same refusal as an unrecognised text.
        if (!format || !rowOf(*format).read) {
            std::string names;
            for (const auto& [known, name] : listFormats()) names += (names.empty() ? "" : ", ") + std::string(name);
            refuse(0, "the list's format is not recognised as any of " + names + "; name it with --format");
        }
        std::vector<ListedChapter> chapters = rowOf(*format).read(text);
        checkChapters(chapters);
        return {ChapterList{*format, std::move(chapters)}, {}};
    } catch (const Refusal& refusal) {
        // The reason quotes the list: make it one line of valid UTF-8.
        std::string reason = validUtf8(refusal.reason);
        // Line ends become spaces to keep the promise of a one-line reason.
        for (char& c : reason)
            if (c == '\n' || c == '\r') c = ' ';
        return {std::nullopt, refusal.line > 0 ? "line " + std::to_string(refusal.line) + ": " + reason : reason};
    }
}

const std::vector<FormatInfo>& formats() {
    static const std::vector<FormatInfo> all = [] {
        std::vector<FormatInfo> written;
        // table and json are put first here and left out of the loop below, which would otherwise
        // list them twice.
        for (const ListFormat first : {ListFormat::table, ListFormat::json}) {
            const Row& row = rowOf(first);
            written.push_back({row.format, row.name, row.writeFiles != nullptr, row.description, row.wantsEnds});
        }
        for (const Row& row : rows()) {
            // A row with neither writer, as youtube's is, does not appear.
            if ((row.writeFiles || row.writeFile) && row.format != ListFormat::table && row.format != ListFormat::json)
                written.push_back({row.format, row.name, row.writeFiles != nullptr, row.description, row.wantsEnds});
        }
        return written;
    }();
    return all;
}

// Knows the writable formats only: "youtube" gives none here, though listFormatNamed finds it.
std::optional<ListFormat> formatNamed(std::string_view name) {
    for (const FormatInfo& info : formats()) {
        if (name == info.name) return info.format;
    }
    return std::nullopt;
}

const FormatInfo& infoOf(ListFormat format) {
    for (const FormatInfo& info : formats()) {
        if (info.format == format) return info;
    }
    // A format that cannot be written falls back to the first entry, which is table.
    return formats().front();
}

std::optional<std::string> unwritable(ListFormat format, const ListedFile& file) {
    const Row& row = rowOf(format);
    if (row.anyStart) return std::nullopt;
    for (const Chapter& chapter : file.chapters) {
        const std::string which = "chapter " + std::to_string(chapter.index);
        // The finite test stands first, so millisOf is not called on NaN or infinity. The sign is
        // judged in milliseconds, not on the raw start: -0.0001 s comes to 0 ms and passes.
        if (!std::isfinite(chapter.start) || std::fabs(chapter.start) >= longestStart ||
            (!row.negativeStarts && millisOf(chapter) < 0)) {
            char start[64];
            std::snprintf(start, sizeof start, "%g", chapter.start);
            return which + " starts at " + start + " s, which " + row.name + " cannot hold";
        }
    }
    return std::nullopt;
}

std::optional<std::string> changedInWriting(ListFormat format, const ListedFile& file) {
    if (!rowOf(format).xml) return std::nullopt;
    for (const Chapter& chapter : file.chapters) {
        // Compared with the repaired title, not the raw one, so bytes that validUtf8 alone
        // replaces are not reported as characters XML forbids. The first chapter affected ends the
        // search.
        if (chapter.title && xmlCharacters(*chapter.title) != validUtf8(*chapter.title)) {
            return "chapter " + std::to_string(chapter.index) +
                   "'s title holds characters XML forbids; they are written as U+FFFD";
        }
    }
    return std::nullopt;
}

// A format with writeFile gets only the first file and ignores the rest, so a caller with several
// files must look at FormatInfo::severalFiles first. No files for such a format, or a format
// without a writer, gives an empty string.
std::string render(ListFormat format, const std::vector<ListedFile>& files) {
    const Row& row = rowOf(format);
    if (row.writeFiles) return row.writeFiles(files);
    // One document, one file.
    if (files.empty() || !row.writeFile) return {};
    return row.writeFile(files.front());
}

}  // namespace chapters_tool
