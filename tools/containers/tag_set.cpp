// SPDX-License-Identifier: MIT
#include "containers/tag_set.h"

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
#include "containers/flac.h"
#include "containers/id3.h"
#include "containers/ogg.h"
#include "containers/times.h"
#include "edit/check.h"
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
// Room left in a rewritten tag or metadata, so that the next edit is one in place.
constexpr std::size_t copyPadding = 4096;
constexpr std::uint8_t flacPadding = 1, flacComment = 4, flacCueSheet = 5;
constexpr std::uint32_t largestFlacBlock = (1u << 24) - 1;
// The chapter frames of one tag, whose size field holds 28 bits, beside the kept frames.
constexpr std::size_t largestFrames = std::size_t(1) << 27;


std::string summaryOf(const std::vector<NewChapter>& chapters) {
    return std::to_string(chapters.size()) + (chapters.size() == 1 ? " chapter" : " chapters");
}

// ---- the check -------------------------------------------------------------

// Keys libavformat reads from the tag that are the chapters' own, or that a
// set removes with them (CHAPTERnnnURL).
std::map<std::string, std::string> withoutChapterKeys(const std::map<std::string, std::string>& tags) {
    std::map<std::string, std::string> kept;
    for (const auto& [key, value] : tags)
        if (!inplace::isChapterKey(key)) kept.emplace(key, value);
    return kept;
}

// What the edit changed in the audio or the file's other tags, or empty.
std::string audioProblem(const std::optional<inplace::FilePrint>& before, const std::optional<inplace::FilePrint>& after) {
    if (std::string changed = streamsChanged(before, after); !changed.empty()) return changed;
    if (withoutChapterKeys(after->tags) != withoutChapterKeys(before->tags)) return "the file's tags changed";
    return {};
}

// What is wrong with the chapters of a written file (`fd` of `size` bytes,
// which the library opens as `path`), or empty.
using ChapterCheck = std::function<std::string(const std::string& path, int fd, std::uint64_t size)>;

// FLAC's and Ogg's: the library reads them to the millisecond, an untitled
// chapter as one without a title (libavformat drops an empty comment).
ChapterCheck commentCheck(const std::vector<NewChapter>& chapters) {
    return [&chapters](const std::string& path, int, std::uint64_t) {
        return chaptersProblem(path, chapters, nearestMillisecond, 1000000, Untitled::AsEmpty);
    };
}

// Applies `writes` to the file at `path`, checked: `check` finds the
// chapters right, libavformat the audio and the other tags as they were.
EditResult editChecked(const std::string& path, int fd, std::uint64_t size, inplace::EditPlan plan,
                       const ChapterCheck& check, const EditHooks& hooks, const std::string& done) {
    const auto checked = [&](const inplace::EditPlan& applied, const std::vector<inplace::ByteWrite>& original,
                             std::uint64_t newSize) {
        std::string problem;
        const EditPrints prints =
            printsAround(fd, path, size, newSize, applied.writes, original, [&] { problem = check(path, fd, newSize); });
        return problem.empty() ? audioProblem(prints.before, prints.after) : problem;
    };
    return applyChecked({fd, size}, std::move(plan), checked, done, hooks);
}

inplace::EditPlan writesPlan(std::vector<inplace::ByteWrite> writes) {
    inplace::EditPlan plan;
    plan.writes = std::move(writes);
    return plan;
}

// Writes the rest of a copy from `at` on, which moves on; false when it cannot.
using CopyRest = std::function<bool(std::uint64_t& at)>;

// Writes `head` then [from, size) of `source` (or what `rest` writes) into
// the empty `copy`, then checks it as an edit is, the audio's positions
// aside (they moved).
EditResult copyChecked(int source, const std::string& in, std::uint64_t size, const Bytes& head, std::uint64_t from,
                      int copy, const std::string& out, const ChapterCheck& check, const std::string& done,
                      const CopyRest& rest = {}) {
    std::uint64_t at = 0;
    if (!writeAt(copy, head, at) || !(rest ? rest(at) : copyRange(source, copy, from, size - from, at)))
        return result(EditResult::Untouched, "the copy could not be written");
    const inplace::EditPlan plan;
    std::string problem;
    std::optional<inplace::FilePrint> before, after;
    allAtOnce({[&] { before = inplace::fingerprint(source, size, in, plan, nullptr, false); },
               [&] { after = inplace::fingerprint(copy, at, out, plan, nullptr, false); },
               [&] { problem = check(out, copy, at); }});
    if (problem.empty()) problem = audioProblem(before, after);
    if (!problem.empty()) return result(EditResult::Restored, "the copy failed its check: " + problem);
    return result(EditResult::Edited, done);
}

// A regular file opened with `flags`, or the problem.
struct Opened {
    inplace::Descriptor fd;
    std::uint64_t size = 0;
    std::string problem;
    Opened(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC)) {
        struct stat status;
        if (fd.get() < 0) problem = "cannot open it";
        else if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) problem = "not a regular file";
        else size = static_cast<std::uint64_t>(status.st_size);
    }
};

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
std::optional<Bytes> chapterFrames(const std::vector<NewChapter>& chapters, std::int64_t duration, unsigned version) {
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
    putFrame(frames, "CTOC", toc, version);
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

// ---- Vorbis comments -------------------------------------------------------

void putComment(Bytes& out, const std::string& comment) {
    addLe32(out, static_cast<std::uint32_t>(comment.size()));
    out.insert(out.end(), comment.begin(), comment.end());
}

std::string clock(std::int64_t nanoseconds) {
    const std::int64_t ms = nearestMillisecond(nanoseconds);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return text;
}

// The comment list `list` (a whole one, vendor first) with its chapter
// comments replaced by the new ones, after the others; nothing when it cannot be read.
std::optional<Bytes> commentsWith(const std::uint8_t* list, std::size_t size, const std::vector<NewChapter>& chapters,
                                  std::size_t* used = nullptr) {
    auto kept = inplace::withoutChapterComments(list, size);
    if (!kept) return std::nullopt;
    if (used) *used = kept->used;
    Bytes out = std::move(kept->kept);
    const std::size_t countAt = 4 + std::size_t(le32(out.data()));
    inplace::putLe32(&out[countAt], le32(&out[countAt]) + static_cast<std::uint32_t>(2 * chapters.size()));
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "CHAPTER%03zu", i);
        putComment(out, std::string(key) + "=" + clock(chapters[i].start));
        putComment(out, std::string(key) + "NAME=" + chapters[i].title);
    }
    return out;
}

// A fresh list for a file with none: a vendor of our own and the chapters.
Bytes freshComments(const std::vector<NewChapter>& chapters) {
    Bytes empty;
    putComment(empty, "libchapters");
    addLe32(empty, 0);
    return *commentsWith(empty.data(), empty.size(), chapters);
}

// ---- FLAC --------------------------------------------------------------------

struct FlacLayout {
    std::vector<inplace::FlacBlock> blocks;
    std::optional<std::size_t> comment;  // the one VORBIS_COMMENT block
    Bytes comments;                      // the new list
};

std::optional<FlacLayout> flacLayout(const FileReader& file, const std::vector<NewChapter>& chapters, std::string& reason) {
    FlacLayout layout;
    auto blocks = inplace::flacBlocks(file, reason);
    if (!blocks) return std::nullopt;
    layout.blocks = std::move(*blocks);
    for (std::size_t i = 0; i < layout.blocks.size(); ++i) {
        if (layout.blocks[i].type != flacComment) continue;
        if (layout.comment) {
            reason = "two comment blocks";
            return std::nullopt;
        }
        layout.comment = i;
    }
    if (layout.comment) {
        const inplace::FlacBlock& block = layout.blocks[*layout.comment];
        const auto content = file.bytes(block.offset + 4, block.length);
        std::size_t used = 0;
        auto list = content ? commentsWith(content->data(), content->size(), chapters, &used) : std::nullopt;
        if (!list || used != content->size()) {
            reason = "a comment block the walk cannot read";
            return std::nullopt;
        }
        layout.comments = std::move(*list);
    } else {
        layout.comments = freshComments(chapters);
    }
    if (layout.comments.size() > largestFlacBlock) {
        reason = "comments too large for a FLAC block";
        return std::nullopt;
    }
    return layout;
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
    if (tag->body.size() > tag->oldBody) return result(EditResult::NoRoom, "not enough padding in the ID3v2 tag");
    Bytes body = tag->body;
    body.resize(static_cast<std::size_t>(tag->oldBody), 0);
    return editChecked(path, opened.fd.get(), opened.size, writesPlan({{id3Header, std::move(body)}}), id3Check(chapters, duration), hooks,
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

EditResult setFlacInPlace(const std::string& path, const std::vector<NewChapter>& chapters, const EditHooks& hooks) {
    const Opened opened(path, O_RDWR);
    if (!opened.problem.empty()) return result(EditResult::Untouched, opened.problem);
    const FileReader file(opened.fd.get(), opened.size);
    std::string reason;
    const auto layout = flacLayout(file, chapters, reason);
    if (!layout) return result(EditResult::Untouched, reason);
    const auto& blocks = layout->blocks;
    // The room: the comment block and the PADDING after it, else a PADDING alone.
    std::optional<std::size_t> first = layout->comment;
    if (!first) {
        for (std::size_t i = 0; i < blocks.size() && !first; ++i)
            if (blocks[i].type == flacPadding) first = i;
    }
    if (!first) return result(EditResult::NoRoom, "no comment block or padding to hold them");
    // A cue sheet after it is room too: it goes with the old chapters.
    std::size_t lastRoom = *first;
    while (layout->comment && lastRoom + 1 < blocks.size() &&
           (blocks[lastRoom + 1].type == flacPadding || blocks[lastRoom + 1].type == flacCueSheet))
        ++lastRoom;
    const std::uint64_t room = blocks[lastRoom].end() - blocks[*first].offset;
    const std::uint64_t needed = 4 + layout->comments.size();
    // What is left over is a PADDING block, which takes at least its header.
    if (needed != room && needed + 4 > room) return result(EditResult::NoRoom, "not enough padding after the comment block");
    if (room - needed > largestFlacBlock) return result(EditResult::NoRoom, "padding too large for one block");
    const bool last = blocks[lastRoom].last;
    Bytes bytes;
    inplace::putFlacHeader(bytes, flacComment, last && needed == room, static_cast<std::uint32_t>(layout->comments.size()));
    bytes.insert(bytes.end(), layout->comments.begin(), layout->comments.end());
    if (needed != room) inplace::putFlacHeader(bytes, flacPadding, last, static_cast<std::uint32_t>(room - needed - 4));
    bytes.resize(static_cast<std::size_t>(room), 0);
    std::vector<inplace::ByteWrite> writes{{blocks[*first].offset, std::move(bytes)}};
    // A cue sheet is read as chapters too: it becomes padding of its size.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const inplace::FlacBlock& block = blocks[i];
        if (block.type != flacCueSheet || (i >= *first && i <= lastRoom)) continue;
        Bytes padding;
        inplace::putFlacHeader(padding, flacPadding, block.last, block.length);
        padding.resize(4 + block.length, 0);
        writes.push_back({block.offset, std::move(padding)});
    }
    return editChecked(path, opened.fd.get(), opened.size, writesPlan(std::move(writes)), commentCheck(chapters), hooks,
                       "set in place in the comment block: " + summaryOf(chapters));
}

EditResult writeFlacCopy(const std::string& in, const std::vector<NewChapter>& chapters, const std::string& out) {
    const Opened source(in, O_RDONLY);
    if (!source.problem.empty()) return result(EditResult::Untouched, source.problem);
    const FileReader file(source.fd.get(), source.size);
    std::string reason;
    const auto layout = flacLayout(file, chapters, reason);
    if (!layout) return result(EditResult::Untouched, reason);
    // The blocks in order, the new comment block in the old one's place (or
    // after STREAMINFO), no cue sheet, and one PADDING last.
    Bytes head = {'f', 'L', 'a', 'C'};
    auto putComments = [&] {
        inplace::putFlacHeader(head, flacComment, false, static_cast<std::uint32_t>(layout->comments.size()));
        head.insert(head.end(), layout->comments.begin(), layout->comments.end());
    };
    for (std::size_t i = 0; i < layout->blocks.size(); ++i) {
        const inplace::FlacBlock& block = layout->blocks[i];
        if (i == layout->comment) {
            putComments();
            continue;
        }
        if (block.type == flacPadding || block.type == flacCueSheet) continue;
        const auto bytes = file.bytes(block.offset, 4 + std::uint64_t(block.length));
        if (!bytes) return result(EditResult::Untouched, "cannot read a metadata block");
        head.insert(head.end(), bytes->begin(), bytes->end());
        head[head.size() - bytes->size()] &= 0x7F;  // not the last any more
        if (i == 0 && !layout->comment) putComments();
    }
    inplace::putFlacHeader(head, flacPadding, true, copyPadding);
    head.resize(head.size() + copyPadding, 0);
    const inplace::Descriptor copy(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (copy.get() < 0) return result(EditResult::Untouched, "cannot create the copy");
    return copyChecked(source.fd.get(), in, source.size, head, layout->blocks.back().end(), copy.get(), out, commentCheck(chapters),
                       "copied with new metadata blocks: " + summaryOf(chapters));
}

EditResult writeOggCopy(const std::string& in, const std::vector<NewChapter>& chapters, const std::string& out) {
    const Opened source(in, O_RDONLY);
    if (!source.problem.empty()) return result(EditResult::Untouched, source.problem);
    const FileReader file(source.fd.get(), source.size);
    std::string reason;
    const auto rewrite = inplace::rewriteOggHeaders(
        file, [&](const std::uint8_t* list, std::size_t size) { return commentsWith(list, size, chapters); }, copyPadding,
        reason);
    if (!rewrite) return result(EditResult::Untouched, reason);
    const inplace::Descriptor copy(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (copy.get() < 0) return result(EditResult::Untouched, "cannot create the copy");
    CopyRest rest;
    std::string damage;
    if (rewrite->sequenceShift != 0) {
        // Page by page, in batches written at once.
        rest = [&](std::uint64_t& at) {
            Bytes batch, page;
            for (std::uint64_t offset = rewrite->audioStart; offset < source.size;) {
                if (!inplace::renumberedOggPage(file, offset, *rewrite, page)) {
                    damage = "a damaged Ogg page, or another logical stream, at byte " + std::to_string(offset);
                    return false;
                }
                offset += page.size();
                batch.insert(batch.end(), page.begin(), page.end());
                if (batch.size() >= (std::size_t(1) << 20) || offset >= source.size) {
                    if (!writeAt(copy.get(), batch, at)) return false;
                    batch.clear();
                }
            }
            return true;
        };
    }
    EditResult copied = copyChecked(source.fd.get(), in, source.size, rewrite->head, rewrite->audioStart, copy.get(), out,
                                   commentCheck(chapters), "copied with new header pages: " + summaryOf(chapters), rest);
    if (!damage.empty()) copied.detail = damage;
    return copied;
}

EditResult setOggInPlace(const std::string& path, const std::vector<NewChapter>& chapters, const EditHooks& hooks) {
    const Opened opened(path, O_RDWR);
    if (!opened.problem.empty()) return result(EditResult::Untouched, opened.problem);
    const FileReader file(opened.fd.get(), opened.size);
    bool noRoom = false;
    const inplace::PlanResult plan = inplace::planOggComments(
        file,
        [&](const std::uint8_t* list, std::size_t size) { return commentsWith(list, size, chapters); },
        noRoom);
    if (!plan.plan) return result(noRoom ? EditResult::NoRoom : EditResult::Untouched, plan.reason);
    return editChecked(path, opened.fd.get(), opened.size, *plan.plan, commentCheck(chapters), hooks,
                       "set in place in the comment header: " + summaryOf(chapters));
}

}  // namespace chapters_set
