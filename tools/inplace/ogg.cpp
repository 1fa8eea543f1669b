// SPDX-License-Identifier: MIT
// The Ogg page walk over the header packets. Every page read is checked
// against its CRC, and the comment packet must begin its own page after the
// identification packet's, as both codecs' mappings require.
#include "inplace/ogg.h"

#include <array>
#include <cstring>

#include "inplace/flac.h"

namespace inplace {
namespace {

constexpr std::size_t pageHeader = 27;
constexpr std::uint8_t continued = 0x01, firstPage = 0x02;
// A comment header larger than this (a cover is a few megabytes) is not one
// we rewrite in memory.
constexpr std::size_t largestPacket = std::size_t(64) << 20;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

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

// The identification packet, alone on the first page: Vorbis or Opus.
// Empty, or why the editor is unsure.
std::string readIdentification(const FileReader& file, Page& first, bool& vorbis) {
    if (!readPage(file, 0, first)) return "no Ogg page with a valid CRC at the start";
    if (!(first.flags() & firstPage) || first.segments == 0 || first.lacing(first.segments - 1) == 255)
        return "an Ogg stream that does not begin with one header packet";
    for (std::size_t i = 0; i + 1 < first.segments; ++i)
        if (first.lacing(i) != 255) return "an Ogg stream that does not begin with one header packet";
    const std::uint8_t* ident = first.bytes.data() + first.bodyStart();
    const std::size_t identSize = first.bytes.size() - first.bodyStart();
    vorbis = identSize >= 7 && std::memcmp(ident, "\x01vorbis", 7) == 0;
    const bool opus = identSize >= 8 && std::memcmp(ident, "OpusHead", 8) == 0;
    if (!vorbis && !opus) return "an Ogg stream that is neither Vorbis nor Opus";
    return {};
}

// The comment packet, from the start of the second page to the first lacing
// value under 255: its pages appended to `pages`, where its bytes lie in them,
// and the packet itself. Empty, or why the editor is unsure.
std::string readCommentPacket(const FileReader& file, std::vector<Page>& pages, std::vector<Piece>& pieces,
                              std::vector<std::uint8_t>& packet) {
    // The pages read grow below: what is needed of the first one is kept aside.
    const std::uint32_t serial = pages[0].serial();
    const std::uint64_t afterFirst = pages[0].offset + pages[0].bytes.size();
    bool complete = false;
    for (std::uint64_t offset = afterFirst; !complete;) {
        Page page;
        if (!readPage(file, offset, page)) return "a damaged Ogg page in the headers";
        if (page.serial() != serial || (page.flags() & firstPage)) return "several logical Ogg streams";
        if (pieces.empty() && (page.flags() & continued)) return "a comment header that does not begin a page";
        std::size_t position = page.bodyStart(), length = 0;
        for (std::size_t i = 0; i < page.segments && !complete; ++i) {
            length += page.lacing(i);
            complete = page.lacing(i) < 255;
        }
        if (length > 0) pieces.push_back({pages.size(), position, length});
        packet.insert(packet.end(), page.bytes.begin() + static_cast<std::ptrdiff_t>(position),
                      page.bytes.begin() + static_cast<std::ptrdiff_t>(position + length));
        if (packet.size() > largestPacket) return "a comment header too large to rewrite";
        offset = page.offset + page.bytes.size();
        pages.push_back(std::move(page));
    }
    return {};
}

// The packet with only the `kept` comments, of its old length: the freed
// bytes zeroed after the framing, what follows the comments kept. Empty, or
// why the editor is unsure.
std::string rewrittenPacket(const std::vector<std::uint8_t>& packet, std::size_t prefix, std::size_t end,
                            const std::vector<std::uint8_t>& kept, std::size_t freed, bool vorbis,
                            std::vector<std::uint8_t>& rewritten) {
    rewritten.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(prefix));
    rewritten.insert(rewritten.end(), kept.begin(), kept.end());
    if (vorbis) {
        if (end >= packet.size() || !(packet[end] & 1)) return "a Vorbis comment header without its framing bit";
        rewritten.push_back(packet[end]);
        rewritten.resize(rewritten.size() + freed, 0);
        rewritten.insert(rewritten.end(), packet.begin() + static_cast<std::ptrdiff_t>(end + 1), packet.end());
    } else {
        // A set low bit after the comments marks data to keep; zeros before it would hide it.
        if (end < packet.size() && (packet[end] & 1)) return "OpusTags with binary data after the comments";
        rewritten.resize(rewritten.size() + freed, 0);
        rewritten.insert(rewritten.end(), packet.begin() + static_cast<std::ptrdiff_t>(end), packet.end());
    }
    return {};
}

// The rewritten packet laid back into its pages: one write per page it
// changes, with a new CRC.
void writeChangedPages(std::vector<Page>& pages, const std::vector<Piece>& pieces,
                       const std::vector<std::uint8_t>& rewritten, EditPlan& plan) {
    std::size_t at = 0;
    for (const Piece& piece : pieces) {
        Page& page = pages[piece.page];
        const bool same = std::memcmp(page.bytes.data() + piece.start, rewritten.data() + at, piece.length) == 0;
        std::memcpy(page.bytes.data() + piece.start, rewritten.data() + at, piece.length);
        at += piece.length;
        if (same) continue;  // a page the comments do not reach keeps its bytes and its CRC
        const std::uint32_t crc = oggCrc(page.bytes);
        for (int i = 0; i < 4; ++i) page.bytes[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        plan.writes.push_back({page.offset, page.bytes});
    }
}

}  // namespace

PlanResult planOgg(const FileReader& file) {
    std::vector<Page> pages(1);
    bool vorbis = false;
    if (std::string reason = readIdentification(file, pages[0], vorbis); !reason.empty())
        return unsure(std::move(reason));
    std::vector<Piece> pieces;
    std::vector<std::uint8_t> packet;
    if (std::string reason = readCommentPacket(file, pages, pieces, packet); !reason.empty())
        return unsure(std::move(reason));

    const std::size_t prefix = vorbis ? 7 : 8;
    if (packet.size() < prefix || std::memcmp(packet.data(), vorbis ? "\x03vorbis" : "OpusTags", prefix) != 0)
        return unsure("no comment header after the identification header");
    auto list = withoutChapterComments(packet.data() + prefix, packet.size() - prefix);
    if (!list) return unsure("a comment header the walk cannot read");
    EditPlan plan;
    plan.summary = std::to_string(list->removed) + " chapter comment(s)";
    if (list->removed == 0) return {std::move(plan), {}};
    plan.dropsFileTags = list->removedTags;

    std::vector<std::uint8_t> rewritten;
    const std::size_t end = prefix + list->used;  // where the comments end
    const std::size_t freed = list->used - list->kept.size();
    if (std::string reason = rewrittenPacket(packet, prefix, end, list->kept, freed, vorbis, rewritten);
        !reason.empty())
        return unsure(std::move(reason));
    writeChangedPages(pages, pieces, rewritten, plan);
    if (!writesAreSound(plan.writes, file.size())) return unsure("overlapping edits");
    return {std::move(plan), {}};
}

}  // namespace inplace
