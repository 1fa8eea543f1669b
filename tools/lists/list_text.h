// SPDX-License-Identifier: MIT
// What the list formats share: a refusal and how it leaves a reader, the
// lines of a list and the numbers in them, a chapter's end and title as the
// writers give them, and each format's reader and writer, which the registry
// (formats.cpp) calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lists/formats.h"

namespace chapters_tool {

constexpr std::int64_t nanosPerSecond = 1000000000;
// Far beyond any media file (about 31 years), far inside 64 bits of nanoseconds.
constexpr std::int64_t latestStart = std::int64_t(1000000000) * nanosPerSecond;
// Far inside a 64-bit count of milliseconds, and of CUE frames.
constexpr double longestStart = 1e12;

// ---- reading ------------------------------------------------------------------

// A refusal on its way out of a reader: the line (0: the whole list) and why.
struct Refusal {
    int line;
    std::string reason;
};

[[noreturn]] void refuse(int line, std::string reason);

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lowered(std::string_view text);
std::string_view trimmed(std::string_view text);
// A line's text up to its first blank.
std::string_view firstWord(std::string_view text);

// A list's lines without their ends ("\n" or "\r\n"), numbered from 1.
struct Line {
    int number;
    std::string_view text;
};

std::vector<Line> linesOf(std::string_view text);

// The fields of `text` between `separator`s: one more than there are separators.
std::vector<std::string_view> fieldsOf(std::string_view text, char separator);
int lineAt(std::string_view text, std::size_t offset);

// Digits only, at most `most` of them, as a number.
std::optional<std::int64_t> digitsValue(std::string_view text, std::size_t most = 12);

// A start that may carry a sign: the sign is read so that a negative start is
// refused as such rather than as a malformed one.
std::optional<std::int64_t> signedStart(std::string_view text,
                                        std::optional<std::int64_t> (*unsignedValue)(std::string_view));

// ---- writing ------------------------------------------------------------------

std::string formatted(const char* format, long long a, long long b, long long c, long long d);

// The start in whole milliseconds, as every clock but CUE's writes it.
long long millisOf(const Chapter& chapter);

// Where each chapter ends, in milliseconds: where the next one in time starts
// (chapters may be stored out of order), and the last one at the file's end
// where that lies after its start, else at its own start.
std::vector<long long> endMillisOf(const ListedFile& file);

// The title as valid UTF-8, empty where there is none.
std::string titleOf(const Chapter& chapter);

// One line of a line-based format: line ends would start a new entry.
std::string oneLine(std::string text);

// ---- each format's file ---------------------------------------------------------

std::vector<ListedChapter> readFfmetadata(std::string_view text);
std::string ffmetadataOf(const std::vector<ListedFile>& files);

std::vector<ListedChapter> readOgm(std::string_view text);
std::string ogmOf(const ListedFile& file);
bool startsOgm(std::string_view firstLine);

std::vector<ListedChapter> readCue(std::string_view text);
std::string cueOf(const std::vector<ListedFile>& files);
bool startsCue(std::string_view firstLine);

std::vector<ListedChapter> readPodcast(std::string_view text);
std::string podcastOf(const ListedFile& file);

std::vector<ListedChapter> readPsc(std::string_view text);
std::string pscOf(const ListedFile& file);

std::vector<ListedChapter> readMatroska(std::string_view text);
std::string matroskaOf(const ListedFile& file);

std::vector<ListedChapter> readCsv(std::string_view text);
std::string csvOf(const ListedFile& file);
bool startsCsv(std::string_view firstLine);

std::vector<ListedChapter> readOwnJson(std::string_view text);
std::string jsonOf(const std::vector<ListedFile>& files);

std::vector<ListedChapter> readTxt(std::string_view text);
std::string txtOf(const ListedFile& file);
bool startsTxt(std::string_view firstLine);
// A line of txt whose clock has a fraction, which a description's never has.
bool txtLineWithFraction(std::string_view line);

std::vector<ListedChapter> readAudacity(std::string_view text);
std::string audacityOf(const ListedFile& file);
bool startsAudacity(std::string_view firstLine);

std::vector<ListedChapter> readYoutube(std::string_view text);
bool readsAsYoutube(std::string_view text, std::string_view firstLine);

std::string tableOf(const std::vector<ListedFile>& files);

}  // namespace chapters_tool
