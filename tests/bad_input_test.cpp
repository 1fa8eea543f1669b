// SPDX-License-Identifier: MIT
// Inputs and outputs that are wrong in every way we could think of: each gives
// its failure value, and no input file loses a byte.
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "test_support.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// How an independent reader's pass over the packets ends, and how many it got.
struct ReadOutcome {
    // Stays false when the file cannot be opened or its streams cannot be read, so such a file
    // counts as one that was not read to its end.
    bool endedAtEof = false;
    long packets = 0;
};

// Reads with plain FFmpeg calls and none of the library's own code, so the count can serve as a
// yardstick for a copy.
ReadOutcome readAll(const std::string& path) {
    ReadOutcome outcome;
    AVFormatContext* context = nullptr;
    // A failed open frees the context and leaves the pointer null, so returning here leaks
    // nothing.
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return outcome;
    if (avformat_find_stream_info(context, nullptr) >= 0) {
        AVPacket* packet = av_packet_alloc();
        int result;
        while ((result = av_read_frame(context, packet)) >= 0) {
            // A track the demuxer discards whole, such as MP4's chapter titles, is left out of the
            // count because a chapter-free copy does not carry it either.
            if (context->streams[packet->stream_index]->discard != AVDISCARD_ALL) ++outcome.packets;
            av_packet_unref(packet);
        }
        // av_read_frame is negative for the end and for errors alike; only AVERROR_EOF means that
        // the whole file was read.
        outcome.endedAtEof = result == AVERROR_EOF;
        av_packet_free(&packet);
    }
    avformat_close_input(&context);
    return outcome;
}

class BadInput : public ::testing::Test {
protected:
    // Runs the whole road on `path`; the file must come out of it unchanged.
    void walkRoad(const std::string& path, const std::string& label) {
        SCOPED_TRACE(label);
        const bool isFile = std::filesystem::is_regular_file(path);
        // A missing path or a folder has no bytes to compare, so both the reading here and the
        // check at the end are for regular files only.
        const std::string before = isFile ? support::readFile(path) : "";
        support::Handle handle = support::openHandle(path);
        if (handle) {
            const int count = ReadChaptersCount(handle.get());
            // Goes one index beyond each end: with 3 chapters, -1 to 3. The counter is an int and
            // stops at INT16_MAX, because a larger value would wrap in the cast to int16_t. The
            // results are dropped; the calls only have to return.
            for (int i = -1; i <= count && i <= INT16_MAX; ++i) {
                ReadChaptersTime(handle.get(), static_cast<int16_t>(i));
                ReadChaptersName(handle.get(), static_cast<int16_t>(i));
            }
            EXPECT_EQ(ReadChaptersName(handle.get(), -1), nullptr);
            EXPECT_EQ(ReadChaptersName(handle.get(), static_cast<int16_t>(count)), nullptr);
            const std::string output = dir.path("road.mkv");
            const bool copied = ClearChapters(handle.get(), output.c_str());
            // True only when the input was read to its end; then the copy
            // holds every packet an independent reader finds.
            const ReadOutcome source = readAll(path);
            // One way only: an unfinished read demands a failed copy, but a finished read does not
            // demand a successful one, since the copy may be refused for other reasons.
            if (!source.endedAtEof) {
                EXPECT_FALSE(copied);
            }
            if (copied) {
                EXPECT_EQ(readAll(output).packets, source.packets);
            }
            // Does nothing when the copy left no file.
            std::filesystem::remove(output);
        }
        if (isFile) {
            EXPECT_EQ(support::readFile(path), before);
        }
    }
    support::TempDir dir;
};

TEST_F(BadInput, PathsThatAreNotMedia) {
    const std::string empty = dir.path("empty.mp4");
    support::writeFile(empty, "");
    const std::string folder = dir.path("folder.mp4");
    std::filesystem::create_directory(folder);
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(1234);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const std::string junk = dir.path("noise.mp4");
    support::writeFile(junk, noise);
    for (const std::string& path : {dir.path("missing.mp4"), empty, folder, junk, std::string()}) {
        EXPECT_EQ(OpenMP4File(path.c_str()), nullptr) << path;
        walkRoad(path, path);
    }
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in ::testing::Test a
// second time beside BadInput's.
class TruncatedInput : public BadInput, public ::testing::WithParamInterface<const char*> {};

TEST_P(TruncatedInput, EveryCutGivesTheCopysRules) {
    const std::string whole = support::readFile(support::fixture(GetParam()));
    // Makes every size below a real cut and keeps the subtractions from wrapping. A file of 10000
    // bytes is cut to 16, 512, 4096, 5000, 9900 and 9999.
    ASSERT_GT(whole.size(), 4096u);
    for (std::size_t size : {std::size_t(16), std::size_t(512), std::size_t(4096), whole.size() / 2,
                             whole.size() - 100, whole.size() - 1}) {
        // The fixture's name comes last, so the cut file keeps its extension.
        const std::string path = dir.path(std::string("cut-") + GetParam());
        support::writeFile(path, whole.substr(0, size));
        walkRoad(path, std::string(GetParam()) + " cut to " + std::to_string(size));
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TruncatedInput,
                         ::testing::Values("video.mp4", "faststart.mp4", "video.mkv", "book.m4b", "programs.ts",
                                           "pcm.mkv", "plain.m4a"));

TEST_F(BadInput, PathWithSpacesAndNonAscii) {
    const std::string path = dir.path("my b\xc3\xb6" "ok \xe2\x80\x94 part 1.m4b");
    std::filesystem::copy_file(support::fixture("book.m4b"), path);
    support::Handle handle = support::openHandle(path);
    ASSERT_TRUE(handle);
    EXPECT_EQ(ReadChaptersCount(handle.get()), 3);
    const std::string output = dir.path("stripped \xc3\xa9t\xc3\xa9.m4b");
    EXPECT_TRUE(ClearChapters(handle.get(), output.c_str()));
    support::Handle copy = support::openHandle(output);
    ASSERT_TRUE(copy);
    EXPECT_EQ(ReadChaptersCount(copy.get()), 0);
    walkRoad(path, "unicode path");
}

// One handle serves every case, so each failed copy must also leave it fit for the next, and the
// chapter count at the end must still be 3.
TEST_F(BadInput, OutputsThatCannotBeWritten) {
    const std::string input = dir.path("input.mp4");
    std::filesystem::copy_file(support::fixture("video.mp4"), input);
    const std::string original = support::readFile(input);
    const std::string full = dir.path("full.mkv");
    // /dev/full opens normally and fails each write for lack of space, so this case fails while
    // writing; the link's name supplies the .mkv extension.
    std::filesystem::create_symlink("/dev/full", full);
    support::Handle handle = support::openHandle(input);
    ASSERT_TRUE(handle);
    struct Case {
        std::string output;
        // False for the two paths that exist beforehand, the input itself and the link to
        // /dev/full.
        bool leavesNoFile;
    };
    for (const Case& c : {Case{dir.path("missing/out.mkv"), true},
                          // Not even root may create a file here.
                          Case{"/proc/chapters-test-out.mkv", true},
                          Case{dir.path("out.notacontainer"), true}, Case{input, false},
                          Case{full, false}, Case{"", true}}) {
        EXPECT_FALSE(ClearChapters(handle.get(), c.output.c_str())) << c.output;
        if (c.leavesNoFile) {
            EXPECT_FALSE(support::exists(c.output)) << c.output;
        }
        EXPECT_EQ(support::readFile(input), original) << c.output;
    }
    EXPECT_EQ(ReadChaptersCount(handle.get()), 3);
}

}  // namespace
