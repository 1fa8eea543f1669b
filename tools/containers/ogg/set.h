// SPDX-License-Identifier: MIT
// Writing chapters into an Ogg Vorbis or Opus file's comment header
// (CHAPTERnnn and CHAPTERnnnNAME comments); chapters already there are
// replaced; every other comment is kept, and no audio byte is rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "edit/set_check.h"

namespace chapters_set {

// Sets the chapters of the Ogg Vorbis or Opus file at `path` in its comment
// header, when the new one fits in the old one's bytes and every byte that
// changes, the page's CRC with them, lies in one disk sector (else NoRoom):
// every page keeps its layout, the changed ones get their CRC recomputed.
EditResult setOggInPlace(const std::string& path, const std::vector<NewChapter>& chapters, const EditHooks& hooks = {});

// Writes to `out` `in` with its header pages rebuilt around the new comment
// header and every later page copied with its sequence number renumbered
// and its CRC recomputed (as bytes, when the number of pages is the same).
// Checked; not synced.
EditResult writeOggCopy(const std::string& in, const std::vector<NewChapter>& chapters, const std::string& out);

}  // namespace chapters_set
