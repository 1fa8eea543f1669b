// SPDX-License-Identifier: MIT
// The whole road on many handles from many threads at once. Handles share
// nothing, so this holds under ThreadSanitizer without a single lock.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Runs open, read, copy and close on separate handles in parallel, first over mixed containers and
// then on one shared input file. Threads write to output files of their own and report trouble
// through an atomic counter, which the main thread checks after joining them. The temporary folder
// must outlive the threads, because they build or receive paths inside it.
TEST(Threads, WholeRoadOnSeveralHandlesAtOnce) {
    support::TempDir dir;
    const char* sources[] = {"video.mp4", "video.mkv", "book.m4b", "programs.ts"};
    const char* extensions[] = {".mkv", ".mp4", ".m4b", ".ts"};
    constexpr int threadCount = 8;
    constexpr int rounds = 3;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // `t` is captured by value because the loop changes it while threads run; the other
        // captures stay alive until the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                // Thread 3 in round 2 takes index 5 % 4 = 1: video.mkv, written as .mp4. The
                // shared index fixes the pairs, so two of the four change container.
                const std::string source = support::fixture(sources[(t + round) % 4]);
                ChapterContext* handle = OpenMP4File(source.c_str());
                if (handle == nullptr) {
                    ++failures;
                    continue;
                }
                const int count = ReadChaptersCount(handle);
                for (int i = 0; i < count; ++i) {
                    const char* title = ReadChaptersName(handle, static_cast<int16_t>(i));
                    if (title == nullptr || ReadChaptersTime(handle, static_cast<int16_t>(i)) < 0) {
                        ++failures;
                    }
                }
                // Thread and round are both in the name, so no two of the 24 copies share a file.
                const std::string output = dir.path("t" + std::to_string(t) + "-" +
                                                    std::to_string(round) +
                                                    extensions[(t + round) % 4]);
                if (!ClearChapters(handle, output.c_str())) ++failures;
                CloseMP4File(handle);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// Two threads reading the same file through their own handles.
TEST(Threads, SameFileFromTwoThreads) {
    support::TempDir dir;
    const std::string source = support::fixture("book.m4b");
    std::atomic<int> failures{0};
    auto road = [&](const std::string& output) {
        support::Handle handle = support::openHandle(source);
        // The order matters: a null handle stops the chain before it is used. The Handle closes
        // itself when the lambda returns.
        if (!handle || ReadChaptersCount(handle.get()) != 3 ||
            !ClearChapters(handle.get(), output.c_str())) {
            ++failures;
        }
    };
    std::thread first(road, dir.path("a.m4b"));
    std::thread second(road, dir.path("b.m4b"));
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    // Both copies are complete only after the joins. Coming from one source, they must hold the
    // same packets.
    support::expectSamePackets(support::summarize(dir.path("a.m4b")),
                               support::summarize(dir.path("b.m4b")));
}

}  // namespace
