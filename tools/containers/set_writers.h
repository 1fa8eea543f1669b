// SPDX-License-Identifier: MIT
// `set`'s writers chosen by the kind of a file: where it lies, as a copy of
// its own kind, or rewritten through that copy. `chapters set` and
// `chapters join` (which sets the chapters of the file it joined) both
// reach the writers through these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "containers/kinds.h"
#include "containers/mp4/set.h"

namespace chapters_set {

// The family `set` writes for `path`; Family::None for a kind it does not write.
file_kinds::Family writtenKindOf(const std::string& path);

// The chapters set on `path` where it lies, by the writer of its kind.
EditResult setInPlace(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration,
                      const EditHooks& hooks = {});

// A copy of `input`'s own bytes with the new chapters, by the writer of its kind.
EditResult sameKindCopy(const std::string& input, const std::string& output, const std::vector<NewChapter>& chapters,
                       std::int64_t duration);

// Rewrites the file at `path`, a scratch copy of the caller's own, as its
// kind's copy would write it (with room for the chapters): through a
// nameless file beside it, then back in its place.
EditResult rewriteSameKind(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration);

}  // namespace chapters_set
