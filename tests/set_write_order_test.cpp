// SPDX-License-Identifier: MIT
// `set`'s writes where a file lies, recorded and replayed as a power cut may
// land them: after every prefix, torn at any byte, and with the dirty
// sectors of one phase in any subset. Every state reads as the old file or
// the new one, the undo's too; where no such order exists the writer leaves
// the file to the copy, and the tests show why.
#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containers/set_writers.h"
#include "test_support.h"
#include "write_replay.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// FFmpeg's warnings about the states replayed here say nothing the test does not check.
const int quiet = (av_log_set_level(AV_LOG_QUIET), 0);

using replay::Bytes;
using replay::RecordingIo;
using support::quoted;
using support::readBytes;
using support::writeBytes;

struct SetReplay {
    const char* name;
    std::function<std::string(const support::TempDir&)> make;  // the file to edit
    const char* format;
    // Where it lies; else no order keeps every state whole and the writer
    // leaves the file to the copy (NoRoom).
    bool inPlace;
};

std::string run(const std::string& command) { return support::runCommand(command + " 2>&1"); }

// A copy of a fixture made by make_fixtures.sh.
std::function<std::string(const support::TempDir&)> fixture(const char* fixtureName, const char* name) {
    return [=](const support::TempDir& dir) {
        writeBytes(dir.path(name), readBytes(support::fixture(fixtureName)));
        return dir.path(name);
    };
}

// A file ffmpeg writes from `input` arguments, with two chapters and tags
// from a metadata text and `extra` output arguments.
std::function<std::string(const support::TempDir&)> made(const char* name, std::string input, std::string extra,
                                                           std::string longTag = "") {
    return [=](const support::TempDir& dir) {
        support::writeFile(dir.path("meta.txt"),
                           ";FFMETADATA1\ntitle=Book\nartist=Reader\ncomment=kept note\n" + longTag +
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n");
        // The metadata text is the input after the media ones.
        std::size_t inputs = 0;
        for (std::size_t at = input.find("-i "); at != std::string::npos; at = input.find("-i ", at + 1)) ++inputs;
        const std::string meta = std::to_string(inputs);
        run("ffmpeg -nostdin -loglevel error -y " + input + " -i " + quoted(dir.path("meta.txt")) + " " + extra +
            " -map_metadata " + meta + " -map_chapters " + meta + " " + quoted(dir.path(name)));
        return dir.path(name);
    };
}

const std::string sine = "-f lavfi -i sine=duration=2";
const std::string withCover = sine + " -f lavfi -i color=red:size=64x64:duration=0.04";
const std::string coverMaps = "-map 0:a -map 1:v -frames:v 1 -c:v mjpeg -disposition:v attached_pic";

// FFmpeg writes no chapters to FLAC: metaflac adds them as comments.
std::function<std::string(const support::TempDir&)> flac(const char* name, bool padding, std::string longTag = "") {
    return [=](const support::TempDir& dir) {
        const std::string path = made(name, sine, "-c:a flac", longTag)(dir);
        run("metaflac --set-tag=CHAPTER001=00:00:00.000 --set-tag=CHAPTER001NAME=One "
            "--set-tag=CHAPTER002=00:00:01.000 --set-tag=CHAPTER002NAME=Two " + quoted(path));
        if (!padding) run("metaflac --remove --block-type=PADDING --dont-use-padding " + quoted(path));
        return path;
    };
}

std::vector<SetReplay> setReplays() {
    // Fixture paths are asked for when a row runs: the table is built when the tests are listed.
    const auto video = [] { return quoted(support::fixture("video.mp4")); };
    const auto mkv = [] { return quoted(support::fixture("video.mkv")); };
    const std::string longTag = "description=" + std::string(5000, 'x') + "\n";
    const std::string mp3 = coverMaps + " -metadata:s:a:0 x=1 -c:a libmp3lame -b:a 32k -metadata lyrics=words "
                                        "-metadata custom=kept -id3v2_version ";
    return {
        {"MP4, moov last", fixture("video.mp4", "video.mp4"), "mp4", true},
        {"MP4, faststart", fixture("faststart.mp4", "faststart.mp4"), "mp4", true},
        {"MOV", [=](const support::TempDir& dir) {
             run("ffmpeg -nostdin -loglevel error -y -i " + video() + " -map 0:v -map 0:a -c copy " + quoted(dir.path("movie.mov")));
             return dir.path("movie.mov");
         }, "mov", true},
        {"M4B with a cover", fixture("book.m4b", "book.m4b"), "mp4", true},
        {"Matroska from mkvmerge, with CRC-32 elements", [=](const support::TempDir& dir) {
             run("mkvmerge -q -o " + quoted(dir.path("merged.mkv")) + " " + mkv());
             return dir.path("merged.mkv");
         }, "matroska", true},
        {"Matroska from ffmpeg", fixture("video.mkv", "video.mkv"), "matroska", true},
        {"MP3 v2.3, a cover after the chapter frames", made("tags3.mp3", withCover, mp3 + "3"), "mp3", true},
        {"MP3 v2.4, a cover after the chapter frames", made("tags4.mp3", withCover, mp3 + "4"), "mp3", true},
        {"FLAC with padding", flac("padded.flac", true), "flac", true},
        {"FLAC without padding", flac("bare.flac", false), "flac", false},
        {"FLAC with a CUESHEET", fixture("comments.flac", "comments.flac"), "flac", true},
        {"FLAC with a comment block over 4 KB", flac("long.flac", true, longTag), "flac", true},
        {"Ogg Vorbis", fixture("comments.ogg", "comments.ogg"), "ogg", true},
        {"Ogg Opus", fixture("comments.opus", "comments.opus"), "ogg", true},
    };
}

const std::vector<chapters_set::NewChapter> newChapters = {
    {0, "Opening"}, {500000000, "Middle part"}, {1500000000, "Close"}};

std::int64_t durationOf(const std::string& path) { return chapters_set::mediaDuration(path).value_or(0); }

// The position of a packet of the file's first stream that is not chapter
// data: a write of its own bytes there changes nothing a reader sees, but
// the check refuses it.
std::uint64_t keptPacketAt(const std::string& path) {
    AVFormatContext* context = nullptr;
    std::uint64_t at = 0;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) != 0) return 0;
    AVPacket* packet = av_packet_alloc();
    while (at == 0 && av_read_frame(context, packet) >= 0) {
        const AVStream* stream = context->streams[packet->stream_index];
        if (packet->pos > 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            at = static_cast<std::uint64_t>(packet->pos) + static_cast<std::uint64_t>(packet->size) / 2;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return at;
}

class SetWriteOrder : public testing::TestWithParam<SetReplay> {};

TEST_P(SetWriteOrder, EveryStateReadsAsOldOrNew) {
    const SetReplay& r = GetParam();
    support::TempDir dir;
    const std::string path = r.make(dir);
    const Bytes original = readBytes(path);
    ASSERT_FALSE(original.empty());
    RecordingIo io;
    inplace::EditHooks hooks;
    hooks.io = &io;
    const inplace::EditResult result = chapters_set::setInPlace(path, newChapters, durationOf(path), hooks);
    if (!r.inPlace) {
        EXPECT_EQ(result.outcome, inplace::EditResult::NoRoom) << result.detail;
        EXPECT_TRUE(io.steps.empty());
        EXPECT_TRUE(readBytes(path) == original);
        return;
    }
    ASSERT_EQ(result.outcome, inplace::EditResult::Edited) << result.detail;
    ASSERT_FALSE(io.steps.empty());
    EXPECT_TRUE(io.steps.back().sync);
    const Bytes edited = readBytes(path);
    const replay::FileView after = replay::view(edited, r.format);
    EXPECT_EQ(after.titles, (std::vector<std::string>{"Opening", "Middle part", "Close"}));
    EXPECT_EQ(replay::firstBadPrefix(original, io.steps, r.format, &after, 0, 512), "");
    EXPECT_EQ(replay::firstBadSectorState(original, io.steps, r.format), "");
}

// An edit that fails its check is undone phase by phase in reverse: every
// state on the way there and back reads as the old file or the edited one.
TEST_P(SetWriteOrder, EveryStateOfTheUndoReadsAsOldOrEdited) {
    const SetReplay& r = GetParam();
    if (!r.inPlace) GTEST_SKIP() << "left to the copy";
    support::TempDir dir;
    const std::string path = r.make(dir);
    const Bytes original = readBytes(path);
    ASSERT_EQ(chapters_set::setInPlace(path, newChapters, durationOf(path)).outcome, inplace::EditResult::Edited);
    const Bytes edited = readBytes(path);
    writeBytes(path, original);
    const std::uint64_t at = keptPacketAt(path);
    ASSERT_GT(at, 0u);
    RecordingIo io;
    inplace::EditHooks hooks;
    hooks.io = &io;
    hooks.alterPlan = [&](inplace::EditPlan& plan) {
        plan.writes.push_back({at, Bytes(original.begin() + static_cast<std::ptrdiff_t>(at),
                                         original.begin() + static_cast<std::ptrdiff_t>(at + 1)), 99});
    };
    const inplace::EditResult result = chapters_set::setInPlace(path, newChapters, durationOf(path), hooks);
    ASSERT_EQ(result.outcome, inplace::EditResult::Restored) << result.detail;
    EXPECT_TRUE(readBytes(path) == original);
    EXPECT_EQ(replay::firstBadSectorState(original, io.steps, r.format, &edited), "");
}

// The order is what keeps each state whole: the same writes with the first
// two phases swapped leave a state that is neither file.
TEST_P(SetWriteOrder, SwappingTwoPhasesLeavesAThirdFile) {
    const SetReplay& r = GetParam();
    if (!r.inPlace) GTEST_SKIP() << "left to the copy";
    support::TempDir dir;
    const std::string path = r.make(dir);
    const Bytes original = readBytes(path);
    RecordingIo io;
    inplace::EditHooks hooks;
    hooks.io = &io;
    unsigned phases = 0;
    hooks.alterPlan = [&](inplace::EditPlan& plan) {
        for (const inplace::ByteWrite& w : plan.writes) phases = std::max(phases, w.phase + 1);
        for (inplace::ByteWrite& w : plan.writes) w.phase = w.phase == 0 ? 1 : w.phase == 1 ? 0 : w.phase;
    };
    const inplace::EditResult result = chapters_set::setInPlace(path, newChapters, durationOf(path), hooks);
    if (phases < 2) GTEST_SKIP() << "one phase: " << result.detail;
    if (result.outcome != inplace::EditResult::Edited) return;  // the check caught it and undid it
    std::string bad = replay::firstBadSectorState(original, io.steps, r.format);
    if (bad.empty()) bad = replay::firstBadPrefix(original, io.steps, r.format, nullptr, 0, 512);
    EXPECT_NE(bad, "");
    std::cout << r.name << ", two phases swapped: " << bad << "\n";
}

std::string nameOf(const testing::TestParamInfo<SetReplay>& info) {
    std::string name;
    for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SetWriteOrder, testing::ValuesIn(setReplays()), nameOf);

}  // namespace
