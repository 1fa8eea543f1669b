// SPDX-License-Identifier: MIT
// A copy of the same kind with a new tag, for the tags an edit in place
// cannot place: the tag is rebuilt without its chapters and the audio after
// it is copied as bytes, never remuxed.
#ifndef CHAPTERS_TOOLS_CONTAINERS_ID3_COPY_H
#define CHAPTERS_TOOLS_CONTAINERS_ID3_COPY_H

#include <string>

namespace inplace {

// Writes `temporary` (created or truncated, mode 0600) as `in` with its
// leading ID3v2 tag rebuilt without CHAP and CTOC frames (the other frames
// byte for byte, no padding) and every byte after the old tag copied
// unchanged. Without fsync: the caller syncs and renames it through its
// write path, after its own check. False, with `reason`, when the tag cannot
// be rebuilt (not an MP3 with an ID3v2.3 or 2.4 tag, a damaged tag) or a
// read or write fails; `temporary` is then to be discarded.
bool writeTagCopy(const std::string& in, const std::string& temporary, std::string& reason);

}  // namespace inplace

#endif
