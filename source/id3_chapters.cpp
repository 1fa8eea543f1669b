// SPDX-License-Identifier: MIT
#include "id3_chapters.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utf8.h"

namespace chapters {

namespace {

using Bytes = std::vector<std::uint8_t>;

// A run of bytes inside a buffer that outlives it.
struct Span {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    Span from(std::size_t offset) const {
        return offset < size ? Span{data + offset, size - offset} : Span{};
    }
};

Span spanOf(const Bytes& bytes) { return Span{bytes.data(), bytes.size()}; }

constexpr std::size_t headerSize = 10;
// The library's count is 16 bits wide; a tag with more chapters than it can
// report is left to FFmpeg rather than held twice in memory.
constexpr std::size_t chapterLimit = 65535;
// CTOC entries may name further CTOCs; a loop among them ends here.
constexpr int tocDepthLimit = 16;

std::uint32_t plain32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Seven bits a byte, so that no size holds the byte pattern of a frame sync.
std::uint32_t syncsafe32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0] & 0x7F) << 21 |
           static_cast<std::uint32_t>(bytes[1] & 0x7F) << 14 |
           static_cast<std::uint32_t>(bytes[2] & 0x7F) << 7 | (bytes[3] & 0x7F);
}

// An ID3v2 header as FFmpeg recognises one.
bool isTagHeader(const std::uint8_t* header) {
    return header[0] == 'I' && header[1] == 'D' && header[2] == '3' && header[3] != 0xFF &&
           header[4] != 0xFF && ((header[6] | header[7] | header[8] | header[9]) & 0x80) == 0;
}

// The writer put a 0x00 after every 0xFF; this takes them out again.
Bytes resynchronised(Span in) {
    Bytes out;
    out.reserve(in.size);
    for (std::size_t i = 0; i < in.size; ++i) {
        out.push_back(in.data[i]);
        if (in.data[i] == 0xFF && i + 1 < in.size && in.data[i + 1] == 0x00) ++i;
    }
    return out;
}

enum class Sizes { plain, syncsafe };

std::uint32_t frameSize(const std::uint8_t* header, Sizes sizes) {
    return sizes == Sizes::plain ? plain32(header + 4) : syncsafe32(header + 4);
}

bool isFrameId(const std::uint8_t* id) {
    return std::all_of(id, id + 4, [](std::uint8_t c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

struct Fit {
    unsigned frames = 0;  // with a proper frame ID
    bool clean = false;   // every frame within the run, and nothing but padding after them
};

Fit fitOf(Span run, Sizes sizes) {
    Fit fit;
    std::size_t at = 0;
    while (run.size - at >= headerSize && run.data[at] != 0) {
        const std::uint32_t size = frameSize(run.data + at, sizes);
        if (size > run.size - at - headerSize) return fit;
        if (isFrameId(run.data + at)) ++fit.frames;
        at += headerSize + size;
    }
    fit.clean =
        std::all_of(run.data + at, run.data + run.size, [](std::uint8_t c) { return c == 0; });
    return fit;
}

// v2.4 sizes are syncsafe, but some writers put v2.3's plain sizes in v2.4
// tags: those are taken where the frames read properly only with them.
Sizes v24Sizes(Span run) {
    const Fit syncsafe = fitOf(run, Sizes::syncsafe);
    const Fit plain = fitOf(run, Sizes::plain);
    const bool plainReadsBetter =
        plain.clean && (!syncsafe.clean || plain.frames > syncsafe.frames);
    return plainReadsBetter ? Sizes::plain : Sizes::syncsafe;
}

struct Frame {
    const std::uint8_t* id;
    unsigned flags;  // the second flag byte: how the content is stored
    Span data;
};

// Calls `visit` for each frame of `run` until padding, or a frame that runs
// past the end, ends it.
template <typename Visit>
void forEachFrame(Span run, Sizes sizes, Visit&& visit) {
    std::size_t at = 0;
    while (run.size - at >= headerSize && run.data[at] != 0) {
        const std::uint8_t* header = run.data + at;
        const std::uint32_t size = frameSize(header, sizes);
        if (size > run.size - at - headerSize) return;
        if (!visit(Frame{header, header[9], Span{header + headerSize, size}})) return;
        at += headerSize + size;
    }
}

enum class Unsync { byFrameFlag, always, never };

// A frame's content without the additions to its header, resynchronised;
// none for a compressed or encrypted frame, which no chapter list needs.
std::optional<Bytes> contentOf(const Frame& frame, int version, Unsync unsync) {
    std::size_t skip = 0;
    bool resync = false;
    if (version == 4) {
        if (frame.flags & 0x0C) return std::nullopt;
        skip = (frame.flags & 0x40 ? 1 : 0) + (frame.flags & 0x01 ? 4 : 0);  // group, length
        resync = unsync == Unsync::always ||
                 (unsync == Unsync::byFrameFlag && (frame.flags & 0x02));
    } else {
        if (frame.flags & 0xC0) return std::nullopt;
        skip = frame.flags & 0x20 ? 1 : 0;  // group
    }
    if (skip > frame.data.size) return std::nullopt;
    const Span content = frame.data.from(skip);
    if (resync) return resynchronised(content);
    return Bytes(content.data, content.data + content.size);
}

// Bytes up to the first NUL (or the end), each one a Latin-1 character.
std::string latin1(Span text) {
    std::string out;
    for (std::size_t i = 0; i < text.size && text.data[i] != 0; ++i) chapters::appendUtf8(out, text.data[i]);
    return out;
}

std::string utf16(Span text, bool bigEndian) {
    std::string out;
    std::size_t at = 0;
    const auto unit = [&]() -> std::uint32_t {
        const std::uint8_t* p = text.data + at;
        at += 2;
        return bigEndian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
    };
    while (text.size - at >= 2) {
        std::uint32_t c = unit();
        if (c == 0) break;
        if (c >= 0xD800 && c < 0xE000) {
            // A lone or reversed surrogate ends the text, as it does in FFmpeg.
            if (text.size - at < 2 || c >= 0xDC00) break;
            const std::uint32_t low = unit();
            if (low < 0xDC00 || low >= 0xE000) break;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        chapters::appendUtf8(out, c);
    }
    return out;
}

// The first string of a text frame in UTF-8, decoded as FFmpeg decodes it;
// none where the frame cannot be read (no content, a missing byte-order
// mark, an unknown encoding).
std::optional<std::string> firstText(const Bytes& content) {
    if (content.empty()) return std::nullopt;
    const Span text = spanOf(content).from(1);
    switch (content[0]) {
    case 0:
        return latin1(text);
    case 1:
        if (text.size < 2) return std::nullopt;
        if (text.data[0] == 0xFF && text.data[1] == 0xFE) return utf16(text.from(2), false);
        if (text.data[0] == 0xFE && text.data[1] == 0xFF) return utf16(text.from(2), true);
        return std::nullopt;
    case 2:
        return utf16(text, true);
    case 3: {
        // Passed on unchecked, as FFmpeg does.
        const auto* end = std::find(text.data, text.data + text.size, 0);
        return std::string(text.data, end);
    }
    default:
        return std::nullopt;
    }
}

struct TagChapter {
    std::string elementId;
    std::uint32_t start = 0;  // ms
    std::uint32_t end = 0;
    std::optional<std::string> title;
};

struct TableOfContents {
    std::string elementId;
    bool topLevel = false;
    bool ordered = false;
    std::vector<std::string> children;
};

// Reads a NUL-terminated Latin-1 string at `at`, moving past it; none when
// the NUL is missing.
std::optional<std::string> terminatedString(Span content, std::size_t& at) {
    const Span rest = content.from(at);
    const auto* nul = std::find(rest.data, rest.data + rest.size, 0);
    if (nul == rest.data + rest.size) return std::nullopt;
    at += static_cast<std::size_t>(nul - rest.data) + 1;
    return latin1(rest);
}

// A CHAP: element ID, start and end in ms, two byte offsets, then frames of
// its own, of which the first TIT2 that reads is the title. A chapter without
// one has no title, as mutagen and eyeD3 read it; FFmpeg names it by its
// element ID, which is no title of the file's.
std::optional<TagChapter> readChapter(const Bytes& content, int version, bool resynced) {
    const Span all = spanOf(content);
    std::size_t at = 0;
    std::optional<std::string> elementId = terminatedString(all, at);
    if (!elementId || all.size - at < 16) return std::nullopt;
    TagChapter chapter;
    chapter.elementId = std::move(*elementId);
    chapter.start = plain32(all.data + at);
    chapter.end = plain32(all.data + at + 4);
    const Span frames = all.from(at + 16);
    std::optional<std::string> title;
    const Unsync unsync = version == 4 && !resynced ? Unsync::byFrameFlag : Unsync::never;
    forEachFrame(frames, version == 4 ? v24Sizes(frames) : Sizes::plain, [&](const Frame& frame) {
        if (std::memcmp(frame.id, "TIT2", 4) == 0) {
            if (const std::optional<Bytes> text = contentOf(frame, version, unsync)) {
                title = firstText(*text);
            }
        }
        return !title;
    });
    chapter.title = std::move(title);
    return chapter;
}

// A CTOC: element ID, flags, a count of entries, the entries' element IDs.
std::optional<TableOfContents> readTableOfContents(const Bytes& content) {
    const Span all = spanOf(content);
    std::size_t at = 0;
    std::optional<std::string> elementId = terminatedString(all, at);
    if (!elementId || all.size - at < 2) return std::nullopt;
    TableOfContents toc;
    toc.elementId = std::move(*elementId);
    toc.topLevel = all.data[at] & 0x02;
    toc.ordered = all.data[at] & 0x01;
    const unsigned entries = all.data[at + 1];
    at += 2;
    for (unsigned i = 0; i < entries; ++i) {
        std::optional<std::string> child = terminatedString(all, at);
        if (!child) break;
        toc.children.push_back(std::move(*child));
    }
    return toc;
}

struct TagReading {
    std::vector<TagChapter> chapters;
    std::vector<TableOfContents> tables;
    // A CHAP that could not be read (compressed, encrypted), or more than
    // the limit: FFmpeg's list is then kept as it is.
    bool complete = true;
};

void readFrames(Span frames, int version, Unsync unsync, TagReading& reading) {
    const Sizes sizes = version == 4 ? v24Sizes(frames) : Sizes::plain;
    const bool resynced = unsync == Unsync::always || version == 3;
    forEachFrame(frames, sizes, [&](const Frame& frame) {
        const bool chapter = std::memcmp(frame.id, "CHAP", 4) == 0;
        if (!chapter && std::memcmp(frame.id, "CTOC", 4) != 0) return true;
        const std::optional<Bytes> content = contentOf(frame, version, unsync);
        if (!content) {
            // An unreadable CTOC only costs its order; an unreadable CHAP, the walk.
            if (chapter) reading.complete = false;
            return reading.complete;
        }
        if (!chapter) {
            if (std::optional<TableOfContents> toc = readTableOfContents(*content)) {
                reading.tables.push_back(std::move(*toc));
            }
            return true;
        }
        const bool frameResynced =
            resynced || (version == 4 && unsync == Unsync::byFrameFlag && (frame.flags & 0x02));
        if (std::optional<TagChapter> read = readChapter(*content, version, frameResynced)) {
            if (reading.chapters.size() == chapterLimit) reading.complete = false;
            else reading.chapters.push_back(std::move(*read));
        }
        return reading.complete;
    });
}

// The chapters in the order of the top-level table of contents where it is
// an ordered one; the rest (or all) by their starts, in tag order where equal.
std::vector<const TagChapter*> chapterOrder(const TagReading& reading) {
    const std::vector<TagChapter>& chapters = reading.chapters;
    std::vector<const TagChapter*> order;
    std::vector<bool> placed(chapters.size(), false);
    const auto top = std::find_if(reading.tables.begin(), reading.tables.end(),
                                  [](const TableOfContents& toc) { return toc.topLevel; });
    if (top != reading.tables.end() && top->ordered) {
        std::map<std::string, std::size_t> chapterById;
        for (std::size_t i = chapters.size(); i-- > 0;) chapterById[chapters[i].elementId] = i;
        std::map<std::string, const TableOfContents*> tableById;
        for (auto t = reading.tables.rbegin(); t != reading.tables.rend(); ++t) {
            tableById[t->elementId] = &*t;
        }
        std::set<std::string> visited;
        const auto expand = [&](const TableOfContents& toc, int depth, const auto& self) -> void {
            if (depth > tocDepthLimit || !visited.insert(toc.elementId).second) return;
            for (const std::string& child : toc.children) {
                const auto chapter = chapterById.find(child);
                if (chapter != chapterById.end()) {
                    if (!placed[chapter->second]) order.push_back(&chapters[chapter->second]);
                    placed[chapter->second] = true;
                } else if (const auto table = tableById.find(child); table != tableById.end()) {
                    self(*table->second, depth + 1, self);
                }
            }
        };
        expand(*top, 0, expand);
    }
    std::vector<const TagChapter*> rest;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        if (!placed[i]) rest.push_back(&chapters[i]);
    }
    std::stable_sort(rest.begin(), rest.end(), [](const TagChapter* a, const TagChapter* b) {
        return a->start < b->start;
    });
    order.insert(order.end(), rest.begin(), rest.end());
    return order;
}

// Reads up to `size` bytes, in steps, so that a size that claims more than
// the file holds costs no more memory than the file.
Bytes readUpTo(AVIOContext* io, std::uint32_t size) {
    constexpr std::size_t step = 1 << 16;
    Bytes bytes;
    while (bytes.size() < size) {
        const std::size_t want = std::min<std::size_t>(step, size - bytes.size());
        const std::size_t old = bytes.size();
        bytes.resize(old + want);
        const int got = avio_read(io, bytes.data() + old, static_cast<int>(want));
        bytes.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got < static_cast<int>(want)) break;
    }
    return bytes;
}

// The tag at the start of the file; none when there is none, when it is not
// v2.3 or v2.4, or when another tag follows it (FFmpeg reads both).
std::optional<TagReading> readTag(AVIOContext* io) {
    std::uint8_t header[headerSize];
    if (avio_seek(io, 0, SEEK_SET) != 0) return std::nullopt;
    if (avio_read(io, header, headerSize) != static_cast<int>(headerSize)) return std::nullopt;
    const int version = header[3];
    if (!isTagHeader(header) || (version != 3 && version != 4)) return std::nullopt;
    const unsigned flags = header[5];
    const std::uint32_t size = syncsafe32(header + 6);
    Bytes body = readUpTo(io, size);
    if (body.size() == size) {
        const bool footer = version == 4 && (flags & 0x10);
        const std::int64_t next = headerSize + std::int64_t{size} + (footer ? 10 : 0);
        std::uint8_t following[headerSize];
        if (avio_seek(io, next, SEEK_SET) == next &&
            avio_read(io, following, headerSize) == static_cast<int>(headerSize) &&
            isTagHeader(following)) {
            return std::nullopt;
        }
    }
    // v2.3 resynchronises the whole tag, frame headers too; v2.4 each frame's content.
    if (version == 3 && (flags & 0x80)) body = resynchronised(spanOf(body));
    Span frames = spanOf(body);
    if (flags & 0x40) {
        if (frames.size < 4) return std::nullopt;
        // v2.3 counts the extended header without its size field, v2.4 with it.
        const std::uint32_t extended =
            version == 3 ? plain32(frames.data) + 4 : syncsafe32(frames.data);
        if (extended < 4) return std::nullopt;
        frames = frames.from(extended);
    }
    TagReading reading;
    const Unsync unsync = version == 3 ? Unsync::never
                          : (flags & 0x80) ? Unsync::always
                                           : Unsync::byFrameFlag;
    readFrames(frames, version, unsync, reading);
    return reading;
}

bool sameChapter(const AVChapter* chapter, const TagChapter& tagChapter) {
    const AVDictionaryEntry* title = av_dict_get(chapter->metadata, "title", nullptr, 0);
    const bool sameTitle =
        title ? tagChapter.title == std::string(title->value) : !tagChapter.title;
    return chapter->time_base.num == 1 && chapter->time_base.den == 1000 &&
           chapter->start == tagChapter.start && chapter->end == tagChapter.end && sameTitle;
}

bool sameList(const AVFormatContext* context, const std::vector<const TagChapter*>& order) {
    if (order.size() != context->nb_chapters) return false;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (!sameChapter(context->chapters[i], *order[i])) return false;
    }
    return true;
}

// A chapter array as avformat_free_context frees one; owned until released.
class ChapterArray {
public:
    explicit ChapterArray(std::size_t capacity)
        : items(static_cast<AVChapter**>(av_calloc(capacity, sizeof(AVChapter*)))) {}
    ChapterArray(const ChapterArray&) = delete;
    ChapterArray& operator=(const ChapterArray&) = delete;
    ~ChapterArray() { free(items, count); }

    bool valid() const { return items != nullptr; }
    bool add(const TagChapter& tagChapter) {
        AVChapter* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (chapter == nullptr) return false;
        items[count++] = chapter;
        chapter->id = static_cast<std::int64_t>(count - 1);
        chapter->time_base = AVRational{1, 1000};
        chapter->start = tagChapter.start;
        chapter->end = tagChapter.end;
        return !tagChapter.title ||
               av_dict_set(&chapter->metadata, "title", tagChapter.title->c_str(), 0) >= 0;
    }
    // Puts the array in `context`, and frees the one it replaces.
    void install(AVFormatContext* context) {
        free(context->chapters, context->nb_chapters);
        context->chapters = items;
        context->nb_chapters = static_cast<unsigned>(count);
        items = nullptr;
        count = 0;
    }

private:
    static void free(AVChapter** chapters, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            av_dict_free(&chapters[i]->metadata);
            av_freep(&chapters[i]);
        }
        av_free(chapters);
    }

    AVChapter** items;
    std::size_t count = 0;
};

// False only when memory ran out.
bool mend(AVFormatContext* context) {
    const std::optional<TagReading> reading = readTag(context->pb);
    if (!reading || !reading->complete) return true;
    const std::vector<const TagChapter*> order = chapterOrder(*reading);
    // Never fewer than FFmpeg found: the walk mends what FFmpeg lost or misplaced.
    if (order.size() < context->nb_chapters || sameList(context, order)) return true;
    ChapterArray replacement(order.size());
    if (!replacement.valid()) return false;
    for (const TagChapter* chapter : order) {
        if (!replacement.add(*chapter)) return false;
    }
    replacement.install(context);
    return true;
}

}  // namespace

bool mendId3Chapters(AVFormatContext* context) {
    AVIOContext* io = context->pb;
    if (io == nullptr || std::strcmp(context->iformat->name, "mp3") != 0 ||
        !(io->seekable & AVIO_SEEKABLE_NORMAL)) {
        return true;
    }
    const std::int64_t resumeAt = avio_tell(io);
    const bool mended = mend(context);
    return avio_seek(io, resumeAt, SEEK_SET) == resumeAt && mended;
}

}  // namespace chapters
