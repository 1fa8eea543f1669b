// SPDX-License-Identifier: MIT
// What the MP4 family's strip and set both know of its index: box types by
// name, a box's place, how large an index is edited in memory, and the one
// rule for which tracks hold the chapters.
#ifndef CHAPTERS_TOOLS_CONTAINERS_MP4_INDEX_H
#define CHAPTERS_TOOLS_CONTAINERS_MP4_INDEX_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace inplace {

constexpr std::uint32_t fourcc(const char (&name)[5]) {
    return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
           std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
}

// A box by its place, in the file or in a buffer holding the index:
// [offset, offset + size), its content after the header.
struct Box {
    std::uint64_t offset = 0;
    std::uint64_t headerSize = 0;
    std::uint64_t size = 0;
    std::uint32_t type = 0;
    std::uint64_t contentOffset() const { return offset + headerSize; }
    std::uint64_t contentSize() const { return size - headerSize; }
    std::uint64_t end() const { return offset + size; }
};

// An index larger than this is not one we edit in memory; the copy handles
// it. Setting chapters builds the new index beside the old one, so it takes
// half as much.
constexpr std::uint64_t largestIndex = std::uint64_t(512) << 20;
constexpr std::uint64_t largestRebuiltIndex = largestIndex / 2;

// A track as the chapter rule sees it: its tkhd's ID and flags, its media
// handler, and the tracks its tref names, by reference type.
struct TrackLinks {
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::uint32_t handler = 0;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> references;
};

// What a track named by a chap reference holds: chapter text (QuickTime's
// text, 3GPP's sbtl, ISO's subt handler), chapter pictures (a disabled video
// track), or something that is not chapter data at all.
enum class ChapterTrackKind { Text, Pictures, Other };
ChapterTrackKind chapterTrackKind(const TrackLinks& track);

// The chapter tracks, by their place in `tracks`: named by a chap reference,
// text or pictures, naming no track themselves and named by no other kind
// of reference. Empty, or why an editor is unsure of the file.
std::string findChapterTracks(const std::vector<TrackLinks>& tracks, std::set<std::size_t>& chapterTracks);

}  // namespace inplace

#endif
