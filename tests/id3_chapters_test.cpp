// SPDX-License-Identifier: MIT
// An MP3's chapters as its ID3v2 tag holds them: long titles in v2.4 tags
// (whose inner frame sizes FFmpeg reads as plain numbers), the order of the
// table of contents or of the starts, and tags that lie about their sizes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// 113 CJK characters of three bytes and one of one: 340 bytes of UTF-8.
std::string longTitle() {
    std::string title;
    for (int i = 0; i < 113; ++i) title += "\xE7\xAB\xA0";
    return title + "x";
}

struct Expected {
    double start;
    std::optional<std::string> title;  // none: the chapter has no title
};

void expectChapters(ChapterContext* handle, const std::vector<Expected>& expected) {
    ASSERT_EQ(ReadChaptersCount(handle), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("chapter " + std::to_string(i));
        const auto index = static_cast<std::int16_t>(i);
        EXPECT_EQ(ReadChaptersTime(handle, index), expected[i].start);
        const char* title = ReadChaptersName(handle, index);
        EXPECT_EQ(title ? std::optional<std::string>(title) : std::nullopt, expected[i].title);
    }
}

const std::vector<Expected> threeChapters() {
    return {{0.0, "Opening"}, {1.0, longTitle()}, {2.0, "Close"}};
}

// Three seconds of MP3 without any tag.
std::string untaggedMp3(const support::TempDir& dir) {
    const std::string path = dir.path("untagged.mp3");
    support::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=3 -c:a libmp3lame "
                        "-b:a 32k -id3v2_version 0 -write_xing 0 " + support::quoted(path));
    return path;
}

// Writes the three chapters with mutagen or eyeD3: WRITER VERSION TOC PATH.
// mutagen writes its frames in an order of its own, not by their starts.
constexpr const char* taggerScript = R"(import sys
writer, version, toc, path = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "toc", sys.argv[4]
titles = ["Opening", "\u7ae0" * 113 + "x", "Close"]
ids = ["chp%d" % i for i in range(3)]
if writer == "mutagen":
    from mutagen.id3 import ID3, CHAP, CTOC, TIT2, CTOCFlags
    tag = ID3()
    for i, title in enumerate(titles):
        tag.add(CHAP(element_id=ids[i], start_time=i * 1000, end_time=(i + 1) * 1000,
                     sub_frames=[TIT2(encoding=3, text=[title])]))
    if toc:
        tag.add(CTOC(element_id="toc", flags=CTOCFlags.TOP_LEVEL | CTOCFlags.ORDERED,
                     child_element_ids=ids, sub_frames=[]))
    tag.save(path, v2_version=version)
else:
    import eyed3, eyed3.id3, logging
    logging.getLogger("eyed3").setLevel(logging.ERROR)
    tag = eyed3.id3.Tag()
    for i, title in enumerate(titles):
        tag.chapters.set(ids[i].encode(), (i * 1000, (i + 1) * 1000)).title = title
    if toc:
        tag.table_of_contents.set(b"toc", toplevel=True, ordered=True,
                                  child_ids=[i.encode() for i in ids])
    tag.save(path, version=(2, version, 0))
)";

struct WriterCase {
    const char* name;
    const char* writer;  // mutagen, eyed3 or ffmpeg
    int version;
    bool toc;
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.name; }

class Id3Writers : public ::testing::TestWithParam<WriterCase> {
protected:
    std::string written(const WriterCase& c) {
        const std::string source = untaggedMp3(dir);
        const std::string path = dir.path(std::string(c.name) + ".mp3");
        const std::string writer = c.writer;
        if (writer == "ffmpeg") {
            const std::string meta = dir.path("chapters.ffmeta");
            std::string text = ";FFMETADATA1\n";
            const std::vector<Expected> chapters = threeChapters();
            for (std::size_t i = 0; i < chapters.size(); ++i) {
                text += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(i * 1000) +
                        "\nEND=" + std::to_string((i + 1) * 1000) + "\ntitle=" +
                        *chapters[i].title + "\n";
            }
            support::writeFile(meta, text);
            support::runCommand("ffmpeg -nostdin -v error -y -i " + support::quoted(source) +
                                " -i " + support::quoted(meta) +
                                " -map_metadata 1 -map_chapters 1 -c copy -id3v2_version " +
                                std::to_string(c.version) + " " + support::quoted(path));
        } else {
            const std::string script = dir.path("tagger.py");
            support::writeFile(script, taggerScript);
            support::writeFile(path, support::readFile(source));
            support::runCommand(support::interpreterOf(writer == "eyed3" ? "eyeD3" : "mid3v2") + " " +
                                support::quoted(script) + " " + writer + " " +
                                std::to_string(c.version) + " " + (c.toc ? "toc" : "none") + " " +
                                support::quoted(path) + " 2>&1");
        }
        return path;
    }
    support::TempDir dir;
};

// Every writer's file gives the three chapters in order, the long title
// whole; the copy, which reads on from where the walk of the tag left the
// demuxer, holds every packet and no chapter, and the titles stay readable.
TEST_P(Id3Writers, ReadsEveryChapterInOrderWithTitlesWhole) {
    const WriterCase& c = GetParam();
    const std::string path = written(c);
    const std::string tag = support::readFile(path).substr(0, 4);
    ASSERT_EQ(tag, std::string("ID3") + static_cast<char>(c.version)) << "the writer failed";
    support::Handle handle = support::openHandle(path);
    ASSERT_TRUE(handle);
    expectChapters(handle.get(), threeChapters());
    const std::string copy = dir.path("copy.mp3");
    ASSERT_TRUE(ClearChapters(handle.get(), copy.c_str()));
    const support::MediaSummary copied = support::summarize(copy);
    EXPECT_EQ(copied.chapters, 0u);
    support::expectSamePackets(support::summarize(path), copied);
    expectChapters(handle.get(), threeChapters());
}

INSTANTIATE_TEST_SUITE_P(
    Writers, Id3Writers,
    ::testing::Values(WriterCase{"mutagen_v24", "mutagen", 4, true},
                      WriterCase{"mutagen_v24_no_toc", "mutagen", 4, false},
                      WriterCase{"mutagen_v23", "mutagen", 3, true},
                      WriterCase{"eyed3_v24", "eyed3", 4, true},
                      WriterCase{"ffmpeg_v24", "ffmpeg", 4, true},
                      WriterCase{"ffmpeg_v23", "ffmpeg", 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Tags built byte by byte, for what no writer at hand produces.
std::string be32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string syncsafe(std::uint32_t value) {
    return {static_cast<char>(value >> 21 & 0x7F), static_cast<char>(value >> 14 & 0x7F),
            static_cast<char>(value >> 7 & 0x7F), static_cast<char>(value & 0x7F)};
}

// A frame with a syncsafe size, or `size` bytes claimed in its stead.
std::string frame(const std::string& id, const std::string& body, char flags = 0,
                  std::int64_t size = -1, bool plainSize = false) {
    const auto claimed = static_cast<std::uint32_t>(size < 0 ? body.size() : size);
    return id + (plainSize ? be32(claimed) : syncsafe(claimed)) + '\0' + flags + body;
}

std::string chap(const std::string& id, std::uint32_t startMs, const std::string& subFrames) {
    return id + '\0' + be32(startMs) + be32(startMs + 1000) + be32(0xFFFFFFFF) +
           be32(0xFFFFFFFF) + subFrames;
}

std::string tit2(char encoding, const std::string& text) {
    return frame("TIT2", std::string(1, encoding) + text);
}

std::string tag(const std::string& frames, char flags = 0, std::size_t padding = 64) {
    const std::string body = frames + std::string(padding, '\0');
    const auto size = static_cast<std::uint32_t>(body.size());
    return std::string("ID3\x04\x00", 5) + flags + syncsafe(size) + body;
}

// What the writer puts after every 0xFF byte.
std::string unsynchronised(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        out += c;
        if (static_cast<unsigned char>(c) == 0xFF) out += '\0';
    }
    return out;
}

std::string utf16(const std::string& ascii, bool bigEndian) {
    std::string out;
    for (char c : ascii) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
}

// 150 characters: past the 127 bytes a plain reading of a syncsafe size survives.
const std::string longAscii(150, 'a');

std::string latin1Long() {
    std::string text;
    for (int i = 0; i < 75; ++i) text += "\xE9\xFF";  // é ÿ
    return text;
}
std::string latin1LongUtf8() {
    std::string text;
    for (int i = 0; i < 75; ++i) text += "\xC3\xA9\xC3\xBF";
    return text;
}

struct TagCase {
    const char* name;
    std::string tag;
    std::vector<Expected> expected;
};

void PrintTo(const TagCase& c, std::ostream* out) { *out << c.name; }

class Id3Tags : public ::testing::TestWithParam<TagCase> {};

TEST_P(Id3Tags, ReadsWhatTheTagHolds) {
    const TagCase& c = GetParam();
    support::TempDir dir;
    const std::string path = dir.path("tagged.mp3");
    support::writeFile(path, c.tag + support::readFile(untaggedMp3(dir)));
    const std::string before = support::readFile(path);
    support::Handle handle = support::openHandle(path);
    ASSERT_TRUE(handle);
    expectChapters(handle.get(), c.expected);
    const std::string copy = dir.path("copy.mp3");
    EXPECT_TRUE(ClearChapters(handle.get(), copy.c_str()));
    EXPECT_EQ(support::readFile(path), before);
}

const std::string opening = frame("CHAP", chap("a", 0, tit2(3, "Opening")));

INSTANTIATE_TEST_SUITE_P(
    Tags, Id3Tags,
    ::testing::Values(
        TagCase{"Encodings",
                tag(frame("CHAP", chap("a", 0, tit2(0, latin1Long()))) +
                    frame("CHAP", chap("b", 1000, tit2(1, "\xFF\xFE" + utf16(longAscii, false)))) +
                    frame("CHAP", chap("c", 2000, tit2(1, "\xFE\xFF" + utf16(longAscii, true)))) +
                    frame("CHAP", chap("d", 3000, tit2(2, utf16(longAscii, true) + '\0' + '\0'))) +
                    frame("CHAP", chap("e", 4000, tit2(3, longTitle() + '\0' + "second")))),
                {{0.0, latin1LongUtf8()}, {1.0, longAscii}, {2.0, longAscii},
                 {3.0, longAscii}, {4.0, longTitle()}}},
        // A CTOC that is not in the order of the starts is followed; a chapter
        // it does not name comes after, by its start. A chapter without a
        // TIT2 has no title, where FFmpeg would name it by its element ID.
        TagCase{"TableOfContentsOrder",
                tag(frame("CTOC", std::string("toc\0\x03\x02", 6) + std::string("c\0b\0", 4)) +
                    opening + frame("CHAP", chap("b", 1000, tit2(3, longTitle()))) +
                    frame("CHAP", chap("c", 2000, "")) + frame("CHAP", chap("d", 500, ""))),
                {{2.0, std::nullopt}, {1.0, longTitle()}, {0.0, "Opening"}, {0.5, std::nullopt}}},
        // A CTOC whose entries name itself and each other ends all the same.
        TagCase{"TableOfContentsLoop",
                tag(frame("CTOC", std::string("t\0\x03\x02", 4) + std::string("u\0t\0", 4)) +
                    frame("CTOC", std::string("u\0\x01\x02", 4) + std::string("t\0u\0", 4)) +
                    opening),
                {{0.0, "Opening"}}},
        // The whole tag unsynchronised, and one frame by its own flag.
        TagCase{"Unsynchronised",
                tag(frame("CHAP", unsynchronised(chap("a", 0, tit2(0, latin1Long())))) +
                        frame("CHAP", unsynchronised(chap("b", 1000, tit2(3, longTitle())))),
                    '\x80'),
                {{0.0, latin1LongUtf8()}, {1.0, longTitle()}}},
        TagCase{"UnsynchronisedFrame",
                tag(frame("CHAP", unsynchronised(chap("a", 0, tit2(0, latin1Long()))), '\x02')),
                {{0.0, latin1LongUtf8()}}},
        // An extended header (its size counting itself), and frames with a
        // data length indicator.
        TagCase{"ExtendedHeaderAndDataLength",
                tag(syncsafe(6) + std::string("\x01\x00", 2) +
                        frame("CHAP", syncsafe(0) + chap("a", 0, tit2(3, longTitle())), '\x01'),
                    '\x40'),
                {{0.0, longTitle()}}},
        // Plain sizes in a v2.4 tag, as some writers put them.
        TagCase{"PlainSizesInV24",
                tag(frame("CHAP", chap("a", 0, frame("TIT2", "\x03" + longTitle(), 0, -1, true)),
                          0, -1, true) +
                    frame("CHAP", chap("b", 1000, frame("TIT2", "\x03" "Close", 0, -1, true)), 0,
                          -1, true)),
                {{0.0, longTitle()}, {1.0, "Close"}}},
        // A frame claiming more than the tag holds ends the walk there.
        TagCase{"FramePastTheTag",
                tag(opening + frame("CHAP", chap("b", 1000, tit2(3, "Lost")), 0, 100000), 0, 0),
                {{0.0, "Opening"}}},
        // A title frame that runs past its CHAP leaves the chapter untitled
        // (FFmpeg drops it); the next frame is read from where the CHAP says
        // it ends.
        TagCase{"SubFramePastItsChapter",
                tag(frame("CHAP", chap("a", 0, frame("TIT2", "\x03" "Opening", 0, 5000))) +
                    frame("CHAP", chap("b", 1000, tit2(3, longTitle())))),
                {{0.0, std::nullopt}, {1.0, longTitle()}}},
        // An unknown encoding or a wrong byte-order mark is no title; an
        // empty text is an empty title, and the first TIT2 is the one; a lone
        // surrogate ends the text, as it does in FFmpeg.
        TagCase{"OddText",
                tag(frame("CHAP", chap("a", 0, tit2(9, "xyz"))) +
                    frame("CHAP", chap("e", 500, tit2(3, "") + tit2(3, "Second"))) +
                    frame("CHAP", chap("b", 1000, tit2(1, std::string("\0\0a\0", 4)))) +
                    frame("CHAP", chap("c", 2000,
                                       tit2(1, std::string("\xFF\xFE" "a\0b\0\0\xD8" "c\0", 10)))) +
                    frame("CHAP", chap("d", 3000, tit2(3, longTitle())))),
                {{0.0, std::nullopt}, {0.5, ""}, {1.0, std::nullopt}, {2.0, "ab"},
                 {3.0, longTitle()}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
