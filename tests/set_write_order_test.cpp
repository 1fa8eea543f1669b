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
    // libavformat reads the states of two of its phases swapped alike (it
    // takes an index out of a free box when it finds no moov): the box
    // walker's replay (Mp4WriteOrder) judges that swap instead.
    bool swapSeenByTheWalker = false;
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

// An MP3 whose ID3v2 tag (of `version`) holds COMM, USLT and TXXX frames and
// an APIC after the chapter frames (or no chapters), and padding: ffmpeg
// writes the chapters and the cover, mutagen the COMM and USLT frames and the padding.
std::function<std::string(const support::TempDir&)> mp3(const char* name, const std::string& version, bool chapters = true) {
    const std::string made3 =
        coverMaps + " -metadata:s:a:0 x=1 -c:a libmp3lame -b:a 32k -metadata custom=kept -id3v2_version " + version;
    return [=](const support::TempDir& dir) {
        const std::string path = made(name, withCover, made3)(dir);
        run(support::interpreterOf("mid3v2") + " -c " + quoted(
            "import sys\n"
            "from mutagen.id3 import ID3, COMM, USLT\n"
            "tag = ID3(sys.argv[1])\n"
            "tag.delall('TXXX:comment')\n" +
            std::string(chapters ? "" : "tag.delall('CHAP')\ntag.delall('CTOC')\n") +
            "tag.add(COMM(encoding=1, lang='eng', desc='', text='kept note'))\n"
            "tag.add(USLT(encoding=1, lang='eng', desc='', text='words'))\n"
            "tag.save(v2_version=int(sys.argv[2]), padding=lambda info: 2048)\n") + " " + quoted(path) + " " + version);
        return path;
    };
}

// An Ogg Vorbis file whose comment header holds `longTag` and long chapter
// comments, which the new chapters fit in.
std::function<std::string(const support::TempDir&)> vorbis(const char* name, std::string longTag) {
    return [=](const support::TempDir& dir) {
        const std::string path = made(name, sine, "-c:a libvorbis", longTag)(dir);
        std::string comments;
        for (int i = 1; i <= 5; ++i)
            comments += " -t CHAPTER00" + std::to_string(i) + "=00:00:0" + std::to_string(i / 4) + ".000 -t " +
                        quoted("CHAPTER00" + std::to_string(i) + "NAME=" + std::string(40, 'a' + i));
        run("vorbiscomment -a" + comments + " " + quoted(path));
        return path;
    };
}

// The MP3 above after two sets in place with longer titles: the second
// leaves a CTOC whose zeros the next set's frames fit in.
std::function<std::string(const support::TempDir&)> mp3SetBefore(const char* name, const std::string& version) {
    return [=](const support::TempDir& dir) {
        const std::string path = mp3(name, version)(dir);
        const std::vector<chapters_set::NewChapter> longer = {
            {0, "The opening chapter"}, {700000000, "The middle part of it"}, {1400000000, "The closing chapter"}};
        for (int i = 0; i < 2; ++i)
            if (chapters_set::setInPlace(path, longer, chapters_set::mediaDuration(path).value_or(0)).outcome !=
                inplace::EditResult::Edited)
                return std::string();
        return path;
    };
}

std::vector<SetReplay> setReplays() {
    // Fixture paths are asked for when a row runs: the table is built when the tests are listed.
    const auto video = [] { return quoted(support::fixture("video.mp4")); };
    const auto mkv = [] { return quoted(support::fixture("video.mkv")); };
    const std::string longTag = "description=" + std::string(5000, 'x') + "\n";
    return {
        {"MP4, moov last", fixture("video.mp4", "video.mp4"), "mp4", true},
        // Its index first and no free box after it to write the new one into.
        {"MP4, faststart", fixture("faststart.mp4", "faststart.mp4"), "mp4", false},
        {"MP4 set twice, the index in the free box the first set left", [=](const support::TempDir& dir) {
             const std::string path = fixture("video.mp4", "again.mp4")(dir);
             chapters_set::setInPlace(path, {{0, "First"}, {1000000000, "Second"}},
                                      chapters_set::mediaDuration(path).value_or(0));
             return path;
         }, "mp4", true},
        {"MP4, faststart with free space after the index", [=](const support::TempDir& dir) {
             run("ffmpeg -nostdin -loglevel error -y -i " + video() + " -map 0:v -map 0:a -c copy -moov_size 20000 " +
                 quoted(dir.path("room.mp4")));
             return dir.path("room.mp4");
         }, "mp4", true, true},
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
        // Chapters too large for the room ffmpeg's leave go after the Clusters, where only the SeekHead
        // leads; the new ones fit that room, before the Clusters.
        {"Matroska whose chapters mkvpropedit put after the Clusters", [=](const support::TempDir& dir) {
             std::string meta = ";FFMETADATA1\n", list;
             for (int i = 0; i < 8; ++i)
                 meta += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(200 * i) + "\nEND=" + std::to_string(200 * i + 200) +
                         "\ntitle=Chapter " + std::to_string(i) + "\n";
             for (int i = 1; i <= 40; ++i)
                 list += "CHAPTER" + std::to_string(i) + "=00:00:00." + std::to_string(100 + 20 * i) + "\nCHAPTER" +
                         std::to_string(i) + "NAME=A chapter title of some length, number " + std::to_string(i) + "\n";
             support::writeFile(dir.path("meta.txt"), meta);
             support::writeFile(dir.path("late.txt"), list);
             run("ffmpeg -nostdin -loglevel error -y -i " + mkv() + " -i " + quoted(dir.path("meta.txt")) +
                 " -map 0 -map_chapters 1 -c copy " + quoted(dir.path("late.mkv")));
             run("mkvpropedit -q " + quoted(dir.path("late.mkv")) + " --chapters " + quoted(dir.path("late.txt")));
             return dir.path("late.mkv");
         }, "matroska", true},
        // Without a SeekHead to lead readers to the new chapters, the old ones could only go before
        // the new ones are met: a state without chapters.
        {"Matroska without a SeekHead", [=](const support::TempDir& dir) {
             run("mkvmerge -q -o " + quoted(dir.path("unindexed.mkv")) + " " + mkv());
             Bytes bytes = readBytes(dir.path("unindexed.mkv"));
             const Bytes seekHead = {0x11, 0x4D, 0x9B, 0x74};
             const auto at = std::search(bytes.begin(), bytes.end(), seekHead.begin(), seekHead.end());
             // Its ID and one-byte size become a Void's header of the same length.
             const Bytes header = {0xEC, 0x10, 0x00, 0x00, static_cast<std::uint8_t>(at[4] & 0x7F)};
             std::copy(header.begin(), header.end(), at);
             writeBytes(dir.path("unindexed.mkv"), bytes);
             return dir.path("unindexed.mkv");
         }, "matroska", false},
        // Readers take both; voided one at a time, they would show a third set.
        {"Matroska with two Chapters elements", [=](const support::TempDir& dir) {
             run("mkvmerge -q -o " + quoted(dir.path("twice.mkv")) + " " + mkv());
             Bytes bytes = readBytes(dir.path("twice.mkv"));
             // An EBML size at `at`: its value and length.
             const auto number = [&](std::size_t at) {
                 std::size_t length = 1;
                 while (!(bytes[at] & (0x80 >> (length - 1)))) ++length;
                 std::uint64_t value = bytes[at] & (0xFF >> length);
                 for (std::size_t i = 1; i < length; ++i) value = value << 8 | bytes[at + i];
                 return std::make_pair(value, length);
             };
             // mkvmerge's Chapters follow a Void: a copy of them takes its end, the Void shrunk.
             const Bytes chaptersId = {0x10, 0x43, 0xA7, 0x70};
             auto found = bytes.begin();
             do found = std::search(found + 1, bytes.end(), chaptersId.begin(), chaptersId.end());
             while (found[-1] == 0x84);  // the ID inside a SeekHead entry
             const auto at = static_cast<std::size_t>(found - bytes.begin());
             const auto [size, sizeLength] = number(at + 4);
             const std::size_t total = 4 + sizeLength + size;
             std::size_t start = at - 1;
             while (bytes[start] != 0xEC || start + 1 + number(start + 1).second + number(start + 1).first != at) --start;
             const auto [voidSize, voidLength] = number(start + 1);
             for (std::size_t i = 0; i < voidLength; ++i)
                 bytes[start + voidLength - i] = static_cast<std::uint8_t>((voidSize - total) >> (8 * i));
             bytes[start + 1] |= static_cast<std::uint8_t>(0x80 >> (voidLength - 1));
             std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + total),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at - total));
             writeBytes(dir.path("twice.mkv"), bytes);
             return dir.path("twice.mkv");
         }, "matroska", false},
        {"MP3 v2.3, a cover after the chapter frames", mp3("tags3.mp3", "3"), "mp3", true},
        {"MP3 v2.4, a cover after the chapter frames", mp3("tags4.mp3", "4"), "mp3", true},
        {"MP3 v2.3 without chapters", mp3("plain3.mp3", "3", false), "mp3", true},
        {"MP3 v2.4, set in place before", mp3SetBefore("again4.mp3", "4"), "mp3", true},
        {"MP3 v2.4 from ffmpeg, padded", made("ffmpeg4.mp3", withCover, coverMaps + " -c:a libmp3lame -b:a 32k "
                                              "-id3v2_version 4 -metadata_header_padding 2048"), "mp3", true},
        {"FLAC with padding", flac("padded.flac", true), "flac", true},
        {"FLAC without padding", flac("bare.flac", false), "flac", false},
        {"FLAC with a CUESHEET", fixture("comments.flac", "comments.flac"), "flac", true},
        {"FLAC with a comment block over 4 KB", flac("long.flac", true, longTag), "flac", true},
        {"Ogg Vorbis", fixture("comments.ogg", "comments.ogg"), "ogg", true},
        {"Ogg Opus", fixture("comments.opus", "comments.opus"), "ogg", true},
        {"Ogg Vorbis, a comment header across sectors",
         vorbis("long.ogg", "description=" + std::string(1000, 'x') + "\n"), "ogg", false},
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

// The order is what keeps each state whole: the same writes with two
// neighbouring phases swapped leave a state that is neither file, for at
// least one pair of them.
TEST_P(SetWriteOrder, SwappingTwoPhasesLeavesAThirdFile) {
    const SetReplay& r = GetParam();
    if (!r.inPlace) GTEST_SKIP() << "left to the copy";
    if (r.swapSeenByTheWalker) GTEST_SKIP() << "judged by the box walker's replay";
    std::string bad;
    unsigned phases = 2;
    for (unsigned swapped = 0; bad.empty() && swapped + 1 < phases; ++swapped) {
        support::TempDir dir;
        const std::string path = r.make(dir);
        const Bytes original = readBytes(path);
        RecordingIo io;
        inplace::EditHooks hooks;
        hooks.io = &io;
        hooks.alterPlan = replay::swappingPhases(swapped, phases);
        const inplace::EditResult result = chapters_set::setInPlace(path, newChapters, durationOf(path), hooks);
        if (phases < 2) GTEST_SKIP() << "one phase: " << result.detail;
        // The check caught the swapped order and undid it: the order mattered.
        if (result.outcome == inplace::EditResult::Restored) bad = "the check refused it";
        if (result.outcome != inplace::EditResult::Edited) continue;
        bad = replay::firstBadSectorState(original, io.steps, r.format);
        const replay::FileView after = replay::view(readBytes(path), r.format);
        if (bad.empty()) bad = replay::firstBadPrefix(original, io.steps, r.format, &after, 0, 512);
        if (!bad.empty()) bad = "phases " + std::to_string(swapped) + " and " + std::to_string(swapped + 1) + ": " + bad;
    }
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
