// SPDX-License-Identifier: MIT
// The copy's internal choices, reached through MediaInput itself: a choice
// that only tunes the copy must not change what it writes.
#include <string>

#include <gtest/gtest.h>

#include "media_input.h"
#include "test_support.h"

namespace {

struct IdentityCase {
    const char* output;
    bool sameBytes;  // Matroska writes fresh random UIDs into every file
};

std::ostream& operator<<(std::ostream& out, const IdentityCase& c) { return out << c.output; }

class CoverInterleaving : public ::testing::TestWithParam<IdentityCase> {
protected:
    std::string copy(const char* name, bool flushBesideCovers) {
        chapters::MediaInput input;
        EXPECT_TRUE(input.open(support::fixture("long-book.m4b").c_str()));
        const std::string output = dir.path(name);
        chapters::CopyOptions options;
        options.flushBesideCovers = flushBesideCovers;
        EXPECT_TRUE(input.writeWithoutChapters(output.c_str(), options));
        return output;
    }
    support::TempDir dir;
};

// An audiobook's cover no longer holds back the audio in the interleaver;
// the copy is the same file all the same.
TEST_P(CoverInterleaving, CopyIsTheSameWithoutWaiting) {
    const IdentityCase& c = GetParam();
    const std::string waiting = copy((std::string("waiting-") + c.output).c_str(), false);
    const std::string flushed = copy((std::string("flushed-") + c.output).c_str(), true);
    const support::MediaSummary expected = support::summarize(waiting);
    ASSERT_EQ(expected.streams.size(), 2u);
    ASSERT_GT(expected.streams[0].packets.size(), 500u);
    support::expectSamePackets(expected, support::summarize(flushed));
    if (c.sameBytes) {
        EXPECT_TRUE(support::readFile(waiting) == support::readFile(flushed));
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, CoverInterleaving,
                         ::testing::Values(IdentityCase{"out.m4b", true},
                                           IdentityCase{"out.m4a", true},
                                           IdentityCase{"out.mp4", true},
                                           IdentityCase{"out.mka", false}));

}  // namespace
