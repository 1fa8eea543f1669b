// SPDX-License-Identifier: MIT
// index,start,title as RFC 4180 has it; a start in seconds or as a clock.
#include "lists/list_text.h"

#include "lists/clock.h"

namespace chapters_tool {

namespace {

// RFC 4180 records: quoted fields may hold commas, doubled quotes and line ends.
struct Record {
    // The line the record starts on, counted from 1; refusals about the record as a whole point
    // here.
    int line;
    std::vector<std::string> fields;
    std::vector<int> lines;  // where each field starts: a quoted one may span lines
};

// Reads the text in one forward pass: each turn of the outer loop takes a record, each turn of the
// inner one a field. The line a,"b,c" gives the two fields a and b,c.
std::vector<Record> csvRecords(std::string_view text) {
    std::vector<Record> records;
    int line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        Record record{line, {}, {}};
        std::string field;
        for (;;) {
            record.lines.push_back(line);
            if (i < text.size() && text[i] == '"' && field.empty()) {
                // Kept apart because `line` moves on with each line end inside the quotes, while
                // an unclosed field is reported where it opened.
                const int opened = line;
                for (++i;; ++i) {
                    if (i >= text.size()) refuse(opened, "a quoted field is not closed");
                    if (text[i] == '"') {
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            field += '"';
                            // Steps over the first quote of the pair; the loop's own step takes
                            // the second, so a doubled quote adds one.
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
            while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                if (text[i] == '"') refuse(line, "a quote inside an unquoted field");
                field += text[i++];
            }
            record.fields.push_back(std::move(field));
            // A moved-from string has no specified content, and the test for an opening quote
            // needs an empty field.
            field.clear();
            // A comma promises another field even at the end of the text: "1,2," gives three, the
            // last one empty.
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            break;
        }
        // CRLF, a lone LF and a lone CR each end a record.
        if (i < text.size() && text[i] == '\r') ++i;
        if (i < text.size() && text[i] == '\n') ++i;
        ++line;
        // A blank line holds no record.
        if (!(record.fields.size() == 1 && trimmed(record.fields[0]).empty())) records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

// Columns are found by header name, in any order and letter case; "start" is required, "title" is
// not, and other columns are ignored.
std::vector<ListedChapter> readCsv(std::string_view text) {
    const std::vector<Record> records = csvRecords(text);
    if (records.empty()) refuse(1, "no header line");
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
        // Equal counts also keep the column indexes below within the record's fields.
        if (record.fields.size() != header.fields.size())
            refuse(record.line, std::to_string(record.fields.size()) + " fields where the header has " +
                                    std::to_string(header.fields.size()));
        const std::string_view field = trimmed(record.fields[static_cast<std::size_t>(startColumn)]);
        // A colon decides the reading: "90.5" is taken as seconds, "1:30.5" as a clock, and both
        // give 90500000000 ns.
        const auto start = field.find(':') == std::string_view::npos ? decimalSeconds(field) : clockValue(field);
        // The start's own line, which differs from the record's when a quoted field before it
        // spans lines.
        const int line = record.lines[static_cast<std::size_t>(startColumn)];
        if (!start) refuseClock(line, field, "\"" + std::string(field) + "\" is not a start in seconds");
        chapters.push_back({*start,
                            titleColumn < 0 ? std::nullopt
                                            : std::optional(record.fields[static_cast<std::size_t>(titleColumn)]),
                            line});
    }
    return chapters;
}

// Quotes only where the text needs it: a,b becomes "a,b", and a lone quote becomes four.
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
        out += std::to_string(chapter.index) + "," + secondsText(millisOf(chapter)) + "," +
               csvField(titleOf(chapter)) + "\r\n";
    }
    return out;
}

// Wants a comma as well as a field named start, so a line holding only that word is not taken for
// CSV.
bool startsCsv(std::string_view firstLine) {
    if (firstLine.find(',') == std::string_view::npos) return false;
    const std::string lower = lowered(firstLine);
    for (std::string_view rest = lower;;) {
        // Without a comma left, the npos makes substr take the whole rest, so the last field is
        // tested before the loop gives up.
        const std::size_t comma = rest.find(',');
        if (trimmed(rest.substr(0, comma)) == "start") return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace chapters_tool
