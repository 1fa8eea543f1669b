// SPDX-License-Identifier: MIT
// Writing chapters into a FLAC file's comment block (CHAPTERnnn and
// CHAPTERnnnNAME comments); chapters already there, and CUESHEET blocks,
// are replaced; every other comment is kept, and no audio byte is rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "edit/set_check.h"

namespace chapters_set {

// Sets the chapters of the FLAC file at `path`: the new comment block is
// written inside a PADDING beside the old one, among the PADDING and CUESHEET
// blocks around it, then one header turns the old block and the cue sheets
// into padding. NoRoom when no padding there holds it, or a CUESHEET lies
// elsewhere, or that header crosses a disk sector. Checked and undone.
EditResult setFlacInPlace(const std::string& path, const std::vector<NewChapter>& chapters, const EditHooks& hooks = {});

// Writes to `out` `in` with its metadata blocks rewritten (the new comment
// block, the CUESHEETs left out, one PADDING for later edits) and its audio
// frames copied as bytes. Checked; not synced.
EditResult writeFlacCopy(const std::string& in, const std::vector<NewChapter>& chapters, const std::string& out);

}  // namespace chapters_set
