// SPDX-License-Identifier: MIT
#include "containers/id3/set.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "containers/bytes.h"
#include "containers/times.h"
#include "edit/check.h"
#include "containers/id3/strip.h"
#include "containers/tag_edit.h"
#include "utf8.h"

namespace chapters_set {
namespace {

using Bytes = std::vector<std::uint8_t>;
using inplace::addBe32;
using inplace::addLe32;
using inplace::addSyncsafe;
using inplace::be32;
using inplace::FileReader;
using inplace::le32;
using inplace::nearestMillisecond;

constexpr std::size_t id3Header = 10;
constexpr std::uint8_t id3Unsynchronised = 0x80, id3Extended = 0x40, id3Footer = 0x10;
// The chapter frames of one tag, whose size field holds 28 bits, beside the kept frames.
constexpr std::size_t largestFrames = std::size_t(1) << 27;

// ---- ID3v2 -----------------------------------------------------------------

// A frame of `version` (3 or 4): v2.4 sizes are syncsafe, v2.3 sizes plain.
void putFrame(Bytes& out, const char* id, const Bytes& content, unsigned version) {
    out.insert(out.end(), id, id + 4);
    if (version == 4) addSyncsafe(out, static_cast<std::uint32_t>(content.size()));
    else addBe32(out, static_cast<std::uint32_t>(content.size()));
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), content.begin(), content.end());
}

// UTF-8 as UTF-16LE, or nothing when it is not UTF-8.
std::optional<Bytes> utf16(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            code = code << 6 | (next & 0x3F);
        }
        i += length;
        auto unit = [&](std::uint32_t u) {
            out.push_back(static_cast<std::uint8_t>(u));
            out.push_back(static_cast<std::uint8_t>(u >> 8));
        };
        if (code >= 0x10000) {
            code -= 0x10000;
            unit(0xD800 | code >> 10);
            unit(0xDC00 | (code & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

// A TIT2 frame's content: UTF-8 in v2.4; in v2.3, which has no UTF-8,
// ISO-8859-1 for ASCII, else UTF-16 with its byte order mark.
std::optional<Bytes> titleText(const std::string& title, unsigned version) {
    const bool ascii = std::all_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    Bytes out;
    if (version == 4 || ascii) {
        out.push_back(version == 4 ? 3 : 0);
        out.insert(out.end(), title.begin(), title.end());
        return out;
    }
    const auto text = utf16(title);
    if (!text) return std::nullopt;
    out = {1, 0xFF, 0xFE};
    out.insert(out.end(), text->begin(), text->end());
    return out;
}

// A syncsafe size read as a plain number, as libavformat reads the size of a
// frame inside a v2.4 CHAP: the same below 128, larger from there on.
std::uint32_t plainReading(std::uint32_t size) {
    Bytes bytes;
    addSyncsafe(bytes, size);
    return be32(bytes.data());
}

// Where chapter `i` ends: where the next one starts, the last one where the file does.
std::int64_t endOf(const std::vector<NewChapter>& chapters, std::size_t i, std::int64_t duration) {
    const std::int64_t start = nearestMillisecond(chapters[i].start);
    return i + 1 < chapters.size() ? nearestMillisecond(chapters[i + 1].start) : std::max(start, nearestMillisecond(duration));
}

// The CHAP frames (chp0, chp1, ...: start and end in milliseconds, no byte
// offsets, a TIT2 with the title, none for an untitled chapter, which every
// reader then reads as one) and the top-level ordered CTOC naming them.
// In v2.4 a TIT2 of 128 bytes or more is followed by zeros inside its CHAP,
// up to where libavformat's plain reading of its syncsafe size ends: there it
// reads the title whole, and readers that follow v2.4 stop at the zeros, as
// at padding. The other frames keep their version; nothing is converted.
struct ChapterFrames {
    Bytes chaps;  // the CHAP frames, in order
    Bytes toc;    // the CTOC's contents
};

std::optional<ChapterFrames> chapterParts(const std::vector<NewChapter>& chapters, std::int64_t duration, unsigned version) {
    Bytes frames, toc;
    const std::string tocId = "toc";
    toc.insert(toc.end(), tocId.begin(), tocId.end());
    toc.push_back(0);
    toc.push_back(0x03);  // top level, ordered
    toc.push_back(static_cast<std::uint8_t>(chapters.size()));
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const std::string id = "chp" + std::to_string(i);
        const std::int64_t start = nearestMillisecond(chapters[i].start);
        const std::int64_t end = endOf(chapters, i, duration);
        if (end > UINT32_MAX - 1) return std::nullopt;
        Bytes chap(id.begin(), id.end());
        chap.push_back(0);
        addBe32(chap, static_cast<std::uint32_t>(start));
        addBe32(chap, static_cast<std::uint32_t>(end));
        addBe32(chap, 0xFFFFFFFF);
        addBe32(chap, 0xFFFFFFFF);
        if (!chapters[i].title.empty()) {
            const auto title = titleText(chapters[i].title, version);
            if (!title || title->size() >= largestFrames) return std::nullopt;
            const std::uint32_t reach = version == 4 ? plainReading(static_cast<std::uint32_t>(title->size()))
                                                     : static_cast<std::uint32_t>(title->size());
            if (reach >= largestFrames) return std::nullopt;
            putFrame(chap, "TIT2", *title, version);
            chap.resize(chap.size() + (reach - title->size()), 0);
        }
        putFrame(frames, "CHAP", chap, version);
        if (frames.size() >= largestFrames) return std::nullopt;
        toc.insert(toc.end(), id.begin(), id.end());
        toc.push_back(0);
    }
    return ChapterFrames{std::move(frames), std::move(toc)};
}

// The CHAP frames and, after them, the CTOC.
std::optional<Bytes> chapterFrames(const std::vector<NewChapter>& chapters, std::int64_t duration, unsigned version) {
    auto parts = chapterParts(chapters, duration, version);
    if (!parts) return std::nullopt;
    Bytes frames = std::move(parts->chaps);
    putFrame(frames, "CTOC", parts->toc, version);
    if (frames.size() >= largestFrames) return std::nullopt;
    return frames;
}

// The leading tag as the new chapters make it: its header (the size not yet
// set), its kept frames and the new ones; `footer` when it has one.
struct NewTag {
    Bytes header;
    Bytes body;
    bool footer = false;
    bool paddable = true;    // a footer or a v2.3 padding field rules padding out
    std::uint64_t replaces = 0;  // the old tag's length in the file
    std::uint64_t oldBody = 0;   // the old tag's size field
};

std::optional<NewTag> newTag(const FileReader& file, const std::vector<NewChapter>& chapters, std::int64_t duration,
                             std::string& reason) {
    NewTag tag;
    std::string why;
    const auto rewrite = inplace::rewriteId3(file, why);
    if (!rewrite) {
        std::uint8_t magic[3] = {};
        if (file.read(0, magic, 3) && std::memcmp(magic, "ID3", 3) == 0) {
            reason = why;
            return std::nullopt;
        }
        // A new tag before the audio is v2.3, whose sizes every reader reads alike.
        tag.header = {'I', 'D', '3', 3, 0, 0};
    } else {
        const Bytes& old = rewrite->tag;
        const std::uint8_t flags = old[5];
        // Frames that the reader decodes as unsynchronised would misread ours.
        if (flags & id3Unsynchronised) {
            reason = "an unsynchronised ID3v2 tag";
            return std::nullopt;
        }
        tag.footer = (flags & id3Footer) != 0;
        tag.paddable = !tag.footer && !(old[3] == 3 && (flags & id3Extended));
        tag.header.assign(old.begin(), old.begin() + 6);
        tag.body.assign(old.begin() + id3Header, old.end() - (tag.footer ? id3Header : 0));
        tag.replaces = rewrite->replaces;
        std::uint8_t size[4];
        if (!file.read(6, size, 4)) return std::nullopt;
        tag.oldBody = std::uint64_t(size[0]) << 21 | std::uint64_t(size[1]) << 14 | std::uint64_t(size[2]) << 7 | size[3];
    }
    const auto frames = chapterFrames(chapters, duration, tag.header[3]);
    if (!frames) {
        reason = "chapters too long for an ID3v2 tag";
        return std::nullopt;
    }
    tag.body.insert(tag.body.end(), frames->begin(), frames->end());
    // The size field holds 28 bits, padding included.
    if (tag.body.size() + copyPadding >= (std::size_t(1) << 28)) {
        reason = "an ID3v2 tag too large to write";
        return std::nullopt;
    }
    return tag;
}

// The whole tag with `padding` zeros after its frames.
Bytes renderTag(const NewTag& tag, std::size_t padding) {
    Bytes out = tag.header;
    addSyncsafe(out, static_cast<std::uint32_t>(tag.body.size() + padding));
    out.insert(out.end(), tag.body.begin(), tag.body.end());
    out.resize(out.size() + padding, 0);
    if (tag.footer) {
        Bytes footer(out.begin(), out.begin() + id3Header);
        std::memcpy(footer.data(), "3DI", 3);
        out.insert(out.end(), footer.begin(), footer.end());
    }
    return out;
}

// ---- the check's own walk of the written tag ---------------------------------

// Read as mutagen and eyeD3 read it, apart from the writer above: what an
// end or a title the library does not report has become in the file.
struct TaggedChapter {
    std::string id;
    std::uint32_t start = 0, end = 0;
    std::optional<std::string> title;  // the TIT2's first string as UTF-8, none without one
};

std::uint32_t syncsafeAt(const std::uint8_t* p) {
    return std::uint32_t(p[0] & 0x7F) << 21 | std::uint32_t(p[1] & 0x7F) << 14 | std::uint32_t(p[2] & 0x7F) << 7 | (p[3] & 0x7F);
}

// A text frame's first string as UTF-8, in any of ID3v2's four encodings;
// nothing when it is not text.
std::optional<std::string> textOf(const std::uint8_t* p, std::size_t size) {
    if (size == 0) return std::nullopt;
    const std::uint8_t encoding = p[0];
    std::string out;
    if (encoding == 0 || encoding == 3) {
        for (std::size_t i = 1; i < size && p[i] != 0; ++i) {
            if (encoding == 3) out += static_cast<char>(p[i]);
            else chapters::appendUtf8(out, p[i]);
        }
        return out;
    }
    if (encoding != 1 && encoding != 2) return std::nullopt;
    std::size_t i = 1;
    bool little = false;
    if (encoding == 1) {
        if (size < 3 || !((p[1] == 0xFF && p[2] == 0xFE) || (p[1] == 0xFE && p[2] == 0xFF))) return std::nullopt;
        little = p[1] == 0xFF;
        i = 3;
    }
    auto unit = [&](std::size_t at) { return little ? std::uint32_t(p[at]) | std::uint32_t(p[at + 1]) << 8
                                                    : std::uint32_t(p[at]) << 8 | p[at + 1]; };
    for (; i + 1 < size; i += 2) {
        std::uint32_t code = unit(i);
        if (code == 0) break;
        if (code >= 0xD800 && code < 0xDC00 && i + 3 < size) {
            const std::uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (code >= 0xD800 && code < 0xE000) {
            return std::nullopt;
        }
        chapters::appendUtf8(out, code);
    }
    return out;
}

// The frames of [begin, end) in a `version` tag: (id, content) until padding.
// False when one runs past the end.
using FrameVisit = std::function<bool(const std::uint8_t* id, const std::uint8_t* content, std::uint32_t size)>;
bool eachFrame(const std::uint8_t* begin, const std::uint8_t* end, unsigned version, const FrameVisit& visit) {
    for (const std::uint8_t* at = begin; end - at >= 10 && at[0] != 0;) {
        const std::uint32_t size = version == 4 ? syncsafeAt(at + 4) : be32(at + 4);
        if (size > static_cast<std::size_t>(end - at) - 10) return false;
        if (!visit(at, at + 10, size)) return false;
        at += 10 + size;
    }
    return true;
}

// The written tag's CHAP frames in the order its top-level CTOC names them,
// or why they cannot be read as the writer means them.
std::optional<std::vector<TaggedChapter>> taggedChapters(const FileReader& file, std::string& why) {
    std::uint8_t header[id3Header];
    if (!file.read(0, header, id3Header) || std::memcmp(header, "ID3", 3) != 0 || (header[3] != 3 && header[3] != 4)) {
        why = "no ID3v2.3 or v2.4 tag";
        return std::nullopt;
    }
    const unsigned version = header[3];
    const auto tag = file.bytes(id3Header, syncsafeAt(header + 6));
    if (!tag || (header[5] & id3Unsynchronised)) {
        why = "a tag the check cannot read";
        return std::nullopt;
    }
    const std::uint8_t* begin = tag->data();
    const std::uint8_t* end = begin + tag->size();
    if (header[5] & id3Extended) {
        if (tag->size() < 4) return std::nullopt;
        const std::uint32_t length = version == 4 ? syncsafeAt(begin) : be32(begin) + 4;
        if (length > tag->size()) return std::nullopt;
        begin += length;
    }
    std::map<std::string, TaggedChapter> chapters;
    std::optional<std::vector<std::string>> order;
    const bool read = eachFrame(begin, end, version, [&](const std::uint8_t* frame, const std::uint8_t* content, std::uint32_t size) {
        const bool chap = std::memcmp(frame, "CHAP", 4) == 0, ctoc = std::memcmp(frame, "CTOC", 4) == 0;
        if (!chap && !ctoc) return true;
        if (frame[8] != 0 || frame[9] != 0) return false;  // ours carry no flags
        const auto* idEnd = static_cast<const std::uint8_t*>(std::memchr(content, 0, size));
        if (idEnd == nullptr) return false;
        const std::string id(content, idEnd);
        const std::uint8_t* rest = idEnd + 1;
        const std::uint8_t* frameEnd = content + size;
        if (ctoc) {
            if (frameEnd - rest < 2 || !(rest[0] & 0x02)) return true;  // not the top level
            if (order) return false;
            order.emplace();
            const std::uint8_t* at = rest + 2;
            for (unsigned k = 0; k < rest[1]; ++k) {
                const auto* next = static_cast<const std::uint8_t*>(std::memchr(at, 0, static_cast<std::size_t>(frameEnd - at)));
                if (next == nullptr) return false;
                order->emplace_back(at, next);
                at = next + 1;
            }
            return true;
        }
        if (frameEnd - rest < 16 || chapters.count(id)) return false;
        TaggedChapter& found = chapters[id];
        found.id = id;
        found.start = be32(rest);
        found.end = be32(rest + 4);
        return eachFrame(rest + 16, frameEnd, version, [&](const std::uint8_t* sub, const std::uint8_t* text, std::uint32_t length) {
            // libavformat reads this size as a plain number: it must end inside the CHAP too.
            if (version == 4 && be32(sub + 4) > static_cast<std::size_t>(frameEnd - text)) return false;
            if (std::memcmp(sub, "TIT2", 4) != 0) return true;
            if (found.title) return false;
            found.title = textOf(text, length);
            return found.title.has_value();
        });
    });
    if (!read || !order) {
        why = read ? "no top-level CTOC" : "a CHAP or CTOC frame the check cannot read";
        return std::nullopt;
    }
    std::vector<TaggedChapter> out;
    for (const std::string& id : *order) {
        const auto found = chapters.find(id);
        if (found == chapters.end()) {
            why = "the CTOC names a CHAP the tag does not hold";
            return std::nullopt;
        }
        out.push_back(found->second);
    }
    if (out.size() != chapters.size()) {
        why = "a CHAP the CTOC does not name";
        return std::nullopt;
    }
    return out;
}

// MP3's: the tag holds each chapter's start, end and title (none for an
// untitled one) in order, and the library reads them; an untitled chapter
// may read as the name libavformat gives it, its element ID.
ChapterCheck id3Check(const std::vector<NewChapter>& chapters, std::int64_t duration) {
    return [&chapters, duration](const std::string& path, int fd, std::uint64_t size) -> std::string {
        std::string why;
        const auto tagged = taggedChapters(FileReader(fd, size), why);
        if (!tagged) return "the tag's chapters cannot be read: " + why;
        if (tagged->size() != chapters.size())
            return "the tag holds " + std::to_string(tagged->size()) + " chapters, not " + std::to_string(chapters.size());
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < chapters.size(); ++i) {
            const TaggedChapter& chapter = (*tagged)[i];
            const std::string& title = chapters[i].title;
            const std::string number = "chapter " + std::to_string(i);
            if (chapter.start != nearestMillisecond(chapters[i].start)) return "the tag holds " + number + " with another start";
            if (chapter.end != endOf(chapters, i, duration)) return "the tag holds " + number + " with another end";
            if (title.empty() ? chapter.title.has_value() : chapter.title != title)
                return "the tag holds " + number + " with another title";
            ids.push_back(chapter.id);
        }
        return chaptersProblem(path, chapters, nearestMillisecond, 1000000, Untitled::AsEmpty, ids);
    };
}

// A frame header of `version`: its ID, its size, no flags.
Bytes frameHeader(const char* id, std::uint32_t size, unsigned version) {
    Bytes out;
    putFrame(out, id, {}, version);
    Bytes sized;
    if (version == 4) addSyncsafe(sized, size);
    else addBe32(sized, size);
    std::copy(sized.begin(), sized.end(), out.begin() + 4);
    return out;
}

// The order of a set where the file lies, the tag keeping its size. Readers
// take a frame whose ID is zero for the padding and stop there, so a "stop"
// (a zero ID, a size of one) hides what follows it.
// Without chapter frames, the new ones go where the padding starts: the first
// header's size (a stop), then the rest, then its ID.
// With them: a stop where the padding starts; behind it, the frames kept
// after the first chapter frame, byte for byte, then the new CHAP frames;
// then, in one sector, the first chapter frame becomes the new CTOC (or,
// when its entries do not fit there, an empty one that is not top level, the
// new one following the CHAP frames), sized to reach that copy, so that
// readers skip the old frames inside it (libavformat skips a CTOC whole, the
// others stop at the zeros after its entries); last, those are zeroed. When
// the first chapter frame is such a CTOC already, the copy goes inside it
// where it fits, behind a stop of its own, and the frames after it are zeroed.
std::optional<inplace::EditPlan> id3Order(const FileReader& file, const std::vector<NewChapter>& chapters,
                                          std::int64_t duration, std::string& why) {
    const auto walk = inplace::id3Frames(file, why);
    if (!walk) return std::nullopt;
    const unsigned version = walk->version;
    if (walk->flags & (id3Unsynchronised | id3Extended | id3Footer)) {
        why = "an ID3v2 tag whose header flags leave no order";
        return std::nullopt;
    }
    const std::uint64_t tagEnd = walk->paddingEnd, framesEnd = walk->framesEnd;
    const auto old = file.bytes(0, tagEnd);
    const auto parts = chapterParts(chapters, duration, version);
    if (!old || !parts) {
        why = old ? "chapters too long for an ID3v2 tag" : "cannot read the ID3v2 tag";
        return std::nullopt;
    }
    const Bytes& tag = *old;
    std::optional<std::uint64_t> firstChapter;
    std::uint64_t firstChapterSize = 0;
    Bytes kept;  // the frames after the first chapter frame that stay
    for (const inplace::Id3Frames::Frame& frame : walk->frames) {
        if (frame.chapter && !firstChapter) {
            firstChapter = frame.offset;
            firstChapterSize = frame.size;
        } else if (!frame.chapter && firstChapter) kept.insert(kept.end(), tag.begin() + static_cast<std::ptrdiff_t>(frame.offset),
                                                             tag.begin() + static_cast<std::ptrdiff_t>(frame.offset + frame.size));
    }
    const auto put = [](Bytes& into, std::uint64_t where, const Bytes& bytes) {
        std::copy(bytes.begin(), bytes.end(), into.begin() + static_cast<std::ptrdiff_t>(where));
    };
    const auto within = [](std::uint64_t x, std::uint64_t from, std::uint64_t to) { return x >= from && x < to; };
    if (!firstChapter) {
        Bytes frames = parts->chaps;
        putFrame(frames, "CTOC", parts->toc, version);
        const std::uint64_t end = framesEnd + frames.size();
        if (end > tagEnd) {
            why = "not enough padding in the ID3v2 tag";
            return std::nullopt;
        }
        Bytes wanted = tag;
        put(wanted, framesEnd, frames);
        std::fill(wanted.begin() + static_cast<std::ptrdiff_t>(end), wanted.end(), 0);
        auto writes = changedBytes(0, tag, wanted, [framesEnd, within](std::uint64_t x) -> unsigned {
            return within(x, framesEnd + 4, framesEnd + 8) ? 0 : within(x, framesEnd, framesEnd + 4) ? 2 : 1;
        });
        if (!phaseLandsWhole(writes, 0) || !phaseLandsWhole(writes, 2)) {
            why = "the frame that would switch to the new chapters lies across a disk sector";
            return std::nullopt;
        }
        return writesPlan(std::move(writes));
    }
    const std::uint64_t ctoc = *firstChapter;
    const Bytes stopBytes = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    const auto at = [&](std::uint64_t offset) { return tag.begin() + static_cast<std::ptrdiff_t>(offset); };
    const auto isStop = [&](std::uint64_t offset) { return std::equal(stopBytes.begin(), stopBytes.end(), at(offset)); };
    const auto zerosFrom = [&](std::uint64_t from, std::uint64_t to) {
        // A stop an earlier set left reads as padding too.
        if (from + id3Header <= to && isStop(from)) from += id3Header;
        return std::all_of(at(from), at(std::max(from, to)), [](std::uint8_t b) { return b == 0; });
    };
    // When the first chapter frame is a CTOC whose contents are zeros after its
    // entries (an earlier set's), the copy can go inside it, where no reader looks.
    std::optional<std::uint64_t> oldFixedEnd;
    const std::uint64_t oldEnd = ctoc + firstChapterSize;
    if (std::memcmp(&tag[ctoc], "CTOC", 4) == 0) {
        std::uint64_t end = ctoc + id3Header;
        while (end < oldEnd && tag[end] != 0) ++end;
        end += 3;  // the NUL, the flags, the entry count
        const unsigned entries = end <= oldEnd ? tag[end - 1] : 0;
        for (unsigned k = 0; end < oldEnd && k < entries; ++k) {
            while (end < oldEnd && tag[end] != 0) ++end;
            ++end;
        }
        // An earlier set's stop may end it, where the padding started then.
        const bool stopped = end + 2 * id3Header <= oldEnd && isStop(oldEnd - id3Header);
        if (end + id3Header <= oldEnd && zerosFrom(end, oldEnd - (stopped ? id3Header : 0))) oldFixedEnd = end + id3Header;
    }
    // The CTOC that switches: the new one where its entries fit in the
    // sector; else an empty one, not top level, with the new one after the
    // CHAP frames.
    const Bytes emptyToc = {'t', 'o', 'c', '1', 0, 0x00, 0};
    Bytes tocFrame;
    putFrame(tocFrame, "CTOC", parts->toc, version);
    const std::pair<const Bytes*, const Bytes*> forms[] = {{&parts->toc, nullptr}, {&emptyToc, &tocFrame}};
    why = "not enough padding in the ID3v2 tag";
    for (const auto& [switchToc, trailer] : forms) {
        // The CTOC's entries and a zero header after them, written at the switch.
        const std::uint64_t fixedEnd = ctoc + 2 * id3Header + switchToc->size();
        const std::uint64_t copySize = kept.size() + parts->chaps.size() + (trailer ? trailer->size() : 0);
        for (const bool inside : {true, false}) {
            // Inside the old CTOC, a stop after the copy; else one where the
            // padding starts, where readers walking it ten bytes at a time come.
            std::uint64_t copyAt = 0, stop = 0;
            if (inside) {
                if (!oldFixedEnd) continue;
                copyAt = std::max(*oldFixedEnd, fixedEnd);
                stop = copyAt + copySize;
                if (stop + id3Header > oldEnd) continue;
            } else {
                stop = framesEnd;
                while (stop < fixedEnd) stop += id3Header;
                copyAt = stop + id3Header;
                if (copyAt + copySize > tagEnd) continue;
                if (!zerosFrom(framesEnd, stop)) {
                    why = "an ID3v2 padding that is not zeros";
                    continue;
                }
            }
            Bytes wanted = tag;
            std::fill(wanted.begin() + static_cast<std::ptrdiff_t>(ctoc), wanted.end(), 0);
            put(wanted, ctoc, frameHeader("CTOC", static_cast<std::uint32_t>(copyAt - ctoc - id3Header), version));
            put(wanted, ctoc + id3Header, *switchToc);
            put(wanted, stop, stopBytes);
            put(wanted, copyAt, kept);
            put(wanted, copyAt + kept.size(), parts->chaps);
            if (trailer) put(wanted, copyAt + kept.size() + parts->chaps.size(), *trailer);
            // Phases: the stop (where the padding starts), the copy, the switch, the zeros.
            const unsigned first = inside ? 0 : 1;
            const std::uint64_t copyEnd = inside ? stop + id3Header : tagEnd;
            auto writes = changedBytes(0, tag, wanted, [=](std::uint64_t x) -> unsigned {
                return !inside && within(x, stop, copyAt) ? 0
                       : within(x, copyAt, copyEnd)      ? first
                       : within(x, ctoc, fixedEnd)       ? first + 1
                                                         : first + 2;
            });
            if (phaseLandsWhole(writes, first + 1) && (inside || phaseLandsWhole(writes, 0)))
                return writesPlan(std::move(writes));
            why = "the frames that would switch to the new chapters lie across a disk sector";
        }
    }
    return std::nullopt;
}

}  // namespace

EditResult setMp3InPlace(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration,
                        const EditHooks& hooks) {
    const Opened opened(path, O_RDWR);
    if (!opened.problem.empty()) return result(EditResult::Untouched, opened.problem);
    const FileReader file(opened.fd.get(), opened.size);
    std::string reason;
    const auto tag = newTag(file, chapters, duration, reason);
    if (!tag) return result(EditResult::Untouched, reason);
    if (tag->replaces == 0) return result(EditResult::NoRoom, "no ID3v2 tag to hold them");
    if (!tag->paddable) return result(EditResult::NoRoom, "an ID3v2 tag that allows no padding");
    auto plan = id3Order(file, chapters, duration, reason);
    if (!plan) return result(EditResult::NoRoom, reason);
    return editChecked(path, opened.fd.get(), opened.size, std::move(*plan), id3Check(chapters, duration), hooks,
                       "set in place in the ID3v2 tag's padding: " + summaryOf(chapters));
}

EditResult writeMp3Copy(const std::string& in, const std::string& out, const std::vector<NewChapter>& chapters,
                       std::int64_t duration) {
    const Opened source(in, O_RDONLY);
    if (!source.problem.empty()) return result(EditResult::Untouched, source.problem);
    const FileReader file(source.fd.get(), source.size);
    std::string reason;
    const auto tag = newTag(file, chapters, duration, reason);
    if (!tag) return result(EditResult::Untouched, reason);
    const inplace::Descriptor copy(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (copy.get() < 0) return result(EditResult::Untouched, "cannot create the copy");
    return copyChecked(source.fd.get(), in, source.size, renderTag(*tag, tag->paddable ? copyPadding : 0), tag->replaces,
                       copy.get(), out, id3Check(chapters, duration), "copied with a new ID3v2 tag: " + summaryOf(chapters));
}

}  // namespace chapters_set
