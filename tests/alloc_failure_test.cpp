// SPDX-License-Identifier: MIT
// Allocation failures injected one at a time into open and copy: every one
// must end in the failure value (or a result FFmpeg could still reach),
// never in a crash, a leak or an exception leaving an export.
#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <tuple>
#include <new>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Which allocator the failure is injected into.
enum class Allocator { library, ffmpeg };

// Counts down the allocations made while armed; the one that reaches zero fails.
long allocationsBeforeFailure = -1;
Allocator armedAllocator = Allocator::library;
bool failureInjected = false;

bool shouldFail(Allocator allocator) {
    if (allocationsBeforeFailure < 0 || allocator != armedAllocator) return false;
    if (allocationsBeforeFailure-- == 0) {
        failureInjected = true;
        return true;
    }
    return false;
}

void arm(Allocator allocator, long allocations) {
    failureInjected = false;
    armedAllocator = allocator;
    allocationsBeforeFailure = allocations;
}

void disarm() { allocationsBeforeFailure = -1; }

}  // namespace

// FFmpeg allocates through posix_memalign; the library's own objects through new.
extern "C" int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    using Real = int (*)(void**, std::size_t, std::size_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "posix_memalign"));
    if (shouldFail(Allocator::ffmpeg)) return ENOMEM;
    return real(memory, alignment, size);
}

void* operator new(std::size_t size) {
    if (shouldFail(Allocator::library)) throw std::bad_alloc();
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

constexpr long sweepLimit = 20000;

// Only the library's own allocations here: FFmpeg 5.1's stream probing itself
// crashes when one of its allocations fails inside a decoder's set-up.
TEST(AllocationFailure, OpenFailsCleanlyAtEveryAllocation) {
    const std::string path = support::fixture("book.m4b");
    long failedOpens = 0;
    long n = 0;
    for (; n < sweepLimit; ++n) {
        arm(Allocator::library, n);
        ChapterContext* handle = OpenMP4File(path.c_str());
        disarm();
        if (handle == nullptr) ++failedOpens;
        else EXPECT_EQ(ReadChaptersCount(handle), 3);
        CloseMP4File(handle);
        if (!failureInjected) break;
    }
    EXPECT_LT(n, sweepLimit);
    EXPECT_GT(failedOpens, 0);
}

// Every allocation of the set-up (streams, side data, programs, metadata)
// fails once; past it, the packet loop is sampled.
long nextAllocation(long n) { return n < 400 ? n + 1 : n + 53; }

class CopyAllocationFailure
    : public ::testing::TestWithParam<std::tuple<Allocator, const char*, const char*>> {};

TEST_P(CopyAllocationFailure, CopyFailsCleanlyAtEveryAllocation) {
    support::TempDir dir;
    const auto [allocator, source, outputName] = GetParam();
    const std::string output = dir.path(outputName);
    support::Handle reference = support::openHandle(support::fixture(source));
    ASSERT_TRUE(reference);
    const std::uint16_t chapters = ReadChaptersCount(reference.get());
    long failedCopies = 0;
    long n = 0;
    for (; n < sweepLimit; n = nextAllocation(n)) {
        // A fresh handle each time, so that every copy is a first copy.
        support::Handle handle = support::openHandle(support::fixture(source));
        ASSERT_TRUE(handle);
        arm(allocator, n);
        const bool copied = ClearChapters(handle.get(), output.c_str());
        disarm();
        if (!copied) ++failedCopies;
        EXPECT_EQ(ReadChaptersCount(handle.get()), chapters);
        if (!failureInjected) {
            EXPECT_TRUE(copied);
            break;
        }
    }
    EXPECT_LT(n, sweepLimit);
    EXPECT_GT(failedCopies, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Allocators, CopyAllocationFailure,
    ::testing::Combine(::testing::Values(Allocator::library, Allocator::ffmpeg),
                       ::testing::Values("book.m4b", "video.mp4", "programs.ts"),
                       ::testing::Values("out.mkv")),
    [](const auto& info) {
        std::string name = std::get<0>(info.param) == Allocator::library ? "library_" : "ffmpeg_";
        for (const char* c = std::get<1>(info.param); *c; ++c) name += std::isalnum(*c) ? *c : '_';
        return name;
    });

}  // namespace
