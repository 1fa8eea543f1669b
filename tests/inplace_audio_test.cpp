// SPDX-License-Identifier: MIT
// The MP3, FLAC and Ogg planners on tags built here byte by byte: the bytes
// each plans, applied to the buffer and walked again by the test's own
// readers, and each refusal by its reason.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "containers/flac/strip.h"
#include "containers/id3/strip.h"
#include "containers/ogg/strip.h"
#include "containers/id3/copy.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Appends in place. b must be a different vector from a, because insert may not take its range
// from the vector it grows.
Bytes& operator+=(Bytes& a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The left operand is taken by value, so shared pieces such as a title frame can be joined into
// several expected files without being changed.
Bytes operator+(Bytes a, const Bytes& b) { return a += b; }

bool contains(const Bytes& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The buffer as a file the planners read.
class Buffer {
public:
    // The bytes go into an anonymous memory file, so nothing has to be removed from disk. A
    // constructor cannot use the fatal ASSERT macros, which return from the function, so a failed
    // or short write aborts the run.
    explicit Buffer(const Bytes& bytes) : fd_(::memfd_create("inplace-audio", 0)), size_(bytes.size()) {
        if (fd_ < 0 || ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    }
    ~Buffer() { ::close(fd_); }
    // The reader carries the descriptor that the destructor closes, so it may be used only while
    // this Buffer is alive.
    inplace::FileReader reader() const { return {fd_, size_}; }

private:
    int fd_;
    std::uint64_t size_;
};

template <class Planner>
inplace::PlanResult planOf(Planner planner, const Bytes& bytes) {
    // The buffer lives until the planner has returned and is closed after that. The tests use the
    // plan later, so a plan has to hold its new bytes itself instead of reading them from the
    // file.
    const Buffer buffer(bytes);
    return planner(buffer.reader());
}

// The file after the plan's writes.
Bytes applied(Bytes bytes, const inplace::EditPlan& plan) {
    // Writes are applied in the order the plan lists them; their phase is not looked at here.
    // Tests that care about phases check them separately.
    for (const inplace::ByteWrite& write : plan.writes) {
        // An in-place edit may not lengthen the file, so a write has to end at or before the
        // original size.
        EXPECT_LE(write.offset + write.bytes.size(), bytes.size());
        std::copy(write.bytes.begin(), write.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(write.offset));
    }
    return bytes;
}

Bytes be32(std::uint32_t v) { return {Bytes::value_type(v >> 24), Bytes::value_type(v >> 16), Bytes::value_type(v >> 8), Bytes::value_type(v)}; }
Bytes le32(std::uint32_t v) { return {Bytes::value_type(v), Bytes::value_type(v >> 8), Bytes::value_type(v >> 16), Bytes::value_type(v >> 24)}; }
// Seven bits go in each byte, which leaves the top bits clear. For example 313 is 2 * 128 + 57 and
// becomes 0, 0, 2, 0x39, where be32 gives 0, 0, 1, 0x39. Values of 2^28 or more lose their upper
// bits.
Bytes syncsafe(std::uint32_t v) {
    return {Bytes::value_type(v >> 21 & 0x7F), Bytes::value_type(v >> 14 & 0x7F), Bytes::value_type(v >> 7 & 0x7F),
            Bytes::value_type(v & 0x7F)};
}

// ---- ID3v2 --------------------------------------------------------------

Bytes frame(int version, const std::string& id, const Bytes& content) {
    // The size leaves out the ten header bytes. Only version 4 stores it syncsafe; below 128 both
    // encodings give the same bytes, so a frame needs longer content to tell them apart. The two
    // zeros are the frame flags.
    return bytesOf(id) + (version == 4 ? syncsafe(content.size()) : be32(content.size())) + Bytes{0, 0} + content;
}

// The tag size is syncsafe in both versions and covers the body, padding and extended header
// included, but neither the ten header bytes nor a footer. The flags are written as given, so the
// caller has to supply a body that matches them.
Bytes tag(int version, std::uint8_t flags, const Bytes& body) {
    return bytesOf("ID3") + Bytes{std::uint8_t(version), 0, flags} + syncsafe(body.size()) + body;
}

// Takes the same size as the tag header, which does not count the footer itself. Version 4 and
// flag 0x10 are fixed, as only ID3v2.4 has a footer.
Bytes footer(std::uint32_t size) { return bytesOf("3DI") + Bytes{4, 0, 0x10} + syncsafe(size); }

// A little MPEG audio after the tag: a frame header and its bytes.
const Bytes mpegAudio = Bytes{0xFF, 0xFB, 0x90, 0x64} + Bytes(200, 0x55);

Bytes chapterFrame(int version, const std::string& id, const std::string& title) {
    // The element id ends with a zero byte; then come the start and end times in milliseconds and
    // two byte offsets, where 0xFFFFFFFF means unused. The title is a complete TIT2 frame nested
    // in the content, so it must disappear with its parent and not be taken for a frame of the
    // tag.
    return frame(version, "CHAP", bytesOf(id) + Bytes{0} + be32(0) + be32(1000) + be32(0xFFFFFFFF) + be32(0xFFFFFFFF) +
                                      frame(version, "TIT2", Bytes{3} + bytesOf(title)));
}

Bytes tocFrame(int version) {
    // After the id come a flags byte, the count of children (2) and that many zero-terminated
    // child ids, then a nested title frame. The count must agree with the ids that follow.
    return frame(version, "CTOC", bytesOf("toc") + Bytes{0, 3, 2} + bytesOf("ch0") + Bytes{0} + bytesOf("ch1") + Bytes{0} +
                                      frame(version, "TIT2", Bytes{3} + bytesOf("TocTitle")));
}

class Id3Versions : public ::testing::TestWithParam<int> {};

TEST_P(Id3Versions, ChapterFramesGoAndTheOthersMoveDownUnchanged) {
    const int v = GetParam();
    const Bytes title = frame(v, "TIT2", Bytes{3} + bytesOf("Show"));
    const Bytes comment = frame(v, "COMM", Bytes{3} + bytesOf("eng") + Bytes{0} + bytesOf("Show notes"));
    const Bytes lyrics = frame(v, "USLT", Bytes{3} + bytesOf("eng") + Bytes{0} + bytesOf("Transcript"));
    const Bytes podcast = frame(v, "PCST", Bytes(4, 0) + Bytes{0, 0, 0, 1});
    const Bytes feed = frame(v, "WFED", bytesOf("http://feed") + Bytes{0});
    // The content is 1 + 9 + 3 + 300 = 313 bytes, long enough for the v2.3 and v2.4 size encodings
    // to differ.
    const Bytes picture = frame(v, "APIC", Bytes{0} + bytesOf("image/png") + Bytes{0, 3, 0} + Bytes(300, 0xFF));
    // The chapter frames stand between kept ones, so the kept frames move by different distances:
    // the comment by one removed frame, the lyrics by two, the last three by all three.
    const Bytes frames = title + chapterFrame(v, "ch0", "FirstChapterTitle") + comment + tocFrame(v) + lyrics +
                         chapterFrame(v, "ch1", "SecondChapterTitle") + podcast + feed + picture;
    const Bytes file = tag(v, 0, frames + Bytes(64, 0)) + mpegAudio;

    const auto planned = planOf(inplace::planId3, file);
    ASSERT_TRUE(planned.plan) << planned.reason;
    EXPECT_EQ(planned.plan->summary, "2 CHAP frame(s), 1 CTOC frame(s)");
    ASSERT_EQ(planned.plan->writes.size(), 1u);
    // The title frame takes 10 + 5 = 15 bytes, so the write starts at 25, where the first CHAP
    // frame stood.
    EXPECT_EQ(planned.plan->writes[0].offset, 10 + title.size());  // nothing before the first chapter frame is written

    const Bytes after = applied(file, *planned.plan);
    const Bytes kept = title + comment + lyrics + podcast + feed + picture;
    // What the removed frames took is added to the 64 bytes of padding. The tag size stays the
    // same, and so the audio keeps its offset.
    const Bytes expected = tag(v, 0, kept + Bytes(frames.size() + 64 - kept.size(), 0)) + mpegAudio;
    EXPECT_EQ(after, expected);
    // The one needle occurs in both chapter titles, so this catches a leftover of either, even one
    // lying in the padding.
    EXPECT_FALSE(contains(after, "ChapterTitle"));
    EXPECT_FALSE(contains(after, "TocTitle"));
}

TEST_P(Id3Versions, NoChapterFramesOrNoTagPlansNothing) {
    const int v = GetParam();
    // Finding nothing to remove counts as success: the plan is present and has no writes. That
    // differs from a refusal, where the plan is absent and a reason is set.
    for (const Bytes& file : {tag(v, 0, frame(v, "TIT2", Bytes{3, 'A'}) + Bytes(20, 0)) + mpegAudio, mpegAudio}) {
        const auto planned = planOf(inplace::planId3, file);
        ASSERT_TRUE(planned.plan) << planned.reason;
        EXPECT_TRUE(planned.plan->writes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(V23AndV24, Id3Versions, ::testing::Values(3, 4));

TEST(Id3, PlainSizeOfAV24FrameIsWalkedWhereSyncsafeCannotBe) {
    // FFmpeg writes a CTOC's size as a plain number: 0x000001F0 is no syncsafe size.
    const Bytes title = frame(4, "TIT2", Bytes{3} + bytesOf("Show"));
    // The content is 3 + 3 + 490 = 496 bytes, stored as 00 00 01 F0. The last byte has its top bit
    // set, so only the plain reading leads to the CHAP frame 506 bytes further on.
    Bytes toc = bytesOf("CTOC") + be32(496) + Bytes{0, 0} + bytesOf("toc") + Bytes{0, 3, 1} + Bytes(490, 'c');
    const Bytes chapter = chapterFrame(4, "ch0", "FirstChapterTitle");
    const Bytes file = tag(4, 0, toc + chapter + title + Bytes(8, 0)) + mpegAudio;
    const auto planned = planOf(inplace::planId3, file);
    ASSERT_TRUE(planned.plan) << planned.reason;
    // The title behind both chapter frames can only land at the front if the walk stepped over the
    // CTOC by its plain size.
    EXPECT_EQ(applied(file, *planned.plan), tag(4, 0, title + Bytes(toc.size() + chapter.size() + 8, 0)) + mpegAudio);
}

TEST(Id3, ExtendedHeaderOfV23HasItsPaddingSizeUpdated) {
    const Bytes title = frame(3, "TIT2", Bytes{3} + bytesOf("Show"));
    const Bytes chapter = chapterFrame(3, "ch0", "FirstChapterTitle");
    // Ten bytes in all: the size 6, which does not count its own four bytes, two flag bytes, and
    // the padding size, which must agree with the 16 zeros at the end of the tag.
    const Bytes extended = be32(6) + Bytes{0, 0} + be32(16);
    const Bytes file = tag(3, 0x40, extended + chapter + title + Bytes(16, 0)) + mpegAudio;
    const auto planned = planOf(inplace::planId3, file);
    ASSERT_TRUE(planned.plan) << planned.reason;
    const Bytes after = applied(file, *planned.plan);
    const Bytes expected =
        tag(3, 0x40, be32(6) + Bytes{0, 0} + be32(16 + chapter.size()) + title + Bytes(16 + chapter.size(), 0)) + mpegAudio;
    EXPECT_EQ(after, expected);
}

TEST(Id3, Refusals) {
    const Bytes chapter = chapterFrame(4, "ch0", "One");
    Bytes notSyncsafe = tag(4, 0, chapter);
    // Byte 7 is the second of the four size bytes at 6 to 9; its top bit must be clear in a
    // syncsafe number.
    notSyncsafe[7] = 0x80;
    Bytes frameNotSyncsafe = tag(4, 0, chapter + Bytes(10, 0));
    // The third size byte of the first frame, which starts after the ten-byte tag header. The size
    // becomes 00 00 80 22: not syncsafe, and read plainly 32802 bytes, far more than the tag
    // holds, so the plain reading cannot rescue it either.
    frameNotSyncsafe[10 + 6] = 0x80;
    const struct {
        const char* reason;
        Bytes file;
    } cases[] = {
        {"an ID3v2.2 tag", tag(2, 0, Bytes(20, 0))},
        {"an ID3v2 version the walk cannot read", tag(5, 0, Bytes(20, 0))},
        {"unknown ID3v2 tag flags", tag(3, 0x10, chapter)},
        {"unknown ID3v2 tag flags", tag(4, 0x08, chapter)},
        {"a damaged ID3v2 header", notSyncsafe},
        {"an ID3v2 tag longer than the file", bytesOf("ID3") + Bytes{4, 0, 0} + syncsafe(chapter.size() + 1000) + chapter},
        {"a second ID3v2 tag", tag(4, 0, chapter) + tag(4, 0, chapter)},
        {"an ID3v2.4 tag with a footer, which allows no padding",
         tag(4, 0x10, chapter) + footer(chapter.size())},
        {"a damaged ID3v2 footer", tag(4, 0x10, chapter) + Bytes(10, 0)},
        {"an unsynchronised ID3v2.3 tag", tag(3, 0x80, chapterFrame(3, "ch0", "One"))},
        {"an ID3v2 frame the walk cannot read", tag(4, 0, bytesOf("ch@p") + Bytes(20, 0))},
        {"an ID3v2 frame longer than its tag", tag(4, 0, Bytes(chapter.begin(), chapter.end() - 1))},
        {"an ID3v2.4 frame size that is not syncsafe", frameNotSyncsafe},
        {"a checksummed extended header", tag(3, 0x40, be32(10) + Bytes{0x80, 0} + be32(0) + be32(0) + chapter)},
        {"a checksummed extended header", tag(4, 0x40, syncsafe(6) + Bytes{1, 0x20} + chapter)},
        {"an extended header the walk cannot read", tag(3, 0x40, be32(7) + Bytes(20, 0))},
    };
    for (const auto& c : cases) {
        // The audio follows each tag, so a refusal comes from the tag and not from a file that
        // stops after it. The tag that is too long claims 1000 bytes beyond its chapter, still
        // more than the 204 bytes of audio can fill.
        const auto planned = planOf(inplace::planId3, c.file + mpegAudio);
        // The reason doubles as the failure message, and EXPECT lets the remaining cases run after
        // one fails.
        EXPECT_FALSE(planned.plan) << c.reason;
        EXPECT_EQ(planned.reason, c.reason);
    }
}

Bytes unsynchronised(const Bytes& in) {
    Bytes out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        // A zero goes after 0xFF when the next input byte is 0 or at least 0xE0, or when the input
        // ends. FF E0 FF 00 01 becomes FF 00 E0 FF 00 00 01. The test looks at the input, not the
        // output, so inserted zeros are not escaped again.
        if (in[i] == 0xFF && (i + 1 == in.size() || in[i + 1] == 0 || in[i + 1] >= 0xE0)) out.push_back(0);
    }
    return out;
}

TEST(Id3, UnsynchronisedTagWithoutChaptersPlansNothing) {
    // The frame size is that of the content before encoding, because frame() runs first and
    // unsynchronised() is then applied to the whole body. A walk has to undo the encoding before
    // it can step by these sizes.
    const Bytes frames = frame(3, "APIC", Bytes{0} + bytesOf("image/png") + Bytes{0, 3, 0, 0xFF, 0xE0, 0xFF, 0x00, 1});
    // The in-place planner refuses an unsynchronised v2.3 tag that holds chapters, but with none
    // to remove there is nothing to write and it must succeed.
    const auto planned = planOf(inplace::planId3, tag(3, 0x80, unsynchronised(frames)) + mpegAudio);
    ASSERT_TRUE(planned.plan) << planned.reason;
    EXPECT_TRUE(planned.plan->writes.empty());
}

TEST(Id3, RewriteKeepsUnsynchronisationAndFooter) {
    // A v2.3 tag unsynchronised as a whole: the kept frames come out encoded as before.
    const Bytes picture = frame(3, "APIC", Bytes{0} + bytesOf("image/png") + Bytes{0, 3, 0, 0xFF, 0xE0, 0xFF, 0x00, 0xFF});
    const Bytes chapter = chapterFrame(3, "ch0", "FirstChapterTitle");
    // The padding is added after the encoding. The 0xFFFFFFFF offsets of the chapter gain zeros
    // too, so the removed frame is longer in the file than its header says.
    const Bytes v23 = tag(3, 0x80, unsynchronised(chapter + picture) + Bytes(32, 0));
    std::string reason;
    {
        const Buffer buffer(v23 + mpegAudio);
        const auto rewrite = inplace::rewriteId3(buffer.reader(), reason);
        ASSERT_TRUE(rewrite) << reason;
        // The replaced range is the whole old tag with its header and its 32 bytes of padding,
        // while the new tag is written without padding.
        EXPECT_EQ(rewrite->replaces, v23.size());
        EXPECT_EQ(rewrite->removedFrames, 1u);
        EXPECT_EQ(rewrite->tag, tag(3, 0x80, unsynchronised(picture)));
    }
    // A v2.4 tag with a footer: no padding, and the footer follows the new size.
    const Bytes title = frame(4, "TIT2", Bytes{3} + bytesOf("Show"));
    const Bytes v24 = tag(4, 0x10, chapterFrame(4, "ch0", "One") + title) + bytesOf("3DI") + Bytes{4, 0, 0x10} +
                      syncsafe(chapterFrame(4, "ch0", "One").size() + title.size());
    const Buffer buffer(v24 + mpegAudio);
    const auto rewrite = inplace::rewriteId3(buffer.reader(), reason);
    ASSERT_TRUE(rewrite) << reason;
    // Here the replaced range also includes the ten footer bytes, which neither size field counts.
    EXPECT_EQ(rewrite->replaces, v24.size());
    EXPECT_EQ(rewrite->tag, tag(4, 0x10, title) + footer(title.size()));
}

TEST(Id3, TagCopyHoldsTheNewTagThenTheAudioAsItWas) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/inplace-audio-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string in = std::string(folder) + "/in.mp3", out = std::string(folder) + "/out.mp3";
    const Bytes picture = frame(3, "APIC", Bytes{0} + bytesOf("image/png") + Bytes{0, 3, 0, 0xFF, 0xE0, 0xFF});
    const Bytes audio = mpegAudio + Bytes{0xFF, 0x00, 0xFF, 0xE0};  // no unsynchronisation outside the tag
    const Bytes file = tag(3, 0x80, unsynchronised(chapterFrame(3, "ch0", "FirstChapterTitle") + picture)) + audio;
    FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    std::string reason;
    ASSERT_TRUE(inplace::writeTagCopy(in, out, reason)) << reason;
    // Twice the input size leaves room to notice a copy that came out too long; resize then cuts
    // the buffer to what was read.
    Bytes copy(file.size() * 2);
    f = std::fopen(out.c_str(), "rb");
    copy.resize(std::fread(copy.data(), 1, copy.size(), f));
    std::fclose(f);
    // The audio must match byte for byte, with its FF 00 and FF E0 pairs as they were: decoding or
    // encoding past the end of the tag would change them.
    EXPECT_EQ(copy, tag(3, 0x80, unsynchronised(picture)) + audio);
    // Not an MP3 with a tag: no copy.
    f = std::fopen(in.c_str(), "wb");
    ASSERT_EQ(std::fwrite(audio.data(), 1, audio.size(), f), audio.size());
    std::fclose(f);
    EXPECT_FALSE(inplace::writeTagCopy(in, out, reason));
    EXPECT_EQ(reason, "no ID3v2 tag");
    // Both files must go first, since rmdir removes only an empty folder.
    std::remove(in.c_str());
    std::remove(out.c_str());
    ::rmdir(folder);
}

// ---- FLAC ---------------------------------------------------------------

Bytes block(std::uint8_t type, bool last, const Bytes& content) {
    // The top bit of the first byte marks the last metadata block and the low seven bits hold the
    // type. The length is 24 bits, big-endian, and does not count these four header bytes.
    return Bytes{std::uint8_t(type | (last ? 0x80 : 0)), std::uint8_t(content.size() >> 16), std::uint8_t(content.size() >> 8),
                 std::uint8_t(content.size())} +
           content;
}

Bytes commentList(const std::vector<std::string>& comments) {
    // These lengths are little-endian, unlike the FLAC block header around them. The list ends
    // right after its last comment; the Vorbis framing bit is not part of it, so the Ogg tests add
    // it themselves.
    Bytes out = le32(6) + bytesOf("vendor") + le32(comments.size());
    for (const std::string& c : comments) out += le32(c.size()) + bytesOf(c);
    return out;
}

// With its header the block takes 38 bytes, so after the four-byte stream marker the next block
// starts at 42.
const Bytes streamInfo = block(0, false, Bytes(34, 1));
const Bytes flacFrames = Bytes{0xFF, 0xF8, 0x69, 0x08} + Bytes(100, 0x33);
// The chapter keys come in upper, lower and mixed case, between comments that must survive in the
// same order.
const std::vector<std::string> flacComments = {"TITLE=Book", "CHAPTER001=00:00:00.000", "ARTIST=Reader",
                                               "chapter001name=FirstChapterTitle", "Chapter002Url=http://x",
                                               "METADATA_BLOCK_PICTURE=AAAA", "COMMENT=kept"};
const std::vector<std::string> flacKept = {"TITLE=Book", "ARTIST=Reader", "METADATA_BLOCK_PICTURE=AAAA", "COMMENT=kept"};

TEST(Flac, FreedBytesGrowTheFollowingPadding) {
    const Bytes comments = commentList(flacComments);
    const Bytes file = bytesOf("fLaC") + streamInfo + block(4, false, comments) + block(1, false, Bytes(100, 0)) +
                       block(6, true, Bytes(40, 7)) + flacFrames;
    const auto planned = planOf(inplace::planFlac, file);
    ASSERT_TRUE(planned.plan) << planned.reason;
    EXPECT_TRUE(planned.plan->dropsFileTags);  // the URL comment is a tag to libavformat
    const Bytes kept = commentList(flacKept);
    // The three removed comments take 27 + 36 + 26 = 89 bytes with their length fields, so the
    // padding grows from 100 to 189 bytes and the blocks after it stay where they were.
    const Bytes expected = bytesOf("fLaC") + streamInfo + block(4, false, kept) +
                           block(1, false, Bytes(100 + comments.size() - kept.size(), 0)) + block(6, true, Bytes(40, 7)) +
                           flacFrames;
    EXPECT_EQ(applied(file, *planned.plan), expected);
    // The header that shrinks the block comes after the content it uncovers,
    // and the zeros of what is then padding come last.
    for (const auto& write : planned.plan->writes) {
        const bool zeros = std::all_of(write.bytes.begin(), write.bytes.end(), [](std::uint8_t b) { return b == 0; });
        // The header of the comment block is at 4 + 38 = 42, and a write there must have phase 1.
        // Any other write has phase 2 if it is all zeros and phase 0 if not.
        EXPECT_EQ(write.phase, write.offset == 4 + streamInfo.size() ? 1u : zeros ? 2u : 0u);
    }
}

TEST(Flac, FreedBytesBecomeAPaddingBlockThatTakesTheLastFlag) {
    const Bytes comments = commentList(flacComments);
    const Bytes file = bytesOf("fLaC") + streamInfo + block(6, false, Bytes(40, 7)) + block(4, true, comments) + flacFrames;
    const auto planned = planOf(inplace::planFlac, file);
    ASSERT_TRUE(planned.plan) << planned.reason;
    const Bytes kept = commentList(flacKept);
    // With no padding block to grow, the 89 freed bytes become one: four for its header and 85 of
    // content. The comment block must give up its last flag, or a reader would look for audio
    // where the padding begins.
    const Bytes expected = bytesOf("fLaC") + streamInfo + block(6, false, Bytes(40, 7)) + block(4, false, kept) +
                           block(1, true, Bytes(comments.size() - kept.size() - 4, 0)) + flacFrames;
    EXPECT_EQ(applied(file, *planned.plan), expected);
}

TEST(Flac, CueSheetBecomesPaddingRenamedFirst) {
    // The text sits in the middle of the content, so renaming the block alone would leave it in
    // the file.
    const Bytes cue = Bytes(128, 'c') + bytesOf("CueTrackTitle") + Bytes(300, 1);
    const Bytes file = bytesOf("fLaC") + streamInfo + block(4, false, commentList({"TITLE=Book"})) + block(5, true, cue) + flacFrames;
    const auto planned = planOf(inplace::planFlac, file);
    ASSERT_TRUE(planned.plan) << planned.reason;
    EXPECT_FALSE(planned.plan->dropsFileTags);
    // Only the type changes, from 5 to 1. The length of 441 bytes and the last flag stay, so
    // nothing after the block moves.
    const Bytes expected =
        bytesOf("fLaC") + streamInfo + block(4, false, commentList({"TITLE=Book"})) + block(1, true, Bytes(cue.size(), 0)) + flacFrames;
    EXPECT_EQ(applied(file, *planned.plan), expected);
    ASSERT_EQ(planned.plan->writes.size(), 2u);
    // The first write is the four-byte block header, the second the zeros. In this order the block
    // is already padding when its content is overwritten, so a reader does not meet a half-erased
    // cue sheet.
    EXPECT_EQ(planned.plan->writes[0].bytes.size(), 4u);
    EXPECT_EQ(planned.plan->writes[0].phase, 0u);
    EXPECT_EQ(planned.plan->writes[1].phase, 1u);
}

TEST(Flac, NoChaptersPlansNothing) {
    // CHAPTERS starts like a chapter key but has no digits after CHAPTER, so it counts as an
    // ordinary comment.
    const Bytes file = bytesOf("fLaC") + streamInfo + block(4, true, commentList({"TITLE=Book", "CHAPTERS=12"})) + flacFrames;
    const auto planned = planOf(inplace::planFlac, file);
    ASSERT_TRUE(planned.plan) << planned.reason;
    EXPECT_TRUE(planned.plan->writes.empty());
}

TEST(Flac, Refusals) {
    const Bytes comments = block(4, true, commentList(flacComments));
    Bytes badList = commentList(flacComments);
    // Past the vendor length (4) and the vendor string (6) lies the low byte of the comment count,
    // which goes from 7 to 99.
    badList[4 + 6] = 99;  // more comments than the block holds
    const struct {
        const char* reason;
        Bytes file;
    } cases[] = {
        {"no FLAC stream marker", bytesOf("fLaX") + streamInfo + comments},
        {"an ID3v2 tag before the FLAC stream", tag(4, 0, Bytes(10, 0)) + bytesOf("fLaC") + streamInfo + comments},
        {"no STREAMINFO block first", bytesOf("fLaC") + comments},
        {"no STREAMINFO block first", bytesOf("fLaC") + block(0, false, Bytes(33, 1)) + comments},
        {"a metadata block longer than the file", bytesOf("fLaC") + streamInfo + Bytes{0x84, 0xFF, 0xFF, 0xFF}},
        {"metadata blocks without a last one", bytesOf("fLaC") + streamInfo + Bytes{4, 0, 0, std::uint8_t(flacFrames.size())}},  // the frames taken for its content
        {"an invalid metadata block", bytesOf("fLaC") + streamInfo + block(127, false, Bytes(4, 0)) + comments},
        {"no audio frame after the metadata", bytesOf("fLaC") + streamInfo + comments + Bytes{0xFF, 0x00}},
        {"a comment block the walk cannot read", bytesOf("fLaC") + streamInfo + block(4, true, badList)},
        {"a comment block the walk cannot read", bytesOf("fLaC") + streamInfo + block(4, true, commentList({"A=b"}) + Bytes{0})},
    };
    for (const auto& c : cases) {
        // Frames follow each case, so the audio check fails only where FF 00 was put between the
        // last block and them. The list with one extra zero byte shows that a comment block must
        // end exactly with its list.
        const auto planned = planOf(inplace::planFlac, c.file + flacFrames);
        EXPECT_FALSE(planned.plan) << c.reason;
        EXPECT_EQ(planned.reason, c.reason);
    }
}

TEST(VorbisComments, ChapterKeys) {
    // A chapter key is CHAPTER with digits, then nothing, NAME or URL, in any case; the number of
    // digits may vary. CUESHEET counts only as the whole key.
    for (const char* key : {"CHAPTER001", "chapter001name", "Chapter12Url", "CHAPTER1", "CHAPTER0001NAME", "CUESHEET",
                            "cuesheet"})
        EXPECT_TRUE(inplace::isChapterKey(key)) << key;
    // These miss by one step each: no digits, an unknown suffix, something before or after a valid
    // key, or only part of one.
    for (const char* key : {"CHAPTER", "CHAPTERS", "CHAPTER001TITLE", "XCHAPTER001", "CHAPTER01NAMEX", "CHAPTERNAME", "",
                            "CUESHEETS", "CUE"})
        EXPECT_FALSE(inplace::isChapterKey(key)) << key;
}

// ---- Ogg ----------------------------------------------------------------

std::uint32_t oggCrc(const Bytes& page) {
    // The Ogg checksum starts at zero, takes the highest bit first and has no final inversion, so
    // the common reflected CRC-32 would not match. A single byte 0x01 gives 0x04C11DB7: its bit
    // reaches the top after seven shifts, and the eighth brings in the polynomial.
    std::uint32_t crc = 0;
    for (std::uint8_t byte : page) {
        crc ^= std::uint32_t(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// One page holding `packets` (the last one left open when `open`).
Bytes page(std::uint8_t flags, std::uint32_t sequence, const std::vector<Bytes>& packets, bool open = false,
           std::uint32_t serial = 7) {
    Bytes lacing, body;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        std::size_t size = packets[i].size();
        // A packet is cut into segments of 255 bytes, and a shorter segment ends it: 600 bytes
        // give 255, 255, 90, and 510 give 255, 255, 0.
        for (; size >= 255; size -= 255) lacing.push_back(255);
        // Leaving out the closing segment lets the packet continue on the next page. An open
        // packet must therefore be a multiple of 255 bytes long, or its remainder would be in the
        // body but not in the lacing.
        if (!(open && i + 1 == packets.size())) lacing.push_back(static_cast<std::uint8_t>(size));
        body += packets[i];
    }
    // The checksum field is at 4 + 2 + 8 + 4 + 4 = 22 and stays zero while the checksum is
    // computed; the result is copied in afterwards. The segment count is one byte, so a page holds
    // at most 255 segments.
    Bytes out = bytesOf("OggS") + Bytes{0, flags} + Bytes(8, 0) + le32(serial) + le32(sequence) + Bytes(4, 0) +
                Bytes{std::uint8_t(lacing.size())} + lacing + body;
    const Bytes crc = le32(oggCrc(out));
    std::copy(crc.begin(), crc.end(), out.begin() + 22);
    return out;
}

const Bytes vorbisIdent = bytesOf(std::string("\x01vorbis", 7)) + Bytes(23, 2);
const Bytes opusIdent = bytesOf("OpusHead") + Bytes{1, 2, 0, 0, 0x80, 0xBB, 0, 0, 0, 0, 0};
// The 600-character picture makes the comment packet longer than 510 bytes, so that vorbisFile can
// split it over two pages.
const std::vector<std::string> oggComments = {"TITLE=Book", "CHAPTER000=00:00:00.000", "CHAPTER000NAME=FirstChapterTitle",
                                              "METADATA_BLOCK_PICTURE=" + std::string(600, 'Q'), "CHAPTER001=00:00:01.000",
                                              "CHAPTER001NAME=SecondChapterTitle", "ARTIST=Reader"};
const std::vector<std::string> oggKept = {"TITLE=Book", "METADATA_BLOCK_PICTURE=" + std::string(600, 'Q'), "ARTIST=Reader"};

// The Vorbis headers: the comment packet over two pages (its first 255*2
// bytes on one), the setup packet after it on the second.
Bytes vorbisFile(const Bytes& commentPacket, const Bytes& audio) {
    // The comment packet must have at least 510 bytes. The head fills two segments of 255 exactly,
    // as an open packet requires, and the page after it carries flag 1 to continue the packet.
    const Bytes head(commentPacket.begin(), commentPacket.begin() + 510), tail(commentPacket.begin() + 510, commentPacket.end());
    return page(2, 0, {vorbisIdent}) + page(0, 1, {head}, true) + page(1, 2, {tail, bytesOf("\x05vorbis setup")}) +
           page(0, 3, {audio});
}

TEST(Ogg, VorbisCommentsGoTheFreedBytesAfterTheFramingBit) {
    const Bytes prefix = bytesOf(std::string("\x03vorbis", 7));
    const Bytes audio(100, 0x44);
    const Bytes file = vorbisFile(prefix + commentList(oggComments) + Bytes{1}, audio);
    const auto planned = planOf(inplace::planOgg, file);
    ASSERT_TRUE(planned.plan) << planned.reason;
    EXPECT_EQ(planned.plan->summary, "4 chapter comment(s)");
    EXPECT_FALSE(planned.plan->dropsFileTags);
    // The four comments take 27 + 36 + 27 + 37 = 127 bytes with their length fields.
    const std::size_t freed = commentList(oggComments).size() - commentList(oggKept).size();
    // The packet keeps its length, with 127 zeros after the framing bit. The lacing and page sizes
    // therefore stay the same, and the setup packet that shares the second page does not move.
    const Bytes expected = vorbisFile(prefix + commentList(oggKept) + Bytes{1} + Bytes(freed, 0), audio);
    ASSERT_EQ(expected.size(), file.size());
    EXPECT_EQ(applied(file, *planned.plan), expected);  // the same pages, with their CRCs recomputed
    // The writes must start before the audio page, the last one in the file.
    for (const auto& write : planned.plan->writes) EXPECT_LT(write.offset, file.size() - page(0, 3, {audio}).size());
}

TEST(Ogg, OpusCommentsGoTheFreedBytesBecomePadding) {
    const Bytes audio(60, 0x44);
    const auto opusFile = [&](const Bytes& tags) { return page(2, 0, {opusIdent}) + page(0, 1, {tags}) + page(0, 2, {audio}); };
    // Five zeros already follow the comments, so the padding after them grows from 5 to 132 bytes.
    // OpusTags has no framing bit.
    const Bytes file = opusFile(bytesOf("OpusTags") + commentList(oggComments) + Bytes(5, 0));
    const auto planned = planOf(inplace::planOgg, file);
    ASSERT_TRUE(planned.plan) << planned.reason;
    const std::size_t freed = commentList(oggComments).size() - commentList(oggKept).size();
    EXPECT_EQ(applied(file, *planned.plan), opusFile(bytesOf("OpusTags") + commentList(oggKept) + Bytes(freed + 5, 0)));
    ASSERT_EQ(planned.plan->writes.size(), 1u);  // the comment page alone
}

TEST(Ogg, NoChaptersPlansNothing) {
    // The file ends with the comment header: the planner must manage without an audio page when it
    // has nothing to change.
    const Bytes file = page(2, 0, {opusIdent}) + page(0, 1, {bytesOf("OpusTags") + commentList({"TITLE=x"})});
    const auto planned = planOf(inplace::planOgg, file);
    ASSERT_TRUE(planned.plan) << planned.reason;
    EXPECT_TRUE(planned.plan->writes.empty());
}

TEST(Ogg, Refusals) {
    const Bytes tags = bytesOf("OpusTags") + commentList(oggComments);
    Bytes badCrc = page(2, 0, {opusIdent}) + page(0, 1, {tags});
    // Byte 22 is the first byte of the checksum stored in the first page, so here the checksum is
    // wrong and the content intact.
    badCrc[22] ^= 1;
    Bytes badSecondCrc = page(2, 0, {opusIdent}) + page(0, 1, {tags});
    // Here the last content byte of the second page changes instead. The first page still passes,
    // which leads to the other reason, a damaged page in the headers.
    badSecondCrc.back() ^= 1;
    // The cases with several streams use serial 8 beside the default 7, once on a second starting
    // page and once on the comment page. The unreadable header claims a vendor string of 200 bytes
    // that the packet does not hold, and the binary data after the comments begins with a nonzero
    // byte, unlike zero padding.
    const struct {
        const char* reason;
        Bytes file;
    } cases[] = {
        {"no Ogg page with a valid CRC at the start", badCrc},
        {"no Ogg page with a valid CRC at the start", bytesOf("fLaC") + Bytes(100, 0)},
        {"a damaged Ogg page in the headers", badSecondCrc},
        {"an Ogg stream that does not begin with one header packet", page(2, 0, {opusIdent, tags})},
        {"an Ogg stream that does not begin with one header packet", page(0, 0, {opusIdent}) + page(0, 1, {tags})},
        {"an Ogg stream that is neither Vorbis nor Opus", page(2, 0, {bytesOf("\x7f" "FLAC")}) + page(0, 1, {tags})},
        {"several logical Ogg streams", page(2, 0, {opusIdent}) + page(2, 0, {opusIdent}, false, 8) + page(0, 1, {tags})},
        {"several logical Ogg streams", page(2, 0, {opusIdent}) + page(0, 1, {tags}, false, 8)},
        {"a comment header that does not begin a page", page(2, 0, {opusIdent}) + page(1, 1, {tags})},
        {"no comment header after the identification header", page(2, 0, {opusIdent}) + page(0, 1, {bytesOf("OpusTogs") + commentList(oggComments)})},
        {"a comment header the walk cannot read", page(2, 0, {opusIdent}) + page(0, 1, {bytesOf("OpusTags") + Bytes{200, 0, 0, 0}})},
        {"OpusTags with binary data after the comments", page(2, 0, {opusIdent}) + page(0, 1, {tags + Bytes{1, 9, 9}})},
        {"a Vorbis comment header without its framing bit",
         page(2, 0, {vorbisIdent}) + page(0, 1, {bytesOf(std::string("\x03vorbis", 7)) + commentList(oggComments) + Bytes{0}})},
    };
    for (const auto& c : cases) {
        // The files are used as they stand, with no audio added, since these refusals are all
        // decided by the header pages.
        const auto planned = planOf(inplace::planOgg, c.file);
        EXPECT_FALSE(planned.plan) << c.reason;
        EXPECT_EQ(planned.reason, c.reason);
    }
}

}  // namespace
