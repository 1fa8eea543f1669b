// SPDX-License-Identifier: MIT
// `set`'s writers reached through the room of a file's kind: where it lies,
// as a copy of its own kind, or rewritten through that copy. `chapters set`
// and `chapters join` (which sets the chapters of the file it joined) both
// reach the writers through these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "containers/kinds.h"

namespace chapters_set {

using inplace::EditHooks;
using inplace::EditResult;

// The chapters set on `path` where it lies, by the writer of its room.
EditResult setInPlace(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration,
                      const EditHooks& hooks = {});

// A copy of `input`'s own bytes with the new chapters, by the writer of its room.
EditResult sameKindCopy(const std::string& input, const std::string& output, const std::vector<NewChapter>& chapters,
                        std::int64_t duration);

// Rewrites the file at `path`, a scratch copy of the caller's own, as its
// room's copy would write it (with room for the chapters; an MP4's media
// moves to grow its index): into a nameless file beside it, then back in its place.
EditResult rewriteSameKind(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration);

// How long the file at `path` lasts: by its room's own index where it has
// one, else as libavformat reads its header; nothing when neither tells.
std::optional<std::int64_t> lengthOf(const std::string& path);

}  // namespace chapters_set
