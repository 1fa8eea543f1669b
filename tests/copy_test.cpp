// SPDX-License-Identifier: MIT
// The chapter-free copy: same packets, same stream properties and programs,
// no chapters; and the ways a copy must fail.
#include <cmath>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using support::MediaSummary;

// What ffprobe, an independent reader, sees: "codec,packets" per stream, and
// the number of chapters. The file's own chapter-text track is left out.
struct ProbeView {
    std::vector<std::string> streams;
    int chapters = 0;
};

ProbeView probe(const std::string& path) {
    ProbeView view;
    std::istringstream streams(support::runCommand(
        "ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets "
        "-of csv=p=0 " + support::quoted(path)));
    for (std::string line; std::getline(streams, line);) {
        // An empty side-data section leaves a trailing comma.
        while (!line.empty() && line.back() == ',') line.pop_back();
        if (!line.empty() && line.rfind("bin_data", 0) != 0) view.streams.push_back(line);
    }
    std::istringstream chapters(support::runCommand(
        "ffprobe -v error -show_chapters -of csv=p=0 " + support::quoted(path)));
    for (std::string line; std::getline(chapters, line);) view.chapters += !line.empty();
    return view;
}

struct CopyCase {
    const char* source;
    const char* output;
    int sourceChapters;
};

std::ostream& operator<<(std::ostream& out, const CopyCase& c) {
    return out << c.source << " -> " << c.output;
}

class ChapterFreeCopy : public ::testing::TestWithParam<CopyCase> {
protected:
    support::TempDir dir;
};

TEST_P(ChapterFreeCopy, CopyHoldsTheSamePacketsAndNoChapters) {
    const CopyCase& c = GetParam();
    const std::string source = support::fixture(c.source);
    const std::string output = dir.path(c.output);
    support::Handle handle = support::openHandle(source);
    ASSERT_TRUE(handle);
    const char* firstTitle = ReadChaptersName(handle.get(), 0);

    ASSERT_TRUE(ClearChapters(handle.get(), output.c_str()));

    // The source handle still answers, with the same borrowed title.
    EXPECT_EQ(ReadChaptersCount(handle.get()), c.sourceChapters);
    EXPECT_EQ(ReadChaptersName(handle.get(), 0), firstTitle);

    const MediaSummary before = support::summarize(source);
    const MediaSummary after = support::summarize(output);
    EXPECT_EQ(after.chapters, 0u);
    support::expectSamePackets(before, after);
    // Packet durations are re-timed too: a copy that kept them in the input's
    // time base would end at another time.
    EXPECT_NEAR(after.duration, before.duration, 0.1);

    const ProbeView probedSource = probe(source);
    const ProbeView probedCopy = probe(output);
    EXPECT_EQ(probedCopy.chapters, 0);
    EXPECT_EQ(probedSource.streams, probedCopy.streams);

    support::Handle copy = support::openHandle(output);
    ASSERT_TRUE(copy);
    EXPECT_EQ(ReadChaptersCount(copy.get()), 0);
}

// A second copy from one handle reads the input again from its start.
TEST_P(ChapterFreeCopy, SecondCopyIsWholeCopy) {
    const CopyCase& c = GetParam();
    const std::string first = dir.path(std::string("first-") + c.output);
    const std::string second = dir.path(std::string("second-") + c.output);
    support::Handle handle = support::openHandle(support::fixture(c.source));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(ClearChapters(handle.get(), first.c_str()));
    ASSERT_TRUE(ClearChapters(handle.get(), second.c_str()));
    support::expectSamePackets(support::summarize(first), support::summarize(second));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ChapterFreeCopy,
    ::testing::Values(CopyCase{"video.mp4", "out.mp4", 3}, CopyCase{"video.mp4", "out.mkv", 3},
                      CopyCase{"book.m4b", "out.m4b", 3}, CopyCase{"book.m4b", "out.mkv", 3},
                      CopyCase{"video.mkv", "out.mkv", 3}, CopyCase{"video.mkv", "out.mp4", 3},
                      CopyCase{"programs.ts", "out.ts", 0}, CopyCase{"plain.m4a", "out.m4a", 0}));

class CopyProperties : public ::testing::Test {
protected:
    MediaSummary copyOf(const char* source, const char* output) {
        const std::string path = dir.path(output);
        support::Handle handle = support::openHandle(support::fixture(source));
        EXPECT_TRUE(handle);
        EXPECT_TRUE(ClearChapters(handle.get(), path.c_str()));
        return support::summarize(path);
    }
    support::TempDir dir;
};

TEST_F(CopyProperties, LanguageRotationAndTitleAreKept) {
    const MediaSummary source = support::summarize(support::fixture("video.mp4"));
    ASSERT_EQ(source.streams.size(), 2u);  // the chapter-text track is not counted
    ASSERT_FALSE(std::isnan(source.streams[0].rotation));
    for (const char* output : {"out.mp4", "out.mov"}) {
        const MediaSummary copy = copyOf("video.mp4", output);
        ASSERT_EQ(copy.streams.size(), 2u) << output;
        EXPECT_EQ(copy.title, "Fixture Title") << output;
        EXPECT_EQ(copy.streams[1].language, "fra") << output;
        EXPECT_EQ(copy.streams[0].rotation, source.streams[0].rotation) << output;
    }
    const MediaSummary mkv = copyOf("video.mp4", "out.mkv");
    EXPECT_EQ(mkv.title, "Fixture Title");
    EXPECT_EQ(mkv.streams.at(1).language, "fra");
}

TEST_F(CopyProperties, AudiobookCoverStaysACover) {
    const MediaSummary copy = copyOf("book.m4b", "out.m4b");
    ASSERT_EQ(copy.streams.size(), 2u);
    EXPECT_EQ(copy.streams[0].mediaType, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(copy.streams[1].codecId, AV_CODEC_ID_PNG);
    EXPECT_TRUE(copy.streams[1].disposition & AV_DISPOSITION_ATTACHED_PIC);
    EXPECT_EQ(copy.streams[1].packets.size(), 1u);
}

TEST_F(CopyProperties, TwoProgramsKeepTheirStreams) {
    const MediaSummary source = support::summarize(support::fixture("programs.ts"));
    const MediaSummary copy = copyOf("programs.ts", "out.ts");
    ASSERT_EQ(source.programStreams.size(), 2u);
    EXPECT_EQ(copy.programStreams, source.programStreams);
    EXPECT_EQ(copy.programNames, source.programNames);
}

// The video stream of this file appears only after the copy has begun: its
// packets have no output stream and are left out, and the copy goes on.
TEST_F(CopyProperties, StreamAddedWhileReadingIsSkipped) {
    const std::string source = support::fixture("late-stream.ts");
    const MediaSummary probed = support::summarize(source);
    ASSERT_EQ(probed.streams.size(), 1u);
    support::Handle handle = support::openHandle(source);
    ASSERT_TRUE(handle);
    for (const char* name : {"late.ts", "late.mkv"}) {
        SCOPED_TRACE(name);
        const std::string output = dir.path(name);
        ASSERT_TRUE(ClearChapters(handle.get(), output.c_str())) << name;
        const MediaSummary copy = support::summarize(output);
        ASSERT_EQ(copy.streams.size(), 1u) << name;
        support::expectSamePackets(probed, copy);
    }
}

class CopyFailures : public ::testing::Test {
protected:
    support::TempDir dir;
};

TEST_F(CopyFailures, NoContainerForTheNameCreatesNoFile) {
    support::Handle handle = support::openHandle(support::fixture("video.mp4"));
    ASSERT_TRUE(handle);
    for (const char* name : {"out.unknownext", "out", "out.mp4.zz9"}) {
        const std::string output = dir.path(name);
        EXPECT_FALSE(ClearChapters(handle.get(), output.c_str())) << name;
        EXPECT_FALSE(support::exists(output)) << name;
    }
    // Failures before the header read nothing: the next copy is whole.
    const std::string good = dir.path("good.mkv");
    ASSERT_TRUE(ClearChapters(handle.get(), good.c_str()));
    support::expectSamePackets(support::summarize(support::fixture("video.mp4")),
                               support::summarize(good));
}

// A later copy reads the file again; a file replaced since the open is not
// the input any more, so there is nothing to copy from.
TEST_F(CopyFailures, SecondCopyOfReplacedFileFails) {
    const std::string input = dir.path("input.mkv");
    std::filesystem::copy_file(support::fixture("video.mkv"), input);
    support::Handle handle = support::openHandle(input);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(ClearChapters(handle.get(), dir.path("first.mkv").c_str()));
    const std::string replacement = dir.path("replacement.mkv");
    std::filesystem::copy_file(support::fixture("video.mkv"), replacement);
    std::filesystem::rename(replacement, input);
    EXPECT_FALSE(ClearChapters(handle.get(), dir.path("second.mkv").c_str()));
    EXPECT_FALSE(support::exists(dir.path("second.mkv")));
    EXPECT_EQ(ReadChaptersCount(handle.get()), 3);
}

TEST_F(CopyFailures, CodecTheContainerCannotCarry) {
    support::Handle handle = support::openHandle(support::fixture("pcm.mkv"));
    ASSERT_TRUE(handle);
    // FFmpeg 7 writes PCM into plain MP4 (as 'ipcm'); the iPod flavour never takes it.
    EXPECT_FALSE(ClearChapters(handle.get(), dir.path("out.m4a").c_str()));
}

// The demuxer stops at the second link of a chained Ogg with an error: a copy
// of the first link alone would be data lost.
TEST_F(CopyFailures, ReadErrorBeforeTheEndIsReported) {
    support::Handle handle = support::openHandle(support::fixture("chained.ogg"));
    ASSERT_TRUE(handle);
    for (const char* name : {"out.mka", "out.ogg"}) {
        EXPECT_FALSE(ClearChapters(handle.get(), dir.path(name).c_str())) << name;
    }
}

TEST_F(CopyFailures, WriteErrorIsReported) {
    const std::string output = dir.path("full.mp4");
    std::filesystem::create_symlink("/dev/full", output);
    for (const char* source : {"video.mp4", "book.m4b", "programs.ts"}) {
        support::Handle handle = support::openHandle(support::fixture(source));
        ASSERT_TRUE(handle);
        EXPECT_FALSE(ClearChapters(handle.get(), output.c_str())) << source;
    }
}

// However the output path names the open file, the copy refuses it and the
// input keeps every byte.
TEST_F(CopyFailures, OutputNamingTheInputIsRefused) {
    std::filesystem::create_directory(dir.path("sub"));
    const std::string input = dir.path("input.mp4");
    std::filesystem::copy_file(support::fixture("video.mp4"), input);
    std::filesystem::create_symlink(input, dir.path("link.mp4"));
    std::filesystem::create_hard_link(input, dir.path("hard.mkv"));
    const std::string original = support::readFile(input);

    support::Handle handle = support::openHandle(input);
    ASSERT_TRUE(handle);
    for (const std::string& output :
         {input, dir.path("sub/../input.mp4"), dir.str() + "//input.mp4", dir.path("link.mp4"),
          dir.path("hard.mkv"), "file:" + input}) {
        EXPECT_FALSE(ClearChapters(handle.get(), output.c_str())) << output;
        EXPECT_EQ(support::readFile(input), original) << output;
    }
    // A relative spelling, from the input's folder.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.str());
    EXPECT_FALSE(ClearChapters(handle.get(), "input.mp4"));
    std::filesystem::current_path(previous);
    EXPECT_EQ(support::readFile(input), original);
    EXPECT_EQ(ReadChaptersCount(handle.get()), 3);
}

}  // namespace
