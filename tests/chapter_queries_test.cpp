// SPDX-License-Identifier: MIT
// The chapter queries: count, start in seconds, title; on ffmetadata files
// that set every field exactly, and on real containers.
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// These tests drive the chapter queries through a real open. A list of chapters is turned into
// ffmetadata text, written into a temporary directory owned by the fixture and opened as a handle,
// and count, time and name are then read from that handle. Generated files cover exact arithmetic,
// title lookup, bad indexes and very long lists, while stored media files cover containers. The
// last tests check opening a missing path, opening a file without chapters, and the independence
// of two handles on one path.
struct Chapter {
    const char* timeBase;
    long long start;
    const char* titleLine;  // the whole metadata line, or nullptr for none
};

// The file gets a title of its own, so a chapter without one would show it if the name query ever
// fell back to the file's tags. END repeats START, giving chapters of zero length, because the
// queries under test report the start alone.
std::string ffmetadata(const std::vector<Chapter>& chapters) {
    std::ostringstream text;
    text << ";FFMETADATA1\ntitle=Whole file\n";
    for (const Chapter& chapter : chapters) {
        text << "\n[CHAPTER]\nTIMEBASE=" << chapter.timeBase << "\nSTART=" << chapter.start
             << "\nEND=" << chapter.start << "\n";
        // The line goes in verbatim, so callers choose the key's spelling and must do their own
        // ffmetadata escaping.
        if (chapter.titleLine) text << chapter.titleLine << "\n";
    }
    return text.str();
}

class ChapterQueries : public ::testing::Test {
protected:
    support::Handle openChapters(const std::vector<Chapter>& chapters) {
        const std::string path = dir.path("chapters.ffmeta");
        support::writeFile(path, ffmetadata(chapters));
        return support::openHandle(path);
    }
    // As a fixture member the directory outlives the handles, which are locals of the test bodies.
    support::TempDir dir;
};

struct TimeCase {
    const char* timeBase;
    long long start;
    double seconds;
};

// WithParamInterface adds the parameter without bringing in a second ::testing::Test base, so
// openChapters stays usable here.
class ChapterTimes : public ChapterQueries, public ::testing::WithParamInterface<TimeCase> {};

// The product start × numerator is exact before the one division, and stays
// right where it no longer fits in 64 bits.
TEST_P(ChapterTimes, StartIsStartTimesTimeBase) {
    const TimeCase& c = GetParam();
    support::Handle handle = openChapters({{c.timeBase, c.start, "title=x"}});
    ASSERT_TRUE(handle);
    ASSERT_EQ(ReadChaptersCount(handle.get()), 1);
    // The comparison is exact on purpose: a tolerance would hide a second rounding step.
    EXPECT_EQ(ReadChaptersTime(handle.get(), 0), c.seconds);
}

// For 2/3 and 9 the product is 18, and 18 / 3 gives 6.0. In the last case the start, 2^63 - 1,
// becomes 2^63 as a double; times 2^31 - 1 that is still the double nearest to the true product.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, ChapterTimes,
    ::testing::Values(TimeCase{"1/25", 60, 2.4}, TimeCase{"2/3", 9, 6.0},
                      TimeCase{"1/1000", 0, 0.0}, TimeCase{"1/1000", -1500, -1.5},
                      TimeCase{"1/1000000000", 3723500000000, 3723.5},
                      // 2^62 × 1000 overflows a 64-bit product.
                      TimeCase{"1000/1", 4611686018427387904LL, 4611686018427387904000.0},
                      TimeCase{"-1000/1", 4611686018427387904LL, -4611686018427387904000.0},
                      TimeCase{"2147483647/1", 9223372036854775807LL,
                               9223372036854775807.0 * 2147483647.0}));

// The denominator is not tested: the division gives what floating point gives.
TEST_F(ChapterQueries, ZeroDenominatorGivesInfinityOrNan) {
    support::Handle handle =
        openChapters({{"1/0", 5, "title=a"}, {"1/0", -5, "title=b"}, {"0/0", 0, "title=c"}});
    ASSERT_TRUE(handle);
    EXPECT_EQ(ReadChaptersTime(handle.get(), 0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(ReadChaptersTime(handle.get(), 1), -std::numeric_limits<double>::infinity());
    // NaN compares unequal even to itself, so equality cannot be used here.
    EXPECT_TRUE(std::isnan(ReadChaptersTime(handle.get(), 2)));
}

TEST_F(ChapterQueries, SameStartInDifferentTimeBasesGivesSameSeconds) {
    // The three starts reduce to the same value: 2000 / 1000, 4 / 2 and 3 × 60000 / 90000 are all
    // 2.
    support::Handle handle =
        openChapters({{"1/1000", 2000, "title=a"}, {"1/2", 4, "title=b"}, {"3/90000", 60000, nullptr}});
    ASSERT_TRUE(handle);
    EXPECT_EQ(ReadChaptersTime(handle.get(), 0), 2.0);
    EXPECT_EQ(ReadChaptersTime(handle.get(), 1), 2.0);
    EXPECT_EQ(ReadChaptersTime(handle.get(), 2), 2.0);
}

TEST_F(ChapterQueries, TitlesAreFoundInAnyCaseAndEmptyDiffersFromMissing) {
    support::Handle handle = openChapters({{"1/1", 0, "title=Plain"},
                                           {"1/1", 1, "TITLE=Capitals"},
                                           {"1/1", 2, "TiTlE=Mixed"},
                                           {"1/1", 3, "title="},
                                           {"1/1", 4, nullptr},
                                           {"1/1", 5, "artist=Not a title"},
                                           {"1/1", 6, "title=caf\xc3\xa9 \\= \\\\ \"q\""}});
    ASSERT_TRUE(handle);
    ASSERT_EQ(ReadChaptersCount(handle.get()), 7);
    EXPECT_STREQ(ReadChaptersName(handle.get(), 0), "Plain");
    EXPECT_STREQ(ReadChaptersName(handle.get(), 1), "Capitals");
    EXPECT_STREQ(ReadChaptersName(handle.get(), 2), "Mixed");
    const char* empty = ReadChaptersName(handle.get(), 3);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(ReadChaptersName(handle.get(), 4), nullptr);
    EXPECT_EQ(ReadChaptersName(handle.get(), 5), nullptr);
    // In the file the title reads \= and \\, which the ffmetadata reader unescapes to = and \. The
    // UTF-8 bytes and the quotes pass through unchanged.
    EXPECT_STREQ(ReadChaptersName(handle.get(), 6), "caf\xc3\xa9 = \\ \"q\"");
}

TEST_F(ChapterQueries, IndexOutsideTheListFails) {
    // Starts of 5 and 6 keep the failure value 0.0 distinct from either chapter's real time.
    support::Handle handle = openChapters({{"1/1", 5, "title=a"}, {"1/1", 6, "title=b"}});
    ASSERT_TRUE(handle);
    // Covers one below the first, the first two past the end, and both limits of the 16-bit index.
    for (std::int16_t index : {-1, 2, 3, -32768, 32767}) {
        EXPECT_EQ(ReadChaptersTime(handle.get(), index), 0.0) << index;
        EXPECT_EQ(ReadChaptersName(handle.get(), index), nullptr) << index;
    }
    // A valid index still answers after the failed ones.
    EXPECT_EQ(ReadChaptersTime(handle.get(), 1), 6.0);
}

TEST_F(ChapterQueries, NoChapters) {
    support::Handle handle = openChapters({});
    ASSERT_TRUE(handle);
    EXPECT_EQ(ReadChaptersCount(handle.get()), 0);
    EXPECT_EQ(ReadChaptersTime(handle.get(), 0), 0.0);
    EXPECT_EQ(ReadChaptersName(handle.get(), 0), nullptr);
}

// The count is the low 16 bits; indexes past 32767 cannot be named.
TEST_F(ChapterQueries, MoreThan65535Chapters) {
    std::ostringstream text;
    text << ";FFMETADATA1\n";
    const int total = 70000;
    for (int i = 0; i < total; ++i) {
        text << "[CHAPTER]\nTIMEBASE=1/10\nSTART=" << i << "\nEND=" << i + 1 << "\ntitle=c" << i
             << "\n";
    }
    const std::string path = dir.path("many.ffmeta");
    support::writeFile(path, text.str());
    support::Handle handle = support::openHandle(path);
    ASSERT_TRUE(handle);
    // 70000 - 65536 leaves 4464.
    EXPECT_EQ(ReadChaptersCount(handle.get()), total - 65536);
    // Index 32767 lies far beyond the reported 4464 yet is served, so indexes are checked against
    // the real list and not the truncated count.
    EXPECT_EQ(ReadChaptersTime(handle.get(), 32767), 3276.7);
    EXPECT_STREQ(ReadChaptersName(handle.get(), 32767), "c32767");
    // Read as unsigned, -32768 would be 32768, a chapter that exists here; null shows that
    // negative indexes are not wrapped.
    EXPECT_EQ(ReadChaptersName(handle.get(), -32768), nullptr);
}

struct ContainerCase {
    const char* file;
};

class ContainerChapters : public ::testing::TestWithParam<const char*> {};

TEST_P(ContainerChapters, ThreeChaptersAreRead) {
    support::Handle handle = support::openHandle(support::fixture(GetParam()));
    ASSERT_TRUE(handle);
    ASSERT_EQ(ReadChaptersCount(handle.get()), 3);
    const char* titles[] = {"Opening", "Middle", "End"};
    for (std::int16_t i = 0; i < 3; ++i) {
        // The chapters start at 0, 1 and 2 seconds; a millisecond of slack allows for the rounding
        // of container time bases.
        EXPECT_NEAR(ReadChaptersTime(handle.get(), i), i * 1.0, 1e-3);
        EXPECT_STREQ(ReadChaptersName(handle.get(), i), titles[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ContainerChapters,
                         ::testing::Values("video.mp4", "video.mkv", "book.m4b"));

TEST(OpenAndClose, MissingPathGivesNull) {
    support::TempDir dir;
    // Calls the open function directly, since its raw return value is what is tested.
    EXPECT_EQ(OpenMP4File(dir.path("missing.mp4").c_str()), nullptr);
}

TEST(OpenAndClose, FileWithoutChaptersOpens) {
    support::Handle handle = support::openHandle(support::fixture("plain.m4a"));
    ASSERT_TRUE(handle);
    EXPECT_EQ(ReadChaptersCount(handle.get()), 0);
}

TEST(OpenAndClose, TwoHandlesOnOnePathAreIndependent) {
    const std::string path = support::fixture("video.mp4");
    support::Handle first = support::openHandle(path);
    support::Handle second = support::openHandle(path);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    // Taken before the first handle is closed, to be compared again afterwards.
    const char* title = ReadChaptersName(second.get(), 1);
    first.reset();
    EXPECT_EQ(ReadChaptersCount(second.get()), 3);
    EXPECT_STREQ(ReadChaptersName(second.get(), 1), "Middle");
    // This compares addresses, not text: a name pointer stays the same across calls and survives
    // the closing of another handle on the same file.
    EXPECT_EQ(title, ReadChaptersName(second.get(), 1));
}

}  // namespace
