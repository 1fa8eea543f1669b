// SPDX-License-Identifier: MIT
// In-place chapter removal for the MP4 family (its names: kinds.cpp).
#ifndef CHAPTERS_TOOLS_CONTAINERS_MP4_STRIP_H
#define CHAPTERS_TOOLS_CONTAINERS_MP4_STRIP_H

#include "edit/plan.h"

namespace inplace {

// Plans the removal of the Nero chapter box (moov/udta/chpl), every tref/chap
// and the QuickTime chapter tracks it names (text and picture tracks): each
// box is renamed `free` in place and zeroed, and so are the chapter tracks'
// samples. No byte moves, so every offset in the file stays valid. Anything
// the walk does not fully understand gives no plan.
PlanResult planMp4(const FileReader& file);

}  // namespace inplace

#endif
