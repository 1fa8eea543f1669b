// SPDX-License-Identifier: MIT
// Writing chapters into Matroska and WebM (their names: kinds.cpp): one
// Chapters element (one edition; per chapter an atom with a random UID, its
// start and end, and a display with the title and language "und"), made
// with libmatroska. Chapters already there are voided.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "edit/set_check.h"

namespace chapters_set {

// Sets the chapters of the Matroska file at `path` where it lies: into the
// end of a Void large enough (a later set finds the old Chapters' place
// voided), else appended at the end of the Segment with its size updated;
// the SeekHead names the new element, growing into the Void that follows it.
// In phases that leave every state reading as the old file or the new one;
// NoRoom where no such order exists or nothing fits. Each chapter ends where
// the next starts, the last at `duration` (nanoseconds; no end when 0,
// unknown). Checked and undone as the MP4 edit is, and each chapter's stored
// start and end read back from the bytes.
EditResult setMatroskaInPlace(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration,
                              const EditHooks& hooks = {});

// How long the Matroska file at `path` lasts by its Info, in nanoseconds,
// or nothing when the walk cannot tell.
std::optional<std::int64_t> matroskaDuration(const std::string& path);

// Copies `in` to `out` (created or truncated) byte for byte, then sets the
// chapters of the copy where it lies; not synced.
EditResult writeMatroskaCopy(const std::string& in, const std::string& out, const std::vector<NewChapter>& chapters,
                            std::int64_t duration);

}  // namespace chapters_set
