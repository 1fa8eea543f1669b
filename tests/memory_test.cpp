// SPDX-License-Identifier: MIT
// Opening and closing one file many thousands of times must not make the
// process grow: whatever a handle holds goes with it.
#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(Memory, OpenCloseManyTimesKeepsResidentMemoryFlat) {
#if defined(CHAPTERS_SANITIZED)
    GTEST_SKIP() << "sanitizer allocators hold freed memory back on purpose";
#endif
    const std::string path = support::fixture("book.m4b");
    auto cycle = [&](int times) {
        for (int i = 0; i < times; ++i) {
            ChapterContext* handle = OpenMP4File(path.c_str());
            ASSERT_NE(handle, nullptr);
            ASSERT_EQ(ReadChaptersCount(handle), 3);
            ReadChaptersName(handle, 1);
            CloseMP4File(handle);
        }
    };
    cycle(500);  // let the allocator reach its steady state
    const long before = residentKilobytes();
    cycle(5000);
    const long after = residentKilobytes();
    ASSERT_GT(before, 0);
    // A leak of even 1 KiB per handle would show as 5 MB here.
    EXPECT_LT(after - before, 2048) << "resident memory grew from " << before << " to " << after
                                    << " KiB";
}

}  // namespace
