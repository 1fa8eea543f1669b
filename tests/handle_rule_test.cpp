// SPDX-License-Identifier: MIT
// Every export that takes a handle rejects null and foreign pointers before
// touching anything else.
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Looks like a handle to a careless reader: a pointer-sized block whose
// first 32-bit field is not 8.
struct ForeignBlock {
    std::int32_t tag;
    void* pointer;
};

// A null pointer, or a block whose first field holds the given tag.
class HandleRule : public ::testing::TestWithParam<std::optional<std::int32_t>> {};

TEST_P(HandleRule, EveryExportRejectsItAndLeavesItAlone) {
    support::TempDir dir;
    const std::string output = dir.path("out.mkv");
    // A pointer that would crash if anything followed it.
    ForeignBlock block{GetParam().value_or(0), reinterpret_cast<void*>(0x10)};
    const ForeignBlock before = block;
    auto* handle = GetParam() ? reinterpret_cast<ChapterContext*>(&block) : nullptr;
    EXPECT_EQ(ReadChaptersCount(handle), 0);
    EXPECT_EQ(ReadChaptersTime(handle, 0), 0.0);
    EXPECT_EQ(ReadChaptersName(handle, 0), nullptr);
    EXPECT_FALSE(ClearChapters(handle, output.c_str()));
    EXPECT_FALSE(support::exists(output));
    CloseMP4File(handle);
    EXPECT_EQ(std::memcmp(&before, &block, sizeof block), 0);
}

INSTANTIATE_TEST_SUITE_P(NullAndForeignTags, HandleRule,
                         ::testing::Values(std::nullopt, 0, 7, 9, -8, 0x08000000));

TEST(HandleRule, OpenRejectsNullPath) { EXPECT_EQ(OpenMP4File(nullptr), nullptr); }

TEST(HandleRule, CopyRejectsNullOutputPath) {
    support::Handle handle = support::openHandle(support::fixture("video.mkv"));
    ASSERT_TRUE(handle);
    EXPECT_FALSE(ClearChapters(handle.get(), nullptr));
}

}  // namespace
