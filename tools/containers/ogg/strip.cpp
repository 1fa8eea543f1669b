// SPDX-License-Identifier: MIT
// The Ogg page walk over the header packets. Every page read is checked
// against its CRC, and the comment packet must begin its own page after the
// identification packet's, as both codecs' mappings require.
#include "containers/ogg/strip.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "containers/bytes.h"
#include "containers/flac/strip.h"

namespace inplace {
namespace {

constexpr std::size_t pageHeader = 27;
constexpr std::uint8_t continued = 0x01, firstPage = 0x02;
// A comment header larger than this (a cover is a few megabytes) is not one
// we rewrite in memory.
constexpr std::size_t largestPacket = std::size_t(64) << 20;

// Ogg's CRC-32: polynomial 0x04C11DB7, not reflected, no initial or final inversion.
std::uint32_t oggCrc(const std::vector<std::uint8_t>& page) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit) r = r & 0x80000000u ? r << 1 ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const std::uint8_t byte = i >= 22 && i < 26 ? 0 : page[i];  // the CRC field counts as zeros
        crc = crc << 8 ^ table[(crc >> 24 ^ byte) & 0xFF];
    }
    return crc;
}

struct Page {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;  // the whole page
    std::size_t segments = 0;
    std::uint8_t flags() const { return bytes[5]; }
    std::uint32_t serial() const { return le32(bytes.data() + 14); }
    std::uint8_t lacing(std::size_t i) const { return bytes[pageHeader + i]; }
    std::size_t bodyStart() const { return pageHeader + segments; }
};

bool readPage(const FileReader& file, std::uint64_t offset, Page& page) {
    std::uint8_t header[pageHeader];
    if (!file.read(offset, header, pageHeader) || std::memcmp(header, "OggS", 4) != 0 || header[4] != 0) return false;
    const std::size_t segments = header[26];
    auto lacing = file.bytes(offset + pageHeader, segments);
    if (!lacing) return false;
    std::size_t body = 0;
    for (std::uint8_t value : *lacing) body += value;
    auto bytes = file.bytes(offset, pageHeader + segments + body);
    if (!bytes) return false;
    page = {offset, std::move(*bytes), segments};
    return oggCrc(page.bytes) == le32(page.bytes.data() + 22);
}

// Where a packet's bytes lie: a run in one page's body.
struct Piece {
    std::size_t page;   // index in the pages read
    std::size_t start;  // in the page's bytes
    std::size_t length;
};

}  // namespace

namespace {

// The comment header of the file's one logical stream, and the pages it lies on.
struct CommentHeader {
    std::vector<Page> pages;
    std::vector<Piece> pieces;
    std::vector<std::uint8_t> packet;
    bool vorbis = false;
    std::size_t prefix() const { return vorbis ? 7 : 8; }
};

// Reads it; the reason it cannot, or empty.
std::string readCommentHeader(const FileReader& file, CommentHeader& header) {
    std::vector<Page>& pages = header.pages;
    pages.resize(1);
    if (!readPage(file, 0, pages[0])) return "no Ogg page with a valid CRC at the start";
    const Page& first = pages[0];
    // The identification packet is alone on the first page.
    if (!(first.flags() & firstPage) || first.segments == 0 || first.lacing(first.segments - 1) == 255)
        return "an Ogg stream that does not begin with one header packet";
    for (std::size_t i = 0; i + 1 < first.segments; ++i)
        if (first.lacing(i) != 255) return "an Ogg stream that does not begin with one header packet";
    const std::uint8_t* ident = first.bytes.data() + first.bodyStart();
    const std::size_t identSize = first.bytes.size() - first.bodyStart();
    const bool vorbis = identSize >= 7 && std::memcmp(ident, "\x01vorbis", 7) == 0;
    const bool opus = identSize >= 8 && std::memcmp(ident, "OpusHead", 8) == 0;
    if (!vorbis && !opus) return "an Ogg stream that is neither Vorbis nor Opus";
    header.vorbis = vorbis;

    // The comment packet, from the start of the second page to the first
    // lacing value under 255.
    // The pages read grow below: what is needed of the first one is kept aside.
    const std::uint32_t serial = first.serial();
    const std::uint64_t afterFirst = first.offset + first.bytes.size();
    std::vector<std::uint8_t>& packet = header.packet;
    bool complete = false;
    for (std::uint64_t offset = afterFirst; !complete;) {
        Page page;
        if (!readPage(file, offset, page)) return "a damaged Ogg page in the headers";
        if (page.serial() != serial || (page.flags() & firstPage)) return "several logical Ogg streams";
        if (header.pieces.empty() && (page.flags() & continued)) return "a comment header that does not begin a page";
        std::size_t position = page.bodyStart(), length = 0;
        for (std::size_t i = 0; i < page.segments && !complete; ++i) {
            length += page.lacing(i);
            complete = page.lacing(i) < 255;
        }
        if (length > 0) header.pieces.push_back({pages.size(), position, length});
        packet.insert(packet.end(), page.bytes.begin() + static_cast<std::ptrdiff_t>(position),
                      page.bytes.begin() + static_cast<std::ptrdiff_t>(position + length));
        if (packet.size() > largestPacket) return "a comment header too large to rewrite";
        offset = page.offset + page.bytes.size();
        pages.push_back(std::move(page));
    }
    const std::size_t prefix = header.prefix();
    if (packet.size() < prefix || std::memcmp(packet.data(), vorbis ? "\x03vorbis" : "OpusTags", prefix) != 0)
        return "no comment header after the identification header";
    return {};
}

// The writes that put `rewritten`, a packet of the old one's size, on the
// old one's pages: only the pages whose bytes change, their CRC recomputed.
std::vector<ByteWrite> pageWrites(CommentHeader& header, const std::vector<std::uint8_t>& rewritten) {
    std::vector<ByteWrite> writes;
    std::size_t at = 0;
    for (const Piece& piece : header.pieces) {
        Page& page = header.pages[piece.page];
        const bool same = std::memcmp(page.bytes.data() + piece.start, rewritten.data() + at, piece.length) == 0;
        std::memcpy(page.bytes.data() + piece.start, rewritten.data() + at, piece.length);
        at += piece.length;
        if (same) continue;  // a page the comments do not reach keeps its bytes and its CRC
        const std::uint32_t crc = oggCrc(page.bytes);
        for (int i = 0; i < 4; ++i) page.bytes[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        writes.push_back({page.offset, page.bytes});
    }
    return writes;
}

}  // namespace

PlanResult planOgg(const FileReader& file) {
    CommentHeader header;
    if (std::string reason = readCommentHeader(file, header); !reason.empty()) return unsure(reason);
    const std::vector<std::uint8_t>& packet = header.packet;
    const bool vorbis = header.vorbis;
    const std::size_t prefix = header.prefix();
    auto list = withoutChapterComments(packet.data() + prefix, packet.size() - prefix);
    if (!list) return unsure("a comment header the walk cannot read");
    const std::size_t end = prefix + list->used;  // where the comments end
    EditPlan plan;
    plan.summary = std::to_string(list->removed) + " chapter comment(s)";
    if (list->removed == 0) return {std::move(plan), {}};
    plan.dropsFileTags = list->removedTags;

    std::vector<std::uint8_t> rewritten(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(prefix));
    rewritten.insert(rewritten.end(), list->kept.begin(), list->kept.end());
    const std::size_t freed = list->used - list->kept.size();
    if (vorbis) {
        if (end >= packet.size() || !(packet[end] & 1)) return unsure("a Vorbis comment header without its framing bit");
        rewritten.push_back(packet[end]);
        rewritten.resize(rewritten.size() + freed, 0);
        rewritten.insert(rewritten.end(), packet.begin() + static_cast<std::ptrdiff_t>(end + 1), packet.end());
    } else {
        // A set low bit after the comments marks data to keep; zeros before it would hide it.
        if (end < packet.size() && (packet[end] & 1)) return unsure("OpusTags with binary data after the comments");
        rewritten.resize(rewritten.size() + freed, 0);
        rewritten.insert(rewritten.end(), packet.begin() + static_cast<std::ptrdiff_t>(end), packet.end());
    }
    plan.writes = pageWrites(header, rewritten);
    if (!writesAreSound(plan.writes, file.size())) return unsure("overlapping edits");
    if (!changesInOneWrite(file, plan)) return unsure("cannot read the comment header");
    return {std::move(plan), {}};
}

bool changesInOneWrite(const FileReader& file, EditPlan& plan) {
    std::uint64_t from = UINT64_MAX, to = 0;
    for (const ByteWrite& write : plan.writes) {
        const auto old = file.bytes(write.offset, write.bytes.size());
        if (!old) return false;
        for (std::size_t i = 0; i < write.bytes.size(); ++i) {
            if ((*old)[i] == write.bytes[i]) continue;
            from = std::min<std::uint64_t>(from, write.offset + i);
            to = std::max<std::uint64_t>(to, write.offset + i + 1);
        }
    }
    if (from >= to) {
        plan.writes.clear();
        return true;
    }
    auto bytes = file.bytes(from, to - from);
    if (!bytes) return false;
    for (const ByteWrite& write : plan.writes)
        for (std::size_t i = 0; i < write.bytes.size(); ++i) {
            const std::uint64_t at = write.offset + i;
            if (at >= from && at < to) (*bytes)[static_cast<std::size_t>(at - from)] = write.bytes[i];
        }
    plan.writes = {{from, std::move(*bytes), 0}};
    if (!inOneSector(from, to - from)) plan.onlyOnACopy = "the comment header's pages lie across a disk sector";
    return true;
}

PlanResult planOggComments(const FileReader& file, const CommentRewrite& rewrite, bool& noRoom) {
    noRoom = false;
    CommentHeader header;
    if (std::string reason = readCommentHeader(file, header); !reason.empty()) return unsure(reason);
    const std::vector<std::uint8_t>& packet = header.packet;
    const std::size_t prefix = header.prefix();
    const auto old = withoutChapterComments(packet.data() + prefix, packet.size() - prefix);
    const auto list = old ? rewrite(packet.data() + prefix, packet.size() - prefix) : std::nullopt;
    if (!list) return unsure("a comment header the walk cannot read");
    // After the comments: Vorbis's framing bit, then what a strip zeroed or
    // anything else; zeros only are room for the new comments.
    std::size_t tail = prefix + old->used;
    if (header.vorbis) {
        if (tail >= packet.size() || !(packet[tail] & 1)) return unsure("a Vorbis comment header without its framing bit");
        ++tail;
    } else if (tail < packet.size() && (packet[tail] & 1)) {
        return unsure("OpusTags with binary data after the comments");
    }
    const bool zeros = std::all_of(packet.begin() + static_cast<std::ptrdiff_t>(tail), packet.end(),
                                   [](std::uint8_t byte) { return byte == 0; });
    const std::size_t kept = zeros ? 0 : packet.size() - tail;
    const std::size_t extra = header.vorbis ? 1 : 0;
    if (prefix + list->size() + extra + kept > packet.size()) {
        noRoom = true;
        return unsure("the new comment header does not fit in the old one");
    }
    std::vector<std::uint8_t> rewritten(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(prefix));
    rewritten.insert(rewritten.end(), list->begin(), list->end());
    if (header.vorbis) rewritten.push_back(packet[tail - 1]);
    rewritten.resize(packet.size() - kept, 0);
    rewritten.insert(rewritten.end(), packet.end() - static_cast<std::ptrdiff_t>(kept), packet.end());
    EditPlan plan;
    plan.writes = pageWrites(header, rewritten);
    if (!writesAreSound(plan.writes, file.size())) return unsure("overlapping edits");
    return {std::move(plan), {}};
}

namespace {

void putLe(std::vector<std::uint8_t>& page, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) page[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

void setCrc(std::vector<std::uint8_t>& page) { putLe(page, 22, oggCrc(page), 4); }

// The header packets laid on pages from sequence number `sequence` on:
// 255 lacing values a page at most, granule position 0 on a page where a
// packet ends and -1 on one where none does, as the mappings ask.
std::vector<std::uint8_t> headerPages(const std::vector<std::vector<std::uint8_t>>& packets, std::uint32_t serial,
                                      std::uint32_t sequence, std::uint32_t& pages) {
    struct Segment {
        std::size_t packet, start, length;
        bool ends;
    };
    std::vector<Segment> segments;
    for (std::size_t p = 0; p < packets.size(); ++p) {
        const std::size_t size = packets[p].size();
        for (std::size_t at = 0;; at += 255) {
            const std::size_t length = std::min<std::size_t>(255, size - at);
            segments.push_back({p, at, length, length < 255});
            if (length < 255) break;
        }
    }
    std::vector<std::uint8_t> out;
    pages = 0;
    bool continues = false;
    for (std::size_t first = 0; first < segments.size(); first += 255, ++pages) {
        const std::size_t count = std::min<std::size_t>(255, segments.size() - first);
        std::vector<std::uint8_t> page(pageHeader + count, 0);
        std::memcpy(page.data(), "OggS", 4);
        page[5] = continues ? continued : 0;
        bool ends = false;
        for (std::size_t i = 0; i < count; ++i) {
            const Segment& segment = segments[first + i];
            page[pageHeader + i] = static_cast<std::uint8_t>(segment.length);
            const auto& packet = packets[segment.packet];
            page.insert(page.end(), packet.begin() + static_cast<std::ptrdiff_t>(segment.start),
                        packet.begin() + static_cast<std::ptrdiff_t>(segment.start + segment.length));
            ends = ends || segment.ends;
        }
        continues = !segments[first + count - 1].ends;
        putLe(page, 6, ends ? 0 : ~std::uint64_t(0), 8);
        putLe(page, 14, serial, 4);
        putLe(page, 18, sequence + pages, 4);
        page[26] = static_cast<std::uint8_t>(count);
        setCrc(page);
        out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

}  // namespace

namespace {

// The new comment packet: the list as `rewrite` makes it, what followed the
// old list (the framing bit, or what Opus keeps after its comments) kept,
// and `padding` zeros where nothing the codec reads follows the comments,
// room for the next edit in place. Nothing, with `reason`, when the old list
// cannot be read.
std::optional<std::vector<std::uint8_t>> newCommentPacket(const CommentHeader& header, const CommentRewrite& rewrite,
                                                          std::size_t padding, std::string& reason) {
    const std::vector<std::uint8_t>& packet = header.packet;
    const std::size_t prefix = header.prefix();
    const auto old = withoutChapterComments(packet.data() + prefix, packet.size() - prefix);
    const auto list = old ? rewrite(packet.data() + prefix, packet.size() - prefix) : std::nullopt;
    if (!list) {
        reason = "a comment header the walk cannot read";
        return std::nullopt;
    }
    std::vector<std::uint8_t> comments(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(prefix));
    comments.insert(comments.end(), list->begin(), list->end());
    comments.insert(comments.end(), packet.begin() + static_cast<std::ptrdiff_t>(prefix + old->used), packet.end());
    const std::size_t tail = packet.size() - prefix - old->used;
    if (tail == (header.vorbis ? 1 : 0)) comments.resize(comments.size() + padding, 0);
    return comments;
}

// True when a packet ends on `page` after its segment `from`, before the page does.
bool audioAfter(const Page& page, std::size_t from) {
    for (std::size_t i = from; i + 1 < page.segments; ++i)
        if (page.lacing(i) < 255) return true;
    return false;
}

// What follows the comment packet up to the first audio page: Vorbis's
// setup packet, which must end its page, appended to `packets`; Opus has
// none. `end` becomes where the old header pages end and `oldPages` their
// count after the first. The reason it cannot, or empty.
std::string readSetupPacket(const FileReader& file, const CommentHeader& header,
                            std::vector<std::vector<std::uint8_t>>& packets, std::uint64_t& end,
                            std::uint32_t& oldPages) {
    const Page& last = header.pages.back();
    std::size_t segment = 0, length = 0;
    while (last.lacing(segment) == 255) length += last.lacing(segment++);  // the packet ends on this page
    length += last.lacing(segment++);
    end = last.offset + last.bytes.size();
    oldPages = static_cast<std::uint32_t>(header.pages.size() - 1);
    if (!header.vorbis)
        return segment != last.segments ? "an Ogg page that holds audio after the comment header" : "";
    std::vector<std::uint8_t> setup(last.bytes.begin() + static_cast<std::ptrdiff_t>(last.bodyStart() + length),
                                    last.bytes.end());
    bool complete = segment < last.segments && last.lacing(last.segments - 1) < 255;
    bool audio = audioAfter(last, segment);
    while (!complete && !audio) {
        Page page;
        if (!readPage(file, end, page) || page.serial() != header.pages[0].serial() || !(page.flags() & continued))
            return "a damaged Ogg page in the headers";
        setup.insert(setup.end(), page.bytes.begin() + static_cast<std::ptrdiff_t>(page.bodyStart()), page.bytes.end());
        if (setup.size() > largestPacket) return "a setup header too large to rewrite";
        complete = page.segments > 0 && page.lacing(page.segments - 1) < 255;
        audio = audioAfter(page, 0);
        end = page.offset + page.bytes.size();
        ++oldPages;
    }
    if (audio || setup.empty()) return "an Ogg page that holds audio after the setup header";
    packets.push_back(std::move(setup));
    return {};
}

}  // namespace

std::optional<OggHeaderRewrite> rewriteOggHeaders(const FileReader& file, const CommentRewrite& rewrite,
                                                  std::size_t padding, std::string& reason) {
    CommentHeader header;
    reason = readCommentHeader(file, header);
    if (!reason.empty()) return std::nullopt;
    auto comments = newCommentPacket(header, rewrite, padding, reason);
    if (!comments) return std::nullopt;
    std::vector<std::vector<std::uint8_t>> packets{std::move(*comments)};
    std::uint64_t end = 0;
    std::uint32_t oldPages = 0;
    reason = readSetupPacket(file, header, packets, end, oldPages);
    if (!reason.empty()) return std::nullopt;
    const std::uint32_t serial = header.pages[0].serial();
    OggHeaderRewrite out;
    const Page& first = header.pages[0];
    out.head = first.bytes;
    std::uint32_t newPages = 0;
    const std::uint32_t firstSequence = le32(first.bytes.data() + 18) + 1;
    const std::vector<std::uint8_t> pages = headerPages(packets, serial, firstSequence, newPages);
    out.head.insert(out.head.end(), pages.begin(), pages.end());
    out.audioStart = end;
    out.serial = serial;
    out.sequenceShift = newPages - oldPages;
    return out;
}

bool renumberedOggPage(const FileReader& file, std::uint64_t offset, const OggHeaderRewrite& rewrite,
                       std::vector<std::uint8_t>& bytes) {
    Page page;
    if (!readPage(file, offset, page) || page.serial() != rewrite.serial || (page.flags() & firstPage)) return false;
    bytes = std::move(page.bytes);
    putLe(bytes, 18, le32(bytes.data() + 18) + rewrite.sequenceShift, 4);
    setCrc(bytes);
    return true;
}

}  // namespace inplace
