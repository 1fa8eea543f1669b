// SPDX-License-Identifier: MIT
#include "containers/kinds.h"

#include <algorithm>
#include <cctype>

#include "containers/flac/strip.h"
#include "containers/id3/strip.h"
#include "containers/id3/copy.h"
#include "containers/matroska/set.h"
#include "containers/mp4/set.h"
#include "containers/matroska/strip.h"
#include "containers/mp4/strip.h"
#include "containers/ogg/strip.h"
#include "containers/flac/set.h"
#include "containers/id3/set.h"
#include "containers/ogg/set.h"
#include "containers/vorbis_comments.h"
#include "containers/times.h"

namespace file_kinds {
namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// MP4's trkn and ID3's TRCK take "k/n" (FFmpeg's "track").
Tags fractionTrack(const std::string& number, const std::string& total) { return {{"track", number + "/" + total}}; }

// Vorbis comments: TRACKNUMBER and TRACKTOTAL; FFmpeg's own TOTALTRACKS emptied.
Tags vorbisTrack(const std::string& number, const std::string& total) {
    // Piece 3 of 12 gives track=3, TRACKTOTAL=12 and an empty TOTALTRACKS, where fractionTrack
    // would join the two numbers as 3/12.
    return {{"track", number}, {"TRACKTOTAL", total}, {"TOTALTRACKS", ""}};
}

// Matroska: PART_NUMBER (FFmpeg's "track") and TOTAL_PARTS.
Tags matroskaTrack(const std::string& number, const std::string& total) {
    return {{"track", number}, {"TOTAL_PARTS", total}};
}

using chapters_set::NewChapter;
using Chapters = std::vector<NewChapter>;

// The values follow the declaration order of Room's fields, with no names to check them by.
// Neighbouring limits are plain integers, so a field added or moved in Room must be matched in all
// five tables, or a limit can land in the wrong field and still compile.
const Room mp4{
    "MP4-family", "an MP4", inplace::planMp4, nullptr,
    [](const std::string& path, const Chapters& chapters, std::int64_t, const EditHooks& hooks) {
        // The table's signature carries the duration for every room; it is dropped here because
        // the MP4 setter takes none.
        return chapters_set::setMp4InPlace(path, chapters, hooks);
    },
    [](const std::string& in, const std::string& out, const Chapters& chapters, std::int64_t) {
        return chapters_set::writeMp4Copy(in, out, chapters);
    },
    chapters_set::mp4Duration,
    0, {chapters_set::mostNeroChapters, "the Nero chpl box", "the QuickTime chapter track"}, true, 0,
    chapters_set::longestMp4Title, fractionTrack};

const Room matroska{
    "Matroska", "a Matroska", inplace::planMatroska, nullptr,
    [](const std::string& path, const Chapters& chapters, std::int64_t duration, const EditHooks& hooks) {
        // The duration ends the last chapter: starts at 0 s and 60 s in a file of 100 s are stored
        // with ends at 60 s and 100 s.
        return chapters_set::setMatroskaInPlace(path, chapters, duration, hooks);
    },
    chapters_set::writeMatroskaCopy, chapters_set::matroskaDuration,
    0, {}, false, 0, 0, matroskaTrack};

// Of the five rooms only this one has a strip copy of its own, and the null duration leaves the
// length to libavformat.
const Room mp3{
    "MP3", "an MP3", inplace::planId3, inplace::writeTagCopy,
    [](const std::string& path, const Chapters& chapters, std::int64_t duration, const EditHooks& hooks) {
        return chapters_set::setMp3InPlace(path, chapters, duration, hooks);
    },
    chapters_set::writeMp3Copy, nullptr,
    chapters_set::mostId3Chapters, {}, true, 0, 0, fractionTrack};

const Room flac{
    "FLAC", "a Vorbis comment", inplace::planFlac, nullptr,
    [](const std::string& path, const Chapters& chapters, std::int64_t, const EditHooks& hooks) {
        return chapters_set::setFlacInPlace(path, chapters, hooks);
    },
    [](const std::string& in, const std::string& out, const Chapters& chapters, std::int64_t) {
        // The writer takes the chapters between the two paths, unlike the table. Both paths are
        // strings, so exchanging them would compile and make the input the destination.
        return chapters_set::writeFlacCopy(in, chapters, out);
    },
    nullptr,
    chapters_set::mostCommentChapters, {}, true, chapters_set::latestCommentStart, 0, vorbisTrack};

const Room ogg{
    "Ogg", "a Vorbis comment", inplace::planOgg, nullptr,
    [](const std::string& path, const Chapters& chapters, std::int64_t, const EditHooks& hooks) {
        return chapters_set::setOggInPlace(path, chapters, hooks);
    },
    [](const std::string& in, const std::string& out, const Chapters& chapters, std::int64_t) {
        return chapters_set::writeOggCopy(in, chapters, out);
    },
    nullptr,
    chapters_set::mostCommentChapters, {}, true, chapters_set::latestCommentStart, 0, vorbisTrack};

// The rooms in the order the help texts list them.
const Room* const rooms[] = {&mp4, &matroska, &mp3, &flac, &ogg};

// In the order the help texts list them. QuickTime, 3GPP and WebM (another
// DocType, fewer codecs) each make a group of their own; Ogg Vorbis and Opus
// share their pages' layout under each of their names.
const FileKind kinds[] = {
    {"mp4", &mp4, 1, 1},        {"m4a", &mp4, 2, 2},        {"m4b", &mp4, 2, 2},        {"m4v", &mp4, 1, 1},
    {"mov", &mp4, 3, 3},        {"3gp", &mp4, 4, 4},        {"mkv", &matroska, 5, 5},   {"mka", &matroska, 5, 5},
    {"mk3d", &matroska, 5, 5},  {"webm", &matroska, 6, 6},  {"mp3", &mp3, 7, 7},        {"flac", &flac, 8, 8},
    {"ogg", &ogg, 9, 9},        {"oga", &ogg, 9, 9},        {"opus", &ogg, 9, 10},
};

}  // namespace

// A leading dot counts as the start of an extension, so ".mp3" gives "mp3"; extensionList relies
// on this.
std::string extensionOf(const std::string& path) {
    // Searching for the slash as well keeps a dot in a directory name out: in "disc.1/track" the
    // last hit is the slash, so the result is empty.
    const auto dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return {};
    std::string extension = path.substr(dot + 1);
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char holding a non-ASCII byte can be.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// The result points into the constant table, so callers never free it and may compare rooms by
// address.
const FileKind* kindOf(const std::string& path) {
    const std::string extension = extensionOf(path);
    for (const FileKind& kind : kinds)
        if (extension == kind.extension) return &kind;
    return nullptr;
}

const Room* roomOf(const std::string& path) {
    const FileKind* kind = kindOf(path);
    return kind != nullptr ? kind->room : nullptr;
}

// Two names of unknown kind are never in one group, even with the same extension. From .mkv to
// .mka holds (5 and 5), but .mkv to .webm does not (5 and 6), although they share a room.
bool sameCopyGroup(const std::string& in, const std::string& out) {
    const FileKind* from = kindOf(in);
    const FileKind* to = kindOf(out);
    return from != nullptr && to != nullptr && from->copyGroup == to->copyGroup;
}

// From .ogg to .opus passes sameCopyGroup (9 and 9) but fails here (9 and 10).
bool sameSetCopyGroup(const std::string& in, const std::string& out) {
    const FileKind* from = kindOf(in);
    const FileKind* to = kindOf(out);
    return from != nullptr && to != nullptr && from->setCopyGroup == to->setCopyGroup;
}

std::string extensionList(const std::string& extension) {
    // The dot turns the bare extension into a path that extensionOf can split; an unknown one
    // gives a null room and so an empty list.
    const Room* room = roomOf("." + extension);
    std::string list;
    for (const FileKind& kind : kinds)
        if (room != nullptr && kind.room == room) list += (list.empty() ? "." : " .") + std::string(kind.extension);
    return list;
}

std::string roomList(std::size_t count) {
    std::string text;
    // A count above the number of rooms lists them all, and 0 gives an empty text.
    for (std::size_t r = 0; r < count && r < std::size(rooms); ++r) {
        std::string extensions;
        for (const FileKind& kind : kinds)
            if (kind.room == rooms[r]) extensions += (extensions.empty() ? "." : " .") + std::string(kind.extension);
        // The separator goes in front of each room but the first, so the text never ends in a
        // comma.
        text += (text.empty() ? "" : ", ") + std::string(rooms[r]->name) + " (" + extensions + ")";
    }
    return text;
}

}  // namespace file_kinds
