// SPDX-License-Identifier: MIT
// What a chapter-free copy keeps of files made by other producers, and what
// it leaves out, as independent readers (ffprobe, mkvmerge, vorbiscomment,
// metaflac) see the copy.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

std::vector<std::string> lines(const std::string& command) {
    std::vector<std::string> result;
    std::istringstream output(support::runCommand(command));
    for (std::string line; std::getline(output, line);) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

// ffprobe's view of some entries, one value per line.
std::vector<std::string> probe(const std::string& path, const std::string& entries) {
    return lines("ffprobe -v error -show_entries " + entries + " -of default=nw=1:nk=1 " +
                 support::quoted(path));
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class CopyFidelity : public ::testing::Test {
protected:
    // The copy of fixture `source` at `output`; false when ClearChapters failed.
    bool copy(const std::string& source, const std::string& output) {
        support::Handle handle = support::openHandle(support::fixture(source));
        EXPECT_TRUE(handle) << source;
        return handle && ClearChapters(handle.get(), dir.path(output).c_str());
    }
    std::string path(const std::string& name) const { return dir.path(name); }
    support::TempDir dir;
};

// A source fixture and the output name its copy is written to.
struct Conversion {
    const char* source;
    const char* output;
};

std::ostream& operator<<(std::ostream& out, const Conversion& c) {
    return out << c.source << " -> " << c.output;
}

// Each case's copy is made before its test runs.
template <typename Case>
class CopiedCase : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const Case& c = this->GetParam();
        source = support::fixture(c.source);
        output = dir.path(c.output);
        support::Handle handle = support::openHandle(source);
        ASSERT_TRUE(handle) << source;
        ASSERT_TRUE(ClearChapters(handle.get(), output.c_str())) << c;
    }
    support::TempDir dir;
    std::string source;
    std::string output;
};

// An MP4's chapter pictures are a video track that belongs to the chapters.
TEST_F(CopyFidelity, ChapterPicturesAreLeftOut) {
    const std::string source = support::fixture("chapter-pictures.mp4");
    ASSERT_TRUE(contains(probe(source, "stream=codec_name"), "mjpeg"));
    for (const char* output : {"out.m4a", "out.mp4", "out.mkv"}) {
        ASSERT_TRUE(copy("chapter-pictures.mp4", output)) << output;
        EXPECT_EQ(probe(path(output), "stream=codec_type,codec_name"),
                  (std::vector<std::string>{"aac", "audio"}))
            << output;
        EXPECT_TRUE(probe(path(output), "chapter=id").empty()) << output;
    }
}

struct CommentCase : Conversion {
    const char* reader;  // prints the copy's comments, one KEY=value a line
};

// CHAPTER + digits + an optional NAME or URL, or CUESHEET, as KEY=value in capitals.
bool isChapterComment(const std::string& comment) {
    const std::string key = comment.substr(0, comment.find('='));
    if (key == "CUESHEET") return true;
    if (key.rfind("CHAPTER", 0) != 0) return false;
    std::size_t end = 7;
    while (end < key.size() && std::isdigit(static_cast<unsigned char>(key[end]))) ++end;
    const std::string suffix = key.substr(end);
    return end > 7 && (suffix.empty() || suffix == "NAME" || suffix == "URL");
}

class ChapterComments : public CopiedCase<CommentCase> {};

// Vorbis-comment chapters that FFmpeg leaves as tags, and a FLAC cue sheet,
// are chapter data too; every other comment stays.
TEST_P(ChapterComments, LeftOutOfEveryTag) {
    std::vector<std::string> kept;
    for (std::string line : lines(std::string(GetParam().reader) + " " + support::quoted(output))) {
        if (line.rfind("TAG:", 0) == 0) line.erase(0, 4);
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char ch) { return std::toupper(ch); });
        EXPECT_FALSE(isChapterComment(line)) << line;
        kept.push_back(line);
    }
    for (const char* comment : {"TITLE=COMMENT TITLE", "ARTIST=SOMEONE", "CHAPTERS=KEPT"}) {
        EXPECT_TRUE(contains(kept, comment)) << comment;
    }
}

const char* const probeTags =
    "ffprobe -v error -show_entries stream_tags:format_tags -of default=nw=1";

INSTANTIATE_TEST_SUITE_P(
    Files, ChapterComments,
    ::testing::Values(CommentCase{{"comments.ogg", "out.ogg"}, "vorbiscomment -l"},
                      CommentCase{{"comments.flac", "out.flac"}, "metaflac --export-tags-to=-"},
                      CommentCase{{"comments.opus", "out.opus"}, probeTags},
                      CommentCase{{"comments.flac", "out.mka"}, probeTags}));

struct CoverCase : Conversion {
    std::vector<std::string> attachments;  // "file name, MIME type" as mkvmerge lists them
};

class MatroskaCovers : public CopiedCase<CoverCase> {};

// In Matroska a cover is an attachment, as other producers write it, and not
// a one-frame video track; FFmpeg reads it back as the same cover.
TEST_P(MatroskaCovers, CoverIsAnAttachment) {
    // "Attachment ID 1: type 'image/png', size 310 bytes, file name 'cover.png'"
    std::vector<std::string> attachments;
    const auto quotedAfter = [](const std::string& line, const std::string& label) {
        const std::size_t start = line.find(label + " '");
        if (start == std::string::npos) return std::string();
        const std::size_t from = start + label.size() + 2;
        return line.substr(from, line.find('\'', from) - from);
    };
    for (const std::string& line : lines("mkvmerge -i " + support::quoted(output))) {
        EXPECT_EQ(line.find(": video"), std::string::npos) << line;
        if (line.rfind("Attachment ID", 0) == 0) {
            attachments.push_back(quotedAfter(line, "file name") + ", " + quotedAfter(line, "type"));
        }
    }
    EXPECT_EQ(attachments, GetParam().attachments);

    const support::MediaSummary copy = support::summarize(output);
    support::expectSamePackets(support::summarize(source), copy);
    ASSERT_GE(copy.streams.size(), 2u);
    EXPECT_TRUE(copy.streams[1].disposition & AV_DISPOSITION_ATTACHED_PIC);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MatroskaCovers,
    ::testing::Values(
        CoverCase{{"book.m4b", "out.mka"}, {"cover.png, image/png"}},
        CoverCase{{"cover-id3.mp3", "out.mka"}, {"cover.jpg, image/jpeg"}},
        CoverCase{{"cover.flac", "out.mkv"}, {"cover.jpg, image/jpeg"}},
        CoverCase{{"attachments.mka", "out.mkv"},
                  {"cover.jpg, image/jpeg", "notes.txt, text/plain"}}));

// WebM holds neither attachments nor picture tracks: the copy fails rather
// than leave the cover out.
TEST_F(CopyFidelity, CoverCannotGoToWebM) {
    EXPECT_FALSE(copy("attachments.mka", "out.webm"));
}

struct TagCase : Conversion {
    const char* tag;
};

class CodecTags : public CopiedCase<TagCase> {};

// The input's tag stays where the output container takes it for the codec;
// elsewhere the muxer chooses.
TEST_P(CodecTags, TagIsKeptWhereTheContainerTakesIt) {
    EXPECT_EQ(probe(output, "stream=codec_tag_string"), std::vector<std::string>{GetParam().tag});
}

INSTANTIATE_TEST_SUITE_P(Files, CodecTags,
                         ::testing::Values(TagCase{{"hvc1.mp4", "out.mp4"}, "hvc1"},
                                           TagCase{{"hvc1.mp4", "out.mov"}, "hvc1"},
                                           TagCase{{"xvid.avi", "out.mp4"}, "mp4v"},
                                           TagCase{{"xvid.avi", "out.avi"}, "XVID"}));

// MOV copies the timecode track; MP4 writes it again from the video's
// timecode and frame rate; Matroska keeps the timecode as the video's tag.
TEST_F(CopyFidelity, TimecodeSurvives) {
    const std::string source = support::fixture("timecode.mov");
    const std::vector<std::string> rate = probe(source, "stream=avg_frame_rate");
    ASSERT_FALSE(rate.empty());
    for (const char* output : {"out.mov", "out.mp4"}) {
        ASSERT_TRUE(copy("timecode.mov", output)) << output;
        EXPECT_EQ(probe(path(output), "stream=codec_tag_string"),
                  (std::vector<std::string>{"mp4v", "tmcd"}))
            << output;
        EXPECT_EQ(probe(path(output), "stream_tags=timecode"),
                  (std::vector<std::string>{"01:00:00:0", "01:00:00:0"}))
            << output;
        EXPECT_EQ(probe(path(output), "stream=avg_frame_rate").at(0), rate.at(0)) << output;
    }
    ASSERT_TRUE(copy("timecode.mov", "out.mkv"));
    EXPECT_EQ(probe(path("out.mkv"), "stream_tags=timecode"),
              std::vector<std::string>{"01:00:00:0"});
}

// The container's aspect ratio wins over the bitstream's, as in the source.
TEST_F(CopyFidelity, AspectRatioSurvives) {
    ASSERT_EQ(probe(support::fixture("aspect.mkv"), "stream=display_aspect_ratio").at(0), "2:1");
    for (const char* output : {"out.mp4", "out.mkv"}) {
        ASSERT_TRUE(copy("aspect.mkv", output)) << output;
        EXPECT_EQ(probe(path(output), "stream=display_aspect_ratio").at(0), "2:1") << output;
    }
}

// The top-level boxes of an MP4-family file, in file order.
std::vector<std::string> topLevelBoxes(const std::string& path) {
    const std::string bytes = support::readFile(path);
    std::vector<std::string> boxes;
    std::uint64_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
        boxes.push_back(bytes.substr(at + 4, 4));
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i) {
                size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
            }
        }
        if (size < 8) break;
        at += size;
    }
    return boxes;
}

bool indexFirst(const std::string& path) {
    const std::vector<std::string> boxes = topLevelBoxes(path);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    EXPECT_TRUE(moov != boxes.end() && mdat != boxes.end()) << path;
    return moov < mdat;
}

// An index before the media data stays before it, so the copy still starts
// playing while it downloads; an index at the end stays at the end.
TEST_F(CopyFidelity, IndexKeepsItsPlace) {
    ASSERT_TRUE(indexFirst(support::fixture("faststart.mp4")));
    ASSERT_FALSE(indexFirst(support::fixture("video.mp4")));
    // One handle: the later copies read the file again through a fresh demuxer.
    support::Handle handle = support::openHandle(support::fixture("faststart.mp4"));
    ASSERT_TRUE(handle);
    for (const char* output : {"first.mp4", "first.m4a", "first.mov"}) {
        ASSERT_TRUE(ClearChapters(handle.get(), path(output).c_str())) << output;
        EXPECT_TRUE(indexFirst(path(output))) << output;
        support::expectSamePackets(support::summarize(support::fixture("faststart.mp4")),
                                   support::summarize(path(output)));
    }
    ASSERT_TRUE(copy("video.mp4", "last.mp4"));
    EXPECT_FALSE(indexFirst(path("last.mp4")));
}

// ffprobe's list of a file's packets: stream, timestamps, duration, size,
// flags and a hash of the data; `streams` picks them (a stream specifier).
// Times in seconds: the two copies' time bases may differ.
std::vector<std::string> packetList(const std::string& path, const std::string& streams = "") {
    return lines("ffprobe -v error" + (streams.empty() ? "" : " -select_streams " + streams) +
                 " -show_entries"
                 " packet=stream_index,pts_time,dts_time,duration_time,size,flags,data_hash"
                 " -show_data_hash CRC32 -of csv=p=0 " + support::quoted(path));
}

// The ffmpeg program's own copy of `source` to `output`, with `options`.
void ffmpegCopy(const std::string& source, const std::string& output, const std::string& options) {
    support::runCommand("ffmpeg -nostdin -v error -y -i " + support::quoted(source) +
                        " -map 0 -map_chapters -1 -c copy " + options + " " +
                        support::quoted(output));
    ASSERT_TRUE(support::exists(output)) << output;
}

class RepeatedTimestamps : public CopiedCase<Conversion> {};

// The last two packets of these files share a timestamp. Where the muxer
// wants increasing timestamps, the last one moves a tick on, as the ffmpeg
// program's stream copy moves it; the data stay as they were. (Read back,
// an Ogg copy's last packet is timed by the granule position its muxer
// wrote, no longer by the repeated one.)
TEST_P(RepeatedTimestamps, RaisedAsTheFfmpegProgramRaisesThem) {
    const std::vector<std::string> dts = probe(source, "packet=dts");
    ASSERT_GE(dts.size(), 2u);
    ASSERT_EQ(dts[dts.size() - 1], dts[dts.size() - 2]);
    const support::MediaSummary before = support::summarize(source);
    const support::MediaSummary after = support::summarize(output);
    ASSERT_EQ(after.streams.size(), 1u);
    ASSERT_EQ(after.streams[0].packets.size(), before.streams[0].packets.size());
    for (std::size_t i = 0; i < before.streams[0].packets.size(); ++i) {
        EXPECT_EQ(after.streams[0].packets[i].hash, before.streams[0].packets[i].hash) << i;
    }
    const std::string theirs = dir.path(std::string("ffmpeg-") + GetParam().output);
    ffmpegCopy(source, theirs, "");
    EXPECT_EQ(packetList(output), packetList(theirs));
}

INSTANTIATE_TEST_SUITE_P(
    Files, RepeatedTimestamps,
    ::testing::Values(Conversion{"repeated-granule.ogg", "out.oga"},
                      Conversion{"repeated-granule.ogg", "out.ogg"},
                      Conversion{"repeated-granule.ogg", "out.mka"},
                      Conversion{"repeated-granule.opus", "out.opus"},
                      Conversion{"repeated-granule.opus", "out.mka"}));

// The first subtitle track's events as the ffmpeg program writes them as
// SubRip: "start --> end", then the text; `wordsOnly` drops the markup.
std::vector<std::string> subtitleEvents(const std::string& path, bool wordsOnly) {
    std::vector<std::string> events;
    std::istringstream srt(support::runCommand("ffmpeg -nostdin -v error -i " +
                                               support::quoted(path) + " -map 0:s:0 -f srt -"));
    std::string event;
    bool counter = true;  // each event starts with its number
    for (std::string line; std::getline(srt, line);) {
        if (line.empty()) {
            if (!event.empty()) events.push_back(event);
            event.clear();
            counter = true;
            continue;
        }
        if (counter) {
            counter = false;
            continue;
        }
        if (wordsOnly) {
            std::string words;
            char closing = 0;
            for (char c : line) {
                if (closing != 0) {
                    if (c == closing) closing = 0;
                } else if (c == '<' || c == '{') {
                    closing = c == '<' ? '>' : '}';
                } else {
                    words += c;
                }
            }
            line = words;
        }
        event += (event.empty() ? "" : "\n") + line;
    }
    if (!event.empty()) events.push_back(event);
    return events;
}

struct SubtitleCase : Conversion {
    const char* codec;  // of the copy's subtitle track
    bool converted;     // false: the output holds the source's codec
    bool styled;        // ASS: its styles become the new codec's markup
    std::vector<std::string> track;  // disposition and tags as ffprobe lists them
};

class TextSubtitles : public CopiedCase<SubtitleCase> {
protected:
    std::vector<std::string> subtitleTrack(const std::string& path) {
        return probe(path, "stream=codec_name:stream_tags=language,title:"
                           "stream_disposition=default,forced -select_streams s");
    }
};

// Text subtitles follow the container: converted where it cannot hold
// them, every event with its start, end and text; the video is copied.
TEST_P(TextSubtitles, EventsKeepTheirTimesAndText) {
    const SubtitleCase& c = GetParam();
    ASSERT_EQ(subtitleTrack(output).at(0), c.codec);
    const std::vector<std::string> expected = subtitleEvents(source, c.styled);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(subtitleEvents(output, c.styled), expected);
    // An MP4's empty samples between events are the container's, not events.
    if (std::string(c.codec) != "mov_text") {
        EXPECT_EQ(packetList(output, "s").size(), 3u);
    }
    support::MediaSummary sourceVideo = support::summarize(source);
    support::MediaSummary copyVideo = support::summarize(output);
    ASSERT_EQ(copyVideo.streams.size(), 2u);
    sourceVideo.streams.resize(1);
    copyVideo.streams.resize(1);
    support::expectSamePackets(sourceVideo, copyVideo);
}

TEST_P(TextSubtitles, TrackKeepsLanguageTitleAndDisposition) {
    const std::vector<std::string> track = subtitleTrack(output);
    EXPECT_EQ(std::vector<std::string>(track.begin() + 1, track.end()), GetParam().track);
}

// The converted events are the very packets the ffmpeg program's own
// conversion writes; those the container holds are copied.
TEST_P(TextSubtitles, SamePacketsAsTheFfmpegProgram) {
    const SubtitleCase& c = GetParam();
    const std::string theirs = dir.path(std::string("ffmpeg-") + c.output);
    ffmpegCopy(source, theirs, c.converted ? std::string("-c:s ") + c.codec : "");
    EXPECT_EQ(packetList(output, "s"), packetList(theirs, "s"));
}

// MP4's muxer writes no track title; Matroska's and WebM's do.
const std::vector<std::string> withTitle = {"1", "1", "ger", "Deutsch"};
const std::vector<std::string> withoutTitle = {"1", "1", "ger"};

INSTANTIATE_TEST_SUITE_P(
    Files, TextSubtitles,
    ::testing::Values(
        SubtitleCase{{"subtitles.mp4", "out.mkv"}, "subrip", true, false, withoutTitle},
        SubtitleCase{{"subtitles.mp4", "out.webm"}, "webvtt", true, false, withoutTitle},
        SubtitleCase{{"subtitles.mp4", "out.mp4"}, "mov_text", false, false, withoutTitle},
        SubtitleCase{{"subtitles-srt.mkv", "out.mp4"}, "mov_text", true, false, withoutTitle},
        SubtitleCase{{"subtitles-srt.mkv", "out.webm"}, "webvtt", true, false, withTitle},
        SubtitleCase{{"subtitles-ass.mkv", "out.mp4"}, "mov_text", true, true, withoutTitle},
        SubtitleCase{{"subtitles-ass.mkv", "out.webm"}, "webvtt", true, true, withTitle},
        SubtitleCase{{"subtitles-ass.mkv", "out.mkv"}, "ass", false, false, withTitle}));

// Pictures are not text: a container that cannot hold them fails the copy
// rather than lose the track; Matroska holds them as they are. Text that no
// codec of the container can hold fails too.
TEST_F(CopyFidelity, PictureSubtitlesAreNotConverted) {
    EXPECT_FALSE(copy("subtitles-pgs.mkv", "out.mp4"));
    // AVI holds no subtitle codec at all: the copy fails before it makes a file.
    EXPECT_FALSE(copy("subtitles-srt.mkv", "out.avi"));
    EXPECT_FALSE(support::exists(path("out.avi")));
    ASSERT_TRUE(copy("subtitles-pgs.mkv", "out.mkv"));
    support::expectSamePackets(support::summarize(support::fixture("subtitles-pgs.mkv")),
                               support::summarize(path("out.mkv")));
}

// FFmpeg's AIFF muxer writes its ID3 chunk only when asked: asked when the
// file has tags or a cover, so both survive; a file with neither gets none.
TEST_F(CopyFidelity, AiffKeepsTagsAndCover) {
    const std::string source = support::fixture("tagged.aiff");
    for (const char* output : {"out.aiff", "out.aif"}) {
        ASSERT_TRUE(copy("tagged.aiff", output)) << output;
        EXPECT_EQ(probe(path(output), "format_tags=title,artist"),
                  (std::vector<std::string>{"Tagged Tone", "Someone"}))
            << output;
        EXPECT_EQ(probe(path(output), "stream_disposition=attached_pic"),
                  (std::vector<std::string>{"0", "1"}))
            << output;
        support::expectSamePackets(support::summarize(source), support::summarize(path(output)));
    }
    ASSERT_TRUE(copy("untagged.aiff", "untagged.aiff"));
    EXPECT_EQ(support::readFile(path("untagged.aiff")).find("ID3"), std::string::npos);
}

}  // namespace
