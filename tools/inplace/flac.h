// SPDX-License-Identifier: MIT
// In-place chapter removal for FLAC (.flac), and the Vorbis comment list that
// FLAC shares with Ogg Vorbis and Opus.
#ifndef CHAPTERS_TOOLS_INPLACE_FLAC_H
#define CHAPTERS_TOOLS_INPLACE_FLAC_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "inplace/plan.h"

namespace inplace {

// True for the keys that carry chapters in a Vorbis comment list, in any
// case: CHAPTERnnn, CHAPTERnnnNAME and CHAPTERnnnURL (nnn one or more digits).
bool isChapterKey(std::string_view key);

// A Vorbis comment list (vendor, count, comments; little-endian lengths)
// without its chapter comments: the vendor and every other comment byte for
// byte, in order. `used` is how many bytes of the input the list took;
// nothing when it runs past the end.
struct CommentList {
    std::vector<std::uint8_t> kept;
    std::size_t used = 0;
    unsigned removed = 0;
    // Some removed comment is one libavformat reads as a tag of the file, not
    // as part of a chapter (CHAPTERnnnURL, CHAPTER1): the check then sees a tag go.
    bool removedTags = false;
};
std::optional<CommentList> withoutChapterComments(const std::uint8_t* data, std::size_t size);

// Plans the removal of the chapter comments of every VORBIS_COMMENT block,
// the freed bytes joining the PADDING block that follows it or becoming a new
// one, and turns every CUESHEET block (read as chapters too) into PADDING of
// its size. No block moves but the padding's header, no audio byte at all.
// Anything the walk cannot place gives no plan.
PlanResult planFlac(const FileReader& file);

}  // namespace inplace

#endif
