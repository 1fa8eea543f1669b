// SPDX-License-Identifier: MIT
// Removing chapters by editing a file where it lies, for the MP4 family,
// Matroska, MP3, FLAC and Ogg: a few renamed boxes, voided elements or a
// shrunk tag instead of a rewrite.
// The tool uses it for `strip --in-place` and for `strip IN OUT` when OUT has
// IN's container family, and falls back to the library's copy otherwise.
#ifndef CHAPTERS_TOOLS_EDIT_STRIP_H
#define CHAPTERS_TOOLS_EDIT_STRIP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "edit/apply.h"
#include "edit/plan.h"

namespace inplace {

// Removes the chapters of the file at `path` by editing it in place, when the
// container allows and the editor is sure. The writes go phase by phase, each
// phase fsynced: the chapter data is first made unreachable, then erased.
// The file is then reopened through the library (no chapters) and through
// libavformat (every stream that is not chapter data unchanged, none of its
// samples inside a write); when that check fails, the changed bytes, kept in
// memory, are written back in the reverse order. A hard-linked file is edited
// for all its names, and a symbolic link's target is edited. Anything but a
// regular file is refused before it is opened.
EditResult stripChaptersInPlace(const std::string& path, const EditHooks& hooks = {});

// True when `in` and `out` name files (by extension) that the editor handles
// and that a copy may carry from one name to the other unchanged: one copy
// group of the table in containers/kinds.h. Other pairs (Matroska to WebM,
// QuickTime to MP4) need the muxer's own checks: a remux.
bool sameEditableFamily(const std::string& in, const std::string& out);

// For `strip IN OUT` of one family: copies IN to `temporary` (created or
// truncated; a reflink where the file system has them, else copy_file_range),
// then edits the copy, checked against IN itself. On Edited the caller fsyncs
// `temporary` and renames it into place through its write path; otherwise it
// discards it and uses the library's copy.
EditResult stripChaptersIntoCopy(const std::string& in, const std::string& temporary,
                                    const EditHooks& hooks = {});

// True for the kinds whose copy, when the editor cannot edit the file where
// it lies, is still no remux: an MP3 gets a new ID3 tag before its audio,
// copied as bytes (stripChaptersIntoCopy does it).
bool copiesWithNewTag(const std::string& path);

}  // namespace inplace

#endif
