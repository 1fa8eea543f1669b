// SPDX-License-Identifier: MIT
// Chapter starts as the containers that count whole milliseconds keep them:
// MP4's chapter track and Nero box, ID3's CHAP frames, FLAC's and Ogg's
// CHAPTERnnn comments.
#ifndef CHAPTERS_TOOLS_CONTAINERS_TIMES_H
#define CHAPTERS_TOOLS_CONTAINERS_TIMES_H

#include <cstdint>

namespace inplace {

// A start in nanoseconds as whole milliseconds, rounded to the nearest.
inline std::int64_t nearestMillisecond(std::int64_t nanoseconds) { return (nanoseconds + 500000) / 1000000; }

}  // namespace inplace

#endif
