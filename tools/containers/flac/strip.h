// SPDX-License-Identifier: MIT
// In-place chapter removal for FLAC (.flac), and the Vorbis comment list that
// FLAC shares with Ogg Vorbis and Opus.
#ifndef CHAPTERS_TOOLS_CONTAINERS_FLAC_STRIP_H
#define CHAPTERS_TOOLS_CONTAINERS_FLAC_STRIP_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chapter_keys.h"
#include "edit/plan.h"

namespace inplace {

// True for the keys that carry chapters in a Vorbis comment list, in any
// case: CHAPTERnnn, CHAPTERnnnNAME, CHAPTERnnnURL (nnn one or more digits)
// and CUESHEET; the library's copy leaves out the same ones.
using chapters::isChapterKey;

// A Vorbis comment list (vendor, count, comments; little-endian lengths)
// without its chapter comments: the vendor and every other comment byte for
// byte, in order. `used` is how many bytes of the input the list took;
// nothing when it runs past the end.
struct CommentList {
    std::vector<std::uint8_t> kept;
    std::size_t used = 0;
    unsigned removed = 0;
    // Some removed comment is one libavformat reads as a tag of the file, not
    // as part of a chapter (CHAPTERnnnURL, CHAPTER1, CUESHEET): the check then
    // sees a tag go.
    bool removedTags = false;
};
std::optional<CommentList> withoutChapterComments(const std::uint8_t* data, std::size_t size);

// A FLAC metadata block as the walk found it.
struct FlacBlock {
    std::uint64_t offset = 0;  // of its 4-byte header
    std::uint32_t length = 0;  // of its content
    std::uint8_t type = 0;
    bool last = false;
    std::uint64_t end() const { return offset + 4 + length; }
};

// The metadata blocks of a FLAC file, STREAMINFO first and the last one
// followed by a frame or the end of the file; nothing, with `reason`, when
// the walk cannot place them (an ID3v2 tag before the stream among them).
std::optional<std::vector<FlacBlock>> flacBlocks(const FileReader& file, std::string& reason);

// Writes a metadata block header: its type, the last-block flag, its length.
void putFlacHeader(std::vector<std::uint8_t>& out, std::uint8_t type, bool last, std::uint32_t length);

// Plans the removal of the chapter comments of every VORBIS_COMMENT block,
// the freed bytes joining the PADDING block that follows it or becoming a new
// one, and turns every CUESHEET block (read as chapters too) into PADDING of
// its size. No block moves but the padding's header, no audio byte at all.
// Anything the walk cannot place gives no plan.
PlanResult planFlac(const FileReader& file);

}  // namespace inplace

#endif
