// SPDX-License-Identifier: MIT
// The chapter lists `chapters set` reads: a table of good lists in every
// format with what they hold, and a table of bad ones with the line and the
// reason they are refused for.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lists/formats.h"

namespace chapters_tool {
namespace {

// Feeds in-memory texts to readList and checks both outcomes it can have: a list with its format
// and chapters, or a refusal message. Each table row becomes one parameterised test, named from
// the row by caseName, so the order of the rows does not matter and a new case needs only a new
// row. The last tests check the table of format names and the clock text that refusals quote.
// Starts are compared in nanoseconds, and this constant is one millisecond in that unit, so 1500 *
// ms stands for 1.5 seconds.
constexpr std::int64_t ms = 1000000;

// One chapter as readList must report it. The rows fill it by position, as in {0, "One", 6}, so
// changing the order of the fields changes what the rows mean.
struct Expected {
    // Nanoseconds from the beginning, compared exactly. START=60 with TIMEBASE=1/25 is 60 / 25 =
    // 2.4 seconds, written 2400 * ms. A START without a TIMEBASE counts nanoseconds already, so
    // 3000000000 is 3000 * ms.
    std::int64_t start;
    // No value means that the list gives no title, and an empty string means that it gives an
    // empty one; the two must not be mixed up. In the ogm row, "CHAPTER02NAME=" yields "", while
    // the second cue track, which has no TITLE line, yields std::nullopt.
    std::optional<std::string> title;
    int line;
};

// A case's name as GoogleTest allows it: letters, digits and underscores.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    // A copy, because the test's parameter is const and the replacement below works in place.
    std::string name = info.param.name;
    // One character becomes one underscore, so "txt with a BOM" turns into "txt_with_a_BOM". Names
    // that differ only in punctuation or blanks become equal here, and GoogleTest refuses
    // duplicate names within a suite, so rows of one table must differ in a letter or a digit. The
    // cast below matters because isalnum is undefined for a negative char.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    // Works for both tables because it needs nothing of Case but a member called name that
    // converts to a string.
    return name;
}

// A text that must be accepted, with everything the reading should hold. The rows are filled by
// position: the format asked for comes before the format expected, and both can be written as the
// same enumerator, so swapping the two fields could go unnoticed by the compiler.
struct GoodList {
    // Also what PrintTo shows when a case fails, so it should say what is special about the text.
    const char* name;
    std::optional<ListFormat> named;  // none: recognised from the content
    // Checked even when the format was named, so a row also proves that the reading reports the
    // format that was really used.
    ListFormat format;
    // Held as raw bytes with the line ends written out, since several rows depend on "\r\n", on a
    // leading byte order mark or on a last line without an end.
    std::string text;
    // In the order of the list, compared index by index. Nested Matroska chapters appear flat,
    // after the chapter that contains them: "Nested" at 1.5 seconds follows "Eins" at 0.
    std::vector<Expected> chapters;
};

// Most expected starts are whole milliseconds, but the second cue start is worked out from frames,
// 75 to the second: 01:02:74 is 62 * 75 + 74 = 4724 frames, and 4724 * 1000000000 / 75 is
// 62986666666 after integer division. The exact value ends in .67, so the 1 added gives the
// rounded-up 62986666667. A reader that merely cut the fraction off would fail this row. The LL
// suffix keeps the product, about 4.7 million million, in 64 bits.
const std::vector<GoodList> goodLists = {
    {"ffmetadata", std::nullopt, ListFormat::ffmetadata,
     ";FFMETADATA1\ntitle=Book\n\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=One\n"
     "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=3000\ntitle=Two\\=2\\;\\#\\\\\n",
     {{0, "One", 6}, {1500 * ms, "Two=2;#\\", 11}}},
    {"ffmetadata time bases and an escaped line end", std::nullopt, ListFormat::ffmetadata,
     ";FFMETADATA1\n[STREAM]\ntitle=ignored\n[CHAPTER]\nTIMEBASE=1/25\nSTART=60\ntitle=a\\\nb\n"
     "[CHAPTER]\nSTART=3000000000\n",
     {{2400 * ms, "a\nb", 6}, {3000 * ms, std::nullopt, 10}}},
    {"ogm", std::nullopt, ListFormat::ogm,
     "CHAPTER01=00:00:00.000\nCHAPTER01NAME=Intro\r\nCHAPTER02=01:02:03.456\nCHAPTER02NAME=\n",
     {{0, "Intro", 1}, {3723456 * ms, "", 3}}},
    {"cue", std::nullopt, ListFormat::cue,
     "REM made by hand\nTITLE \"Sheet\"\nFILE \"book.mp3\" MP3\n  TRACK 01 AUDIO\n    TITLE \"One\"\n"
     "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 00 00:01:00\n    INDEX 01 01:02:74\n",
     {{0, "One", 6}, {(62 * 75 + 74) * 1000000000LL / 75 + 1, std::nullopt, 9}}},
    {"podcast", std::nullopt, ListFormat::podcast,
     "{\n  \"version\": \"1.2.0\",\n  \"chapters\": [\n    {\"startTime\": 0, \"title\": \"A\"},\n"
     "    {\"startTime\": 12.5, \"img\": \"x.png\"}\n  ]\n}\n",
     {{0, "A", 4}, {12500 * ms, std::nullopt, 5}}},
    {"psc", std::nullopt, ListFormat::psc,
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n"
     "<psc:chapters version=\"1.2\" xmlns:psc=\"http://podlove.org/simple-chapters\">\n"
     "  <psc:chapter start=\"00:00:00.000\" title=\"A &amp; B &#10;&#x263A;\"/>\n"
     "  <psc:chapter start='01:30' title='line\tend'></psc:chapter>\n</psc:chapters>\n",
     {{0, "A & B \n\xE2\x98\xBA", 4}, {90000 * ms, "line end", 5}}},
    {"csv", std::nullopt, ListFormat::csv,
     "index,start,title\r\n0,0.000,\"One, \"\"quoted\"\"\"\r\n1,2.5,\"two\r\nlines\"\r\n2,3.000,\r\n",
     {{0, "One, \"quoted\"", 2}, {2500 * ms, "two\r\nlines", 3}, {3000 * ms, "", 5}}},
    {"json", std::nullopt, ListFormat::json,
     "[\n  {\n    \"file\": \"a.m4b\",\n    \"chapters\": [\n      {\"index\": 0, \"start\": 0.0, \"title\": \"A\"},\n"
     "      {\"index\": 1, \"start\": 1.25, \"title\": null}\n    ]\n  }\n]\n",
     {{0, "A", 5}, {1250 * ms, std::nullopt, 6}}},
    {"txt with a BOM", std::nullopt, ListFormat::txt,
     "\xEF\xBB\xBF" "00:00:00.000 Intro\n\n0:01:00.5\tChapter \xC3\xA9\n1:00:00.000\n",
     {{0, "Intro", 1}, {60500 * ms, "Chapter \xC3\xA9", 3}, {3600000 * ms, std::nullopt, 4}}},
    {"txt named", ListFormat::txt, ListFormat::txt, "00:00:01.000 A\n", {{1000 * ms, "A", 1}}},
    // What txt writes keeps its titles whole, and a list with one time of txt's is txt.
    {"txt with a dash title", std::nullopt, ListFormat::txt, "00:00:00.000 - Dash kept\n00:00:05 | Bar kept\n",
     {{0, "- Dash kept", 1}, {5000 * ms, "| Bar kept", 2}}},
    {"txt of whole seconds and a fraction", std::nullopt, ListFormat::txt, "0:00 Intro\n0:01:00.5 Later\n",
     {{0, "Intro", 1}, {60500 * ms, "Later", 2}}},
    {"audacity", std::nullopt, ListFormat::audacity,
     "0.000000\t0.000000\tIntro\n1.234000\t5.000000\tA region, with spaces\n\\\t100.000000\t2000.000000\n"
     "5.000000\t5.000000\t\n",
     {{0, "Intro", 1}, {1234 * ms, "A region, with spaces", 2}, {5000 * ms, "", 4}}},
    {"audacity of other versions", ListFormat::audacity, ListFormat::audacity,
     "0,5\tA point of one time\r\n2.000000\t3.000000\r\n",
     {{500 * ms, "A point of one time", 1}, {2000 * ms, "", 2}}},
    {"matroska as mkvextract writes it", std::nullopt, ListFormat::matroska,
     "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- <!DOCTYPE Chapters SYSTEM \"matroskachapters.dtd\"> -->\n<Chapters>\n"
     "  <EditionEntry>\n    <EditionFlagDefault>1</EditionFlagDefault>\n    <ChapterAtom>\n"
     "      <ChapterUID>1</ChapterUID>\n      <ChapterTimeStart>00:00:00.000000000</ChapterTimeStart>\n"
     "      <ChapterTimeEnd>00:00:01.500000000</ChapterTimeEnd>\n"
     "      <ChapterDisplay>\n        <ChapterString>Eins</ChapterString>\n"
     "        <ChapterLanguage>ger</ChapterLanguage>\n      </ChapterDisplay>\n"
     "      <ChapterDisplay>\n        <ChapterString>One &amp; &lt;only&gt;</ChapterString>\n"
     "        <ChapterLanguage>eng</ChapterLanguage>\n      </ChapterDisplay>\n"
     "      <ChapterAtom>\n        <ChapterTimeStart>00:00:01.5</ChapterTimeStart>\n"
     "        <ChapterDisplay><ChapterString>Nested</ChapterString><ChapterLanguage>und</ChapterLanguage></ChapterDisplay>\n"
     "      </ChapterAtom>\n    </ChapterAtom>\n    <ChapterAtom>\n"
     "      <ChapterDisplay><ChapterString>Zwei</ChapterString><ChapterLanguage>ger</ChapterLanguage>"
     "<ChapterLanguage>eng</ChapterLanguage></ChapterDisplay>\n"
     "      <ChapterTimeStart>00:01:02.123456789</ChapterTimeStart>\n    </ChapterAtom>\n"
     "    <ChapterAtom>\n      <ChapterTimeStart>00:02:00.000000000</ChapterTimeStart>\n    </ChapterAtom>\n"
     "  </EditionEntry>\n</Chapters>\n",
     {{0, "Eins", 8}, {1500 * ms, "Nested", 19}, {62123456789LL, "Zwei", 25}, {120000 * ms, std::nullopt, 28}}},
    // mkvtoolnix's older DOCTYPE, whose DTD is never read; a display without a
    // language is in English; "und" where the list's language is missing.
    {"matroska with a DOCTYPE", ListFormat::matroska, ListFormat::matroska,
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE Chapters SYSTEM \"matroskachapters.dtd\">\n"
     "<Chapters><EditionEntry>\n<ChapterAtom><ChapterTimeStart>0:00:05</ChapterTimeStart>"
     "<ChapterDisplay><ChapterString><![CDATA[A <b>]]>&#x263A;</ChapterString></ChapterDisplay></ChapterAtom>\n"
     "<ChapterAtom><ChapterTimeStart>0:00:06</ChapterTimeStart>"
     "<ChapterDisplay><ChapterString>fr</ChapterString><ChapterLanguage>fre</ChapterLanguage></ChapterDisplay>"
     "<ChapterDisplay><ChapterString>a&#13;ny</ChapterString><ChapterLanguage>und</ChapterLanguage></ChapterDisplay>"
     "</ChapterAtom>\n<ChapterAtom><ChapterTimeStart>0:00:07</ChapterTimeStart><ChapterDisplay>"
     "<ChapterString>line\r\nend</ChapterString><ChapterLanguage>fre</ChapterLanguage></ChapterDisplay>"
     "</ChapterAtom></EditionEntry></Chapters>",
     {{5000 * ms, "A <b>\xE2\x98\xBA", 4}, {6000 * ms, "a\rny", 5}, {7000 * ms, "line\nend", 6}}},
    {"youtube", std::nullopt, ListFormat::youtube,
     "Chapters:\n0:00 Intro\n0:05 - The first part\n0:10 \xE2\x80\x93 An en dash\n\n0:15\xE2\x80\x94" "An em dash\n"
     "12:34: A colon\n1:02:03 | A bar\n100:00:00  Blanks around  \n",
     {{0, "Intro", 2}, {5000 * ms, "The first part", 3}, {10000 * ms, "An en dash", 4}, {15000 * ms, "An em dash", 6},
      {754000 * ms, "A colon", 7}, {3723000 * ms, "A bar", 8}, {360000000 * ms, "Blanks around", 9}}},
    {"youtube headed by timestamps", std::nullopt, ListFormat::youtube, "TIMESTAMPS\r\n00:00 - \r\n01:30 Two\r\n",
     {{0, "", 2}, {90000 * ms, "Two", 3}}},
};

// Test names show the case's name rather than its bytes.
void PrintTo(const GoodList& list, std::ostream* out) { *out << list.name; }

// Adds nothing to the base class; it exists to tie the tests to the GoodList parameter and to give
// the suite its name.
class GoodLists : public ::testing::TestWithParam<GoodList> {};

// Goes from the general to the particular: first that there is a list at all, then its format,
// then the number of chapters, then each chapter. The checks that later lines rely on are ASSERTs
// and end the test; the others are EXPECTs, so that one run shows every difference.
TEST_P(GoodLists, ReadWhatTheyHold) {
    const GoodList& good = GetParam();
    // With no format named, the row tests recognition as well as reading: a text taken for another
    // format fails here even if its times would have been read correctly.
    const ListReading reading = readList(good.text, good.named);
    // Must stay an ASSERT, because the lines below dereference the list. The refusal is printed on
    // failure, as it tells why a text was turned down.
    ASSERT_TRUE(reading.list) << reading.refusal;
    EXPECT_EQ(reading.list->format, good.format);
    // Must stop the test on a mismatch: the loop runs over the expected chapters, so with three
    // expected and two read it would index past the end of the list.
    ASSERT_EQ(reading.list->chapters.size(), good.chapters.size());
    for (std::size_t i = 0; i < good.chapters.size(); ++i) {
        // Exact to the nanosecond, with no tolerance: the Matroska start 00:01:02.123456789 must
        // come back as 62123456789. The index streamed after each check tells which chapter was
        // wrong.
        EXPECT_EQ(reading.list->chapters[i].start, good.chapters[i].start) << i;
        // A missing title never equals an empty one in this comparison, which is what keeps the
        // two cases apart.
        EXPECT_EQ(reading.list->chapters[i].title, good.chapters[i].title) << i;
        EXPECT_EQ(reading.list->chapters[i].line, good.chapters[i].line) << i;
    }
}

// Gives full names such as Formats/GoodLists.ReadWhatTheyHold/cue, which can be used to run a
// single row with a test filter. The template argument is written out because a bare caseName does
// not tell which table's parameter it is for.
INSTANTIATE_TEST_SUITE_P(Formats, GoodLists, ::testing::ValuesIn(goodLists),
                         caseName<GoodList>);

// A text that must be refused. A row without a named format tests two things: that recognition
// chooses the expected reader, and that this reader finds the fault.
struct BadList {
    const char* name;
    std::optional<ListFormat> named;
    // A std::string rather than a C string, because one row holds a NUL byte. That row passes the
    // length 17 itself: 12 characters of time, a blank, A, the NUL, B and the line end. Built from
    // the literal alone, the text would stop after 14 characters and hold no fault.
    std::string text;
    // Only as much as the row needs to pin down: the line number and the reason. Wording after
    // this start may change without breaking the test. It must not be empty, since every message
    // starts with an empty string.
    const char* refusal;  // the start of the message
};

const std::vector<BadList> badLists = {
    {"unsorted txt", std::nullopt, "00:00:00.000 A\n00:01:00.000 B\n00:00:30.000 C\n",
     "line 3: the start 00:00:30.000 is not after the start 00:01:00.000 before it"},
    {"equal starts", std::nullopt, "00:00:01.000 A\n00:00:01.000 B\n", "line 2: the start 00:00:01.000 is not after"},
    {"negative txt", ListFormat::txt, "-00:00:01.000 A\n", "line 1: the start -00:00:01.000 is negative"},
    {"negative csv", std::nullopt, "start,title\n0,A\n-2.5,B\n", "line 3: the start -00:00:02.500 is negative"},
    {"negative podcast", std::nullopt, "{\"chapters\":[\n{\"startTime\":-1}]}", "line 2: the start -00:00:01.000 is negative"},
    {"malformed txt line", std::nullopt, "00:00:00.000 A\nIntro at one minute\n",
     "line 2: not a line \"HH:MM:SS.mmm Title\""},
    {"minutes past 59", ListFormat::txt, "00:61:00.000 A\n", "line 1: \"00:61:00.000\" has minute 61; minutes and seconds run to 59"},
    {"second 60 in ogm", std::nullopt, "CHAPTER01=00:00:60.000\n", "line 1: \"00:00:60.000\" has second 60"},
    {"second 60 in cue", std::nullopt, "FILE \"a\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:60:00\n",
     "line 3: \"00:60:00\" has second 60"},
    {"minute 60 in psc", std::nullopt, "<chapters>\n<chapter start=\"1:60:00\"/>\n</chapters>", "line 2: \"1:60:00\" has minute 60"},
    {"bad UTF-8", std::nullopt, "00:00:00.000 A\n00:00:01.000 \xC3\x28\n", "line 2: not valid UTF-8"},
    {"overlong UTF-8", std::nullopt, "00:00:00.000 \xC0\xAF\n", "line 1: not valid UTF-8"},
    {"a NUL byte", std::nullopt, std::string("00:00:00.000 A\0B\n", 17), "line 1: a NUL byte"},
    {"a NUL escaped in JSON", std::nullopt, "{\"chapters\":[{\"startTime\":0,\"title\":\"a\\u0000b\"}]}",
     "line 1: the title holds a NUL character"},
    {"empty", std::nullopt, "\n\n", "the list's format is not recognised"},
    {"unknown", std::nullopt, "hello\n",
     "the list's format is not recognised as any of ffmetadata, ogm, matroska, cue, podcast, psc, csv, json, txt, "
     "audacity, youtube; name it with --format"},
    {"no chapters", std::nullopt, ";FFMETADATA1\ntitle=x\n", "the list holds no chapters"},
    {"ffmetadata without START", std::nullopt, ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nEND=5\n",
     "line 2: the chapter has no START="},
    // A fault is named where it stands, not where its chapter begins.
    {"ffmetadata zero time base", std::nullopt, ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/0\nSTART=0\n",
     "line 3: TIMEBASE=1/0 is not above zero, as a time base is"},
    {"ffmetadata time base of zero", std::nullopt, ";FFMETADATA1\n[CHAPTER]\nSTART=0\nTIMEBASE=0/1000\n",
     "line 4: TIMEBASE=0/1000 is not above zero"},
    {"ffmetadata negative time base", std::nullopt, ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=-1/1000\nSTART=0\n",
     "line 3: TIMEBASE=-1/1000 is not above zero"},
    {"ffmetadata malformed time base", std::nullopt, ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1:1000\nSTART=0\n",
     "line 3: TIMEBASE=1:1000 is not a time base N/D"},
    {"ffmetadata negative start", std::nullopt, ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=-1000\n",
     "line 4: the start -00:00:01.000 is negative"},
    {"ffmetadata unsorted start", std::nullopt, ";FFMETADATA1\n[CHAPTER]\nSTART=5\n\n[CHAPTER]\ntitle=x\nSTART=1\n",
     "line 7: the start 00:00:00.000 is not after"},
    {"cue unsorted index", std::nullopt, "FILE \"a\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:05:00\nTRACK 02 AUDIO\n"
     "TITLE \"x\"\nINDEX 01 00:01:00\n", "line 6: the start 00:00:01.000 is not after"},
    {"podcast start below its chapter's line", std::nullopt, "{\"chapters\": [\n  {\n    \"title\": \"a\",\n    \"startTime\": -1\n  }]}",
     "line 4: the start -00:00:01.000 is negative"},
    {"podcast title below its chapter's line", std::nullopt, "{\"chapters\": [{\"startTime\": 0,\n \"title\": 5}]}",
     "line 2: the \"title\" is not a string"},
    {"psc start below its chapter's line", std::nullopt,
     "<chapters>\n<chapter start=\"00:00:05.000\"/>\n<chapter title=\"x\"\n start=\"00:00:01.000\"/>\n</chapters>",
     "line 4: the start 00:00:01.000 is not after"},
    {"csv start after a title of two lines", std::nullopt, "title,start\n\"a\nb\",-1\n",
     "line 3: the start -00:00:01.000 is negative"},
    {"ffmetadata of several files", std::nullopt,
     ";FFMETADATA1\n[CHAPTER]\nSTART=0\n;FFMETADATA1\n[CHAPTER]\nSTART=0\n", "line 4: the list holds the chapters of several files"},
    {"ffmetadata duplicate key", std::nullopt, ";FFMETADATA1\n[CHAPTER]\nSTART=0\nSTART=1\n",
     "line 4: START is given twice"},
    {"ogm name without time", std::nullopt, "CHAPTER01NAME=x\n", "line 1: a NAME line before"},
    {"ogm bad time", std::nullopt, "CHAPTER01=00:00\nCHAPTER02=soon\n", "line 2: \"soon\" is not a time"},
    {"ogm stray line", std::nullopt, "CHAPTER01=00:00:00.000\nhello\n", "line 2: not a CHAPTERnn="},
    {"cue frame 75", std::nullopt, "FILE \"a\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:75\n",
     "line 3: \"00:00:75\" is not a time mm:ss:ff"},
    {"cue track without index", std::nullopt, "FILE \"a\" WAVE\nTRACK 01 AUDIO\nTRACK 02 AUDIO\nINDEX 01 00:01:00\n",
     "line 2: the track has no INDEX 01"},
    {"cue of several files", std::nullopt,
     "FILE \"a\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE \"b\" WAVE\n", "line 4: the sheet names several files"},
    {"cue unclosed quote", std::nullopt, "FILE \"a\" WAVE\nTRACK 01 AUDIO\nTITLE \"x\nINDEX 01 00:00:00\n",
     "line 3: a quoted string is not closed"},
    {"podcast syntax error", std::nullopt, "{\n\"chapters\": [\n{\"startTime\": 0,}\n]}",
     "line 3: not valid JSON"},
    {"podcast start is text", std::nullopt, "{\"chapters\": [\n {\"startTime\": 0},\n {\"startTime\": \"5\"}]}",
     "line 3: the \"startTime\" is not a number"},
    {"podcast title is a number", std::nullopt, "{\"chapters\": [{\"startTime\": 0, \"title\": 5}]}",
     "line 1: the \"title\" is not a string"},
    {"json of several files", std::nullopt,
     "[{\"file\":\"a\",\"chapters\":[]},{\"file\":\"b\",\"chapters\":[]}]", "line 1: the list holds the chapters of several files"},
    {"json null start", std::nullopt, "[{\"file\":\"a\",\"chapters\":[\n{\"index\":0,\"start\":null}]}]",
     "line 2: the chapter has no \"start\""},
    {"json number beyond a double", std::nullopt, "{\"chapters\": [{\"startTime\": 1e999999}]}",
     "not valid JSON: a number too large"},
    {"json too deep", std::nullopt, std::string(100, '[') + std::string(100, ']'), "the JSON nests too deeply"},
    {"psc doctype", std::nullopt, "<?xml version=\"1.0\"?>\n<!DOCTYPE x [<!ENTITY a \"b\">]>\n<chapters/>",
     "line 2: a DOCTYPE"},
    {"psc unknown entity", std::nullopt, "<chapters>\n<chapter start=\"0\" title=\"&nbsp;\"/>\n</chapters>",
     "line 2: an unknown entity &nbsp;"},
    {"psc empty entity", std::nullopt, "<chapters>\n<chapter start=\"0\" title=\"&;\"/>\n</chapters>",
     "line 2: an unknown entity &;"},
    {"psc empty character reference", std::nullopt, "<chapters>\n<chapter start=\"0\" title=\"&#;\"/>\n</chapters>",
     "line 2: a malformed character reference &#;"},
    {"psc control character", std::nullopt, "<chapters>\n<chapter start=\"0\" title=\"&#1;\"/>\n</chapters>",
     "line 2: &#1; is no XML character"},
    {"psc without start", std::nullopt, "<chapters>\n<chapter title=\"x\"/>\n</chapters>",
     "line 2: the chapter has no start"},
    {"psc unclosed", std::nullopt, "<chapters>\n<chapter start=\"0\"/>\n", "line 3: the document ends inside"},
    {"psc mismatched end", std::nullopt, "<chapters>\n<chapter start=\"0\"></chap>\n</chapters>",
     "line 2: <chapter> is closed by another element"},
    {"psc text after the root", std::nullopt, "<chapters>\n<chapter start=\"0\"/>\n</chapters>\nmore",
     "line 4: content after the root element"},
    {"audacity end before start", std::nullopt, "0.000000\t0.000000\tA\n2.000000\t1.500000\tB\n",
     "line 2: the end 00:00:01.500 is before the start 00:00:02.000"},
    {"audacity bad start", std::nullopt, "0.000000\t0.000000\tA\nsoon\t1.000000\tB\n", "line 2: \"soon\" is not a start in seconds"},
    {"audacity bad end", std::nullopt, "0.000000\t0.000000\tA\n1.0\tlater\tB\n", "line 2: \"later\" is not an end in seconds"},
    {"audacity tab in a label", std::nullopt, "0.000000\t0.000000\tA\tB\n", "line 1: more than three tab-separated fields"},
    {"audacity frequencies first", ListFormat::audacity, "\\\t100.0\t200.0\n", "line 1: a line of frequencies before any label"},
    {"audacity unsorted", std::nullopt, "5.000000\t5.000000\tA\n1.000000\t1.000000\tB\n", "line 2: the start 00:00:01.000 is not after"},
    {"matroska second edition", std::nullopt,
     "<Chapters>\n<EditionEntry><ChapterAtom><ChapterTimeStart>0:00:00</ChapterTimeStart></ChapterAtom></EditionEntry>\n"
     "<EditionEntry><ChapterAtom><ChapterTimeStart>0:00:00</ChapterTimeStart></ChapterAtom></EditionEntry>\n</Chapters>",
     "line 3: a second edition (EditionEntry): a file takes the chapters of one; keep one"},
    {"matroska ordered edition", std::nullopt,
     "<Chapters><EditionEntry>\n<EditionFlagOrdered>1</EditionFlagOrdered></EditionEntry></Chapters>",
     "line 2: an ordered edition"},
    {"matroska chapter without a start", std::nullopt,
     "<Chapters><EditionEntry>\n<ChapterAtom>\n<ChapterUID>5</ChapterUID></ChapterAtom></EditionEntry></Chapters>",
     "line 2: the chapter has no <ChapterTimeStart>"},
    {"matroska minute 60", std::nullopt,
     "<Chapters><EditionEntry><ChapterAtom>\n<ChapterTimeStart>00:60:00.000000000</ChapterTimeStart>"
     "</ChapterAtom></EditionEntry></Chapters>", "line 2: \"00:60:00.000000000\" has minute 60"},
    {"matroska end before start", std::nullopt,
     "<Chapters><EditionEntry><ChapterAtom><ChapterTimeStart>0:00:02</ChapterTimeStart>\n"
     "<ChapterTimeEnd>0:00:01</ChapterTimeEnd></ChapterAtom></EditionEntry></Chapters>",
     "line 2: the chapter ends at 00:00:01.000, before its start 00:00:02.000"},
    {"matroska display without a string", std::nullopt,
     "<Chapters><EditionEntry><ChapterAtom><ChapterTimeStart>0:00:02</ChapterTimeStart>\n"
     "<ChapterDisplay><ChapterLanguage>eng</ChapterLanguage></ChapterDisplay></ChapterAtom></EditionEntry></Chapters>",
     "line 2: the ChapterDisplay has no <ChapterString>"},
    {"matroska text in a chapter", std::nullopt,
     "<Chapters><EditionEntry><ChapterAtom>\nstray<ChapterTimeStart>0:00:02</ChapterTimeStart></ChapterAtom>"
     "</EditionEntry></Chapters>", "line 2: text inside <ChapterAtom>"},
    {"matroska element in a string", std::nullopt,
     "<Chapters><EditionEntry><ChapterAtom><ChapterTimeStart>0:00:02</ChapterTimeStart><ChapterDisplay>\n"
     "<ChapterString>a<b/></ChapterString></ChapterDisplay></ChapterAtom></EditionEntry></Chapters>",
     "line 2: <b> inside <ChapterString>, which holds text"},
    // No entity is defined, so none is expanded, from inside the document or outside it.
    {"matroska internal entity", std::nullopt,
     "<?xml version=\"1.0\"?>\n<!DOCTYPE Chapters [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;\">]>\n<Chapters/>",
     "line 2: a DOCTYPE that declares entities or elements is not read"},
    {"matroska external entity", std::nullopt,
     "<!DOCTYPE Chapters SYSTEM \"x.dtd\" [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<Chapters/>",
     "line 1: a DOCTYPE that declares entities or elements is not read"},
    {"matroska entity of an external DTD", std::nullopt,
     "<!DOCTYPE Chapters SYSTEM \"matroskachapters.dtd\">\n<Chapters><EditionEntry><ChapterAtom>"
     "<ChapterTimeStart>0:00:00</ChapterTimeStart><ChapterDisplay>\n<ChapterString>&x;</ChapterString>"
     "</ChapterDisplay></ChapterAtom></EditionEntry></Chapters>", "line 3: an unknown entity &x;"},
    {"matroska nested too deeply", std::nullopt,
     "<Chapters><EditionEntry>" + [] {
         // Built as a std::string so that the literal in front can be joined to it with +; two
         // plain character pointers could not be added.
         std::string deep;
         for (int i = 0; i < 100; ++i) deep += "<ChapterAtom><ChapterTimeStart>0:00:00</ChapterTimeStart>";
         // Nothing is closed after this, so the text is also an unfinished document. The row
         // therefore requires the depth to be refused on the way down, before the end of the text
         // is reached.
         return deep;
     }(), "line 1: the XML nests too deeply for a chapter list"},
    {"matroska unclosed", std::nullopt, "<Chapters>\n<EditionEntry>\n", "line 3: the document ends inside <EditionEntry>"},
    {"matroska another root named", ListFormat::matroska, "<chapters/>", "line 1: the root element is <chapters>, not <Chapters>"},
    {"youtube stray line", std::nullopt, "Chapters:\n0:00 Intro\nSubscribe for more!\n",
     "line 3: not a chapter line \"0:00 Title\" or a heading such as \"Chapters:\""},
    {"youtube second 60", std::nullopt, "0:00 Intro\n1:60 Late\n", "line 2: \"1:60\" has second 60"},
    {"youtube time with a fraction", ListFormat::youtube, "0:00 Intro\n0:01.5 Late\n", "line 2: not a chapter line"},
    {"youtube unsorted", std::nullopt, "Timestamps:\n0:00 Intro\n0:30 Two\n0:10 Three\n", "line 4: the start 00:00:10.000 is not after"},
    {"csv short row", std::nullopt, "index,start,title\n0,0,A\n1,5\n", "line 3: 2 fields where the header has 3"},
    {"csv unclosed quote", std::nullopt, "start,title\n0,\"A\n", "line 2: a quoted field is not closed"},
    {"csv bad start", std::nullopt, "start,title\n0,A\nsoon,B\n", "line 3: \"soon\" is not a start"},
    {"wrong format named", ListFormat::csv, "00:00:00.000 A\n", "line 1: the header names no \"start\" column"},
    {"start too far", ListFormat::txt, "999999999999:00:00.000 A\n", "line 1: not a line"},
    {"nine digits of hours", ListFormat::txt, "999999990:00:00.000 A\n", "line 1: not a line"},
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as BadList. Without it, a failing case would be shown as a dump of the object's
// bytes.
void PrintTo(const BadList& list, std::ostream* out) { *out << list.name; }

// A fixture of its own, separate from the one for good lists, because a parameterised suite takes
// one parameter type.
class BadLists : public ::testing::TestWithParam<BadList> {};

// Both halves of a refusal are checked: that no list is returned, and that the message says where
// and why.
TEST_P(BadLists, AreRefusedWithTheLineAndTheReason) {
    const BadList& bad = GetParam();
    const ListReading reading = readList(bad.text, bad.named);
    // An EXPECT is enough, as the list is not used afterwards. If a bad text is accepted, the next
    // check still runs and prints whatever refusal there is.
    EXPECT_FALSE(reading.list);
    // Searching backwards from position 0 can match only at the very beginning, so this is a test
    // for a prefix: the result is 0 when the message starts with the expected text and npos
    // otherwise. A row that expects no line number, such as "the JSON nests too deeply", thus also
    // requires that the message has none in front.
    EXPECT_EQ(reading.refusal.rfind(bad.refusal, 0), 0u) << reading.refusal;
}

// The prefix Rules keeps these cases apart from the Formats ones in the test names and in filters.
INSTANTIATE_TEST_SUITE_P(Rules, BadLists, ::testing::ValuesIn(badLists),
                         caseName<BadList>);

// Checks the table of names in both directions, so a format added to it is covered without a
// change here.
TEST(ListFormats, EveryNameIsKnownAndRoundTrips) {
    for (const auto& [format, name] : listFormats()) {
        // Also catches a name used twice: a lookup can return only one of the two formats, so the
        // other entry would fail.
        EXPECT_EQ(listFormatNamed(name), format);
        // Compares the characters, as a plain EXPECT_EQ on C strings would compare their
        // addresses.
        EXPECT_STREQ(nameOf(format), name);
    }
    // A name outside the table must give no format, rather than fall back to one of them.
    EXPECT_FALSE(listFormatNamed("table"));
}

// Refusals quote starts in this form, so a change to it also breaks the rows of badLists that
// spell out a time.
TEST(ListFormats, ClockTextShowsMilliseconds) {
    EXPECT_EQ(clockText(0), "00:00:00.000");
    // 3723456789000 nanoseconds are 3723.456789 seconds: one hour, two minutes and 3.456789
    // seconds. The digits past the millisecond are cut off, not rounded; rounding would show .457.
    EXPECT_EQ(clockText(3723456789000LL), "01:02:03.456");
    // The sign goes in front of the whole time and the rest is the magnitude, 1.5 seconds.
    // Negative starts reach this text in refusals such as "the start -00:00:02.500 is negative".
    EXPECT_EQ(clockText(-1500 * ms), "-00:00:01.500");
}

}  // namespace
}  // namespace chapters_tool
