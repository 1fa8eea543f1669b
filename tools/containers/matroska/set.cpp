// SPDX-License-Identifier: MIT
// The Segment's top-level elements are walked from their headers alone: each
// must end inside the Segment, and one of unknown size ends the walk with a
// reason. The new Chapters element is rendered by libmatroska.
#include "containers/matroska/set.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <ebml/MemIOCallback.h>
#include <matroska/KaxChapters.h>
#include <matroska/KaxSemantic.h>

#include "containers/bytes.h"
#include "containers/matroska/strip.h"
#include "edit/check.h"

namespace chapters_set {
namespace {

using inplace::ByteWrite;
using inplace::FileReader;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t idEbml = 0x1A45DFA3, idSegment = 0x18538067, idSeekHead = 0x114D9B74, idSeek = 0x4DBB,
                        idSeekId = 0x53AB, idSeekPosition = 0x53AC, idChapters = 0x1043A770, idCluster = 0x1F43B675,
                        idVoid = 0xEC, idCrc = 0xBF;
// More top-level elements than this is not a file we edit.
constexpr std::size_t mostElements = 1 << 20;
// A SeekHead is a few dozen entries; one far larger is not read into memory.
constexpr std::uint64_t largestSeekHead = 1 << 20;

// An element by its place in the file.
struct Element {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;
    std::uint64_t headerSize = 0;
    std::uint64_t size = 0;  // of the content
    int sizeLength = 0;
    std::uint64_t data() const { return offset + headerSize; }
    std::uint64_t end() const { return data() + size; }
};

// Reads the element header at `at` that must end by `limit`.
Element elementAt(const FileReader& file, std::uint64_t at, std::uint64_t limit) {
    std::uint8_t bytes[12] = {};
    const std::uint64_t available = std::min<std::uint64_t>(12, limit > at ? limit - at : 0);
    if (available < 2 || !file.read(at, bytes, static_cast<std::size_t>(available))) throw Unsure{"an element header runs past its parent"};
    auto length = [](std::uint8_t first, int most) {
        for (int n = 1; n <= most; ++n)
            if (first & (0x80 >> (n - 1))) return n;
        return 0;
    };
    Element element;
    element.offset = at;
    const int idLength = length(bytes[0], 4);
    if (idLength == 0) throw Unsure{"a malformed element ID"};
    for (int i = 0; i < idLength; ++i) element.id = element.id << 8 | bytes[i];
    if (static_cast<std::uint64_t>(idLength) >= available) throw Unsure{"an element header runs past its parent"};
    const int sizeLength = length(bytes[idLength], 8);
    if (sizeLength == 0 || static_cast<std::uint64_t>(idLength + sizeLength) > available)
        throw Unsure{"a malformed element size"};
    std::uint64_t size = bytes[idLength] & (0xFFu >> sizeLength);
    bool allOnes = size == (0xFFu >> sizeLength);
    for (int i = 1; i < sizeLength; ++i) {
        size = size << 8 | bytes[idLength + i];
        allOnes = allOnes && bytes[idLength + i] == 0xFF;
    }
    if (allOnes) throw Unsure{"an element of unknown size"};
    element.headerSize = static_cast<std::uint64_t>(idLength + sizeLength);
    element.sizeLength = sizeLength;
    element.size = size;
    if (element.data() > limit || size > limit - element.data()) throw Unsure{"an element runs past its parent"};
    return element;
}

std::vector<Element> childrenOf(const FileReader& file, std::uint64_t begin, std::uint64_t end) {
    std::vector<Element> out;
    for (std::uint64_t at = begin; at < end;) {
        out.push_back(elementAt(file, at, end));
        if (out.size() > mostElements) throw Unsure{"too many elements"};
        at = out.back().end();
    }
    return out;
}

// ---- writing EBML -------------------------------------------------------------

void addId(Bytes& out, std::uint32_t id) {
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) != 0 || shift == 0) out.push_back(static_cast<std::uint8_t>(id >> shift));
}

// A size field of `length` bytes, or the shortest that holds `value`.
void addSize(Bytes& out, std::uint64_t value, int length = 0) {
    if (length == 0)
        for (length = 1; length < 8 && value >= (std::uint64_t(1) << (7 * length)) - 1; ++length) {}
    out.push_back(static_cast<std::uint8_t>((0x80u >> (length - 1)) | (value >> (8 * (length - 1)))));
    for (int i = length - 2; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool fitsSize(std::uint64_t value, int length) { return value < (std::uint64_t(1) << (7 * length)) - 1; }

Bytes element(std::uint32_t id, const Bytes& content) {
    Bytes out;
    addId(out, id);
    addSize(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// An unsigned number in `length` bytes at least.
Bytes unsignedElement(std::uint32_t id, std::uint64_t value, std::size_t length = 1) {
    Bytes content;
    for (int shift = 56; shift >= 0; shift -= 8)
        if (!content.empty() || (value >> shift) != 0 || shift == 0) content.push_back(static_cast<std::uint8_t>(value >> shift));
    if (content.size() < length) content.insert(content.begin(), length - content.size(), 0);
    return element(id, content);
}

// A Void of `total` bytes in all: its header, and zeros when `zeroed`
// (else only the header is written and the old bytes stay inside it).
Bytes voidOf(std::uint64_t total, bool zeroed) {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(idVoid));
    if (total - 2 < 127) addSize(out, total - 2, 1);
    else addSize(out, total - 9, 8);
    if (zeroed) out.resize(static_cast<std::size_t>(total), 0);
    return out;
}

// Where each chapter ends, as mkvmerge ends them: at the next one's start,
// the last at the file's `duration`; none where that is not after the start
// (the duration unknown, say), which players read as "until the next".
std::vector<std::optional<std::uint64_t>> endsOf(const std::vector<NewChapter>& chapters, std::int64_t duration) {
    std::vector<std::optional<std::uint64_t>> ends;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const std::int64_t end = i + 1 < chapters.size() ? chapters[i + 1].start : duration;
        if (end > chapters[i].start) ends.emplace_back(static_cast<std::uint64_t>(end));
        else ends.emplace_back(std::nullopt);
    }
    return ends;
}

// The new Chapters element: one edition, an atom per chapter.
Bytes chaptersElement(const std::vector<NewChapter>& chapters, std::int64_t duration) {
    using namespace libmatroska;
    std::random_device seed;
    std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 | seed());
    std::set<std::uint64_t> used;
    auto uid = [&] {
        for (;;) {
            const std::uint64_t value = random();
            if (value != 0 && used.insert(value).second) return value;
        }
    };
    KaxChapters root;
    auto& edition = libebml::GetChild<KaxEditionEntry>(root);
    libebml::GetChild<KaxEditionUID>(edition).SetValue(uid());
    const std::vector<std::optional<std::uint64_t>> ends = endsOf(chapters, duration);
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        auto& atom = libebml::AddNewChild<KaxChapterAtom>(edition);
        libebml::GetChild<KaxChapterUID>(atom).SetValue(uid());
        libebml::GetChild<KaxChapterTimeStart>(atom).SetValue(static_cast<std::uint64_t>(chapters[i].start));
        if (ends[i]) libebml::GetChild<KaxChapterTimeEnd>(atom).SetValue(*ends[i]);
        // An untitled chapter has no display at all, so that it reads back untitled.
        if (!chapters[i].titled) continue;
        auto& display = libebml::GetChild<KaxChapterDisplay>(atom);
        libebml::GetChild<KaxChapterString>(display).SetValueUTF8(chapters[i].title);
        libebml::GetChild<KaxChapterLanguage>(display).SetValue("und");
    }
    libebml::MemIOCallback out;
    root.Render(out);
    return Bytes(out.GetDataBuffer(), out.GetDataBuffer() + out.GetDataBufferSize());
}

// ---- reading the chapters back ----------------------------------------------------

// A chapter as the file stores it, in nanoseconds.
struct StoredChapter {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
};

std::uint64_t unsignedOf(const FileReader& file, const Element& field) {
    std::uint8_t bytes[8];
    if (field.size > 8 || !file.read(field.data(), bytes, static_cast<std::size_t>(field.size)))
        throw Unsure{"a malformed number"};
    return inplace::beUnsigned(bytes, static_cast<std::size_t>(field.size));
}

// The atoms of the first edition of the Segment's one Chapters element, read
// from the file's bytes by our own walk rather than by libmatroska, which
// rendered them.
std::vector<StoredChapter> storedChapters(const FileReader& file) {
    constexpr std::uint32_t idEditionEntry = 0x45B9, idChapterAtom = 0xB6, idChapterTimeStart = 0x91,
                            idChapterTimeEnd = 0x92;
    const Element head = elementAt(file, 0, file.size());
    const Element segment = elementAt(file, head.end(), file.size());
    if (head.id != idEbml || segment.id != idSegment) throw Unsure{"not a Matroska file"};
    std::optional<Element> found;
    for (const Element& child : childrenOf(file, segment.data(), segment.end()))
        if (child.id == idChapters) {
            if (found) throw Unsure{"two Chapters elements"};
            found = child;
        }
    if (!found) throw Unsure{"no Chapters element"};
    std::vector<StoredChapter> stored;
    for (const Element& edition : childrenOf(file, found->data(), found->end())) {
        if (edition.id != idEditionEntry) continue;
        for (const Element& atom : childrenOf(file, edition.data(), edition.end())) {
            if (atom.id != idChapterAtom) continue;
            StoredChapter chapter;
            bool haveStart = false;
            for (const Element& field : childrenOf(file, atom.data(), atom.end())) {
                if (field.id == idChapterTimeStart) {
                    chapter.start = unsignedOf(file, field);
                    haveStart = true;
                } else if (field.id == idChapterTimeEnd) {
                    chapter.end = unsignedOf(file, field);
                }
            }
            if (!haveStart) throw Unsure{"a chapter without a start"};
            stored.push_back(chapter);
        }
        break;  // the one edition written
    }
    return stored;
}

// Why the file does not store `chapters` with the starts and ends the
// writer gives them, or empty. The library reads starts and titles but no
// ends, so ends are compared here.
std::string storedProblem(const FileReader& file, const std::vector<NewChapter>& chapters, std::int64_t duration) {
    std::vector<StoredChapter> stored;
    try {
        stored = storedChapters(file);
    } catch (const Unsure& unsure) {
        return "the Chapters element cannot be read back: " + unsure.reason;
    }
    if (stored.size() != chapters.size())
        return "the Chapters element holds " + std::to_string(stored.size()) + " chapters, not " +
               std::to_string(chapters.size());
    const std::vector<std::optional<std::uint64_t>> ends = endsOf(chapters, duration);
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        if (stored[i].start != static_cast<std::uint64_t>(chapters[i].start))
            return "the Chapters element holds chapter " + std::to_string(i) + " with another start";
        if (stored[i].end != ends[i])
            return "the Chapters element holds chapter " + std::to_string(i) + " with another end";
    }
    return std::string();
}

// ---- the plan -------------------------------------------------------------------

// A run of neighbouring elements that may be overwritten: Voids and old Chapters.
struct Room {
    std::uint64_t start, end;
};

// Where `total` bytes fit in `room` with a Void of at least two bytes, or exactly.
bool fits(const Room& room, std::uint64_t total) {
    const std::uint64_t space = room.end - room.start;
    return total == space || (total + 2 <= space && (space - total - 2 < 127 || space - total >= 9));
}

struct Seek {
    std::uint32_t id;
    std::uint64_t position;
    std::size_t positionLength;  // as the file codes it
};

// The entries of a SeekHead and whether it carries a CRC-32.
std::vector<Seek> seeksOf(const FileReader& file, const Element& seekHead, bool& crc) {
    crc = false;
    std::vector<Seek> seeks;
    for (const Element& child : childrenOf(file, seekHead.data(), seekHead.end())) {
        if (child.id == idCrc) {
            crc = true;
            continue;
        }
        if (child.id == idVoid) continue;
        if (child.id != idSeek) throw Unsure{"an unknown element in the SeekHead"};
        Seek seek{0, 0, 1};
        bool haveId = false, havePosition = false;
        for (const Element& field : childrenOf(file, child.data(), child.end())) {
            if (field.size > 8) throw Unsure{"a malformed Seek"};
            std::uint8_t bytes[8];
            if (!file.read(field.data(), bytes, static_cast<std::size_t>(field.size))) throw Unsure{"cannot read the SeekHead"};
            const std::uint64_t value = inplace::beUnsigned(bytes, static_cast<std::size_t>(field.size));
            if (field.id == idSeekId) {
                seek.id = static_cast<std::uint32_t>(value);
                haveId = true;
            } else if (field.id == idSeekPosition) {
                seek.position = value;
                seek.positionLength = static_cast<std::size_t>(field.size);
                havePosition = true;
            }
        }
        if (!haveId || !havePosition) throw Unsure{"a malformed Seek"};
        seeks.push_back(seek);
    }
    return seeks;
}

Bytes seekHeadOf(const std::vector<Seek>& seeks, bool crc) {
    Bytes content;
    for (const Seek& seek : seeks) {
        Bytes idBytes;
        addId(idBytes, seek.id);
        Bytes entry = element(idSeekId, idBytes);
        const Bytes position = unsignedElement(idSeekPosition, seek.position, seek.positionLength);
        entry.insert(entry.end(), position.begin(), position.end());
        const Bytes seekElement = element(idSeek, entry);
        content.insert(content.end(), seekElement.begin(), seekElement.end());
    }
    if (crc) {
        // CRC-32 first, over everything after it, stored little-endian.
        Bytes check = {static_cast<std::uint8_t>(idCrc), 0x84};
        inplace::addLe32(check, inplace::matroskaCrc32(content.data(), content.size()));
        content.insert(content.begin(), check.begin(), check.end());
    }
    return element(idSeekHead, content);
}

// The phases of a set where the file lies, in the order that keeps each state
// the old file or the new one. libavformat reads every Chapters it meets
// before the Clusters, one after the other; only when it meets none does it
// follow the SeekHead. So the new element is met only once the old is gone,
// and until then it is reached through the SeekHead alone.
constexpr unsigned writeChapters = 0,  // the new element inside a Void's content (or past the Segment's end)
    nameChapters = 1,                   // the SeekHead names it
    voidOld = 2,                        // the old Chapters a Void, by one header write: readers follow the SeekHead
    openVoid = 3,                       // the Void shrunk to end where the new element starts: it is met
    zeroOld = 4;                        // the old bytes zeroed, inside their Void

// The SeekHead the new Chapters get named in: the one that names Chapters,
// if one does, else the first.
struct ChosenSeekHead {
    const Element* element = nullptr;
    std::vector<Seek> seeks;
    bool crc = false;
};

ChosenSeekHead chooseSeekHead(const FileReader& file, const std::vector<Element>& children) {
    ChosenSeekHead chosen;
    for (const Element& child : children) {
        if (child.id != idSeekHead) continue;
        if (child.size > largestSeekHead) throw Unsure{"a SeekHead too large to rewrite"};
        bool childCrc = false;
        std::vector<Seek> found = seeksOf(file, child, childCrc);
        const bool namesChapters =
            std::any_of(found.begin(), found.end(), [](const Seek& seek) { return seek.id == idChapters; });
        if (chosen.element == nullptr || namesChapters) {
            chosen.element = &child;
            chosen.seeks = std::move(found);
            chosen.crc = childCrc;
        }
        if (namesChapters) break;
    }
    return chosen;
}

// The SeekHead's room: itself and the Voids that follow it, which it grows into.
Room seekHeadRoom(const std::vector<Element>& children, const Element* seekHead) {
    if (seekHead == nullptr) return {0, 0};
    Room room{seekHead->offset, seekHead->end()};
    std::size_t after = static_cast<std::size_t>(seekHead - children.data()) + 1;
    while (after < children.size() && children[after].id == idVoid) room.end = children[after++].end();
    return room;
}

// The one write that makes the SeekHead name the Chapters at `position`:
// the old position replaced at its length, so that mostly it and the CRC-32
// change. Where the file lies it must lie in one sector, so that a disk
// lands it whole or not at all; else `onlyOnACopy` says why not.
ByteWrite seekHeadWrite(const FileReader& file, const ChosenSeekHead& seekHead, const Room& room, std::uint64_t position,
                        std::string& onlyOnACopy) {
    std::vector<Seek> seeks;
    bool named = false;
    for (Seek seek : seekHead.seeks) {
        if (seek.id == idChapters) {
            if (named) continue;  // a second entry would name what is gone
            seek.position = position;
            named = true;
        }
        seeks.push_back(seek);
    }
    if (!named) seeks.push_back({idChapters, position, 1});
    Bytes image = seekHeadOf(seeks, seekHead.crc);
    const std::uint64_t oldSize = seekHead.element->end() - seekHead.element->offset;
    if (image.size() != oldSize) {
        if (!fits(room, image.size())) throw Unsure{"no room in the SeekHead for the chapters"};
        // Grown or shrunk, it is followed by one Void to the room's end; what that holds stays.
        const std::uint64_t left = room.end - room.start - image.size();
        if (left > 0) {
            const Bytes filler = voidOf(left, false);
            image.insert(image.end(), filler.begin(), filler.end());
        }
    }
    const auto old = file.bytes(room.start, image.size());
    if (!old) throw Unsure{"cannot read the SeekHead"};
    std::size_t first = 0, last = image.size();
    while (first < last && image[first] == (*old)[first]) ++first;
    while (last > first && image[last - 1] == (*old)[last - 1]) --last;
    if (!inplace::inOneSector(room.start + first, last - first) && onlyOnACopy.empty())
        onlyOnACopy = "the SeekHead's change spans two sectors";
    const auto from = image.begin() + static_cast<std::ptrdiff_t>(first);
    return {room.start + first, Bytes(from, from + static_cast<std::ptrdiff_t>(last - first)), nameChapters};
}

// The first Void outside the SeekHead's room whose content holds `total`
// bytes and whose size field lies in one sector, or null.
const Element* voidFor(const std::vector<Element>& children, const Room& seekRoom, std::uint64_t total) {
    for (const Element& child : children) {
        const bool inSeekRoom = child.offset >= seekRoom.start && child.end() <= seekRoom.end;
        if (child.id == idVoid && !inSeekRoom && child.size >= total &&
            inplace::inOneSector(child.offset + 1, static_cast<std::uint64_t>(child.sizeLength)))
            return &child;
    }
    return nullptr;
}

// The writes of the set, in their phases; `onlyOnACopy` says why they are
// sound on a fresh copy only, where a cut power could leave a third file.
std::vector<ByteWrite> plan(const FileReader& file, const std::vector<NewChapter>& chapters, std::int64_t duration,
                            std::string& how, std::string& onlyOnACopy) {
    const auto copyOnly = [&](const char* why) {
        if (onlyOnACopy.empty()) onlyOnACopy = why;
    };
    const Element head = elementAt(file, 0, file.size());
    if (head.id != idEbml) throw Unsure{"not an EBML file"};
    const Element segment = elementAt(file, head.end(), file.size());
    if (segment.id != idSegment) throw Unsure{"no Segment after the EBML header"};
    const std::vector<Element> children = childrenOf(file, segment.data(), segment.end());

    std::uint64_t firstCluster = segment.end();
    std::vector<const Element*> oldChapters;
    for (const Element& child : children) {
        if (child.id == idCluster) firstCluster = std::min(firstCluster, child.offset);
        if (child.id == idChapters) oldChapters.push_back(&child);
    }
    // Readers take two together; voided one at a time, they would show a third set.
    if (oldChapters.size() > 1) copyOnly("two Chapters elements, which readers take together");
    const ChosenSeekHead seekHead = chooseSeekHead(file, children);
    const Room seekRoom = seekHeadRoom(children, seekHead.element);

    const Bytes newChapters = chaptersElement(chapters, duration);
    std::vector<ByteWrite> writes;
    std::uint64_t chaptersAt = 0;
    if (const Element* room = voidFor(children, seekRoom, newChapters.size())) {
        // The new element takes the Void's end; the Void, shrunk, ends where it starts.
        chaptersAt = room->end() - newChapters.size();
        writes.push_back({chaptersAt, newChapters, writeChapters});
        Bytes sizeField;
        addSize(sizeField, room->size - newChapters.size(), room->sizeLength);
        writes.push_back({room->offset + 1, sizeField, openVoid});
        how = "set in place (into a Void)";
    } else {
        if (segment.end() != file.size()) throw Unsure{"no Void holds the chapters, and data follows the Segment"};
        // With no Cluster before it, the appended element would be met beside the old one.
        if (!oldChapters.empty() && firstCluster == segment.end()) copyOnly("no Cluster before the chapters appended");
        const std::uint64_t grown = segment.size + newChapters.size();
        if (!fitsSize(grown, segment.sizeLength)) throw Unsure{"the Segment's size field cannot hold its new size"};
        Bytes sizeField;
        addSize(sizeField, grown, segment.sizeLength);
        // A size torn between old and new bytes could cut the Segment short.
        const std::uint64_t sizeAt = segment.data() - static_cast<std::uint64_t>(segment.sizeLength);
        if (!inplace::inOneSector(sizeAt, sizeField.size())) copyOnly("the Segment's size spans two sectors");
        // Past the file's end, written first; inside the Segment it lies after the Clusters, unnamed.
        chaptersAt = file.size();
        writes.push_back({chaptersAt, newChapters, writeChapters});
        writes.push_back({sizeAt, sizeField, writeChapters});
        how = "set in place (appended to the Segment)";
    }

    // Old Chapters before the Clusters are what readers take, whatever the SeekHead names: the new
    // element and its name may then land in any order.
    const bool oldAreMet = !oldChapters.empty() && oldChapters.front()->offset < firstCluster;
    if (seekHead.element != nullptr) {
        ByteWrite naming = seekHeadWrite(file, seekHead, seekRoom, chaptersAt - segment.data(), onlyOnACopy);
        if (oldAreMet) naming.phase = writeChapters;
        if (!naming.bytes.empty()) writes.push_back(std::move(naming));
    } else if (!oldChapters.empty()) {
        // Until the new element is met, none would be: a file without chapters.
        copyOnly("no SeekHead to lead readers to the new chapters while the old are voided");
    } else if (chaptersAt > firstCluster) {
        throw Unsure{"no SeekHead to name chapters after the Clusters"};
    }

    for (const Element* old : oldChapters) {
        const std::uint64_t total = old->end() - old->offset;
        if (old->headerSize >= 5 && total - 4 < (std::uint64_t(1) << 21) - 1) {
            // The ID's last three bytes made the size of a Void over the rest: an
            // element no reader knows, which every one skips whichever of those
            // bytes landed, so they may lie across sectors; then its first byte,
            // alone, makes it that Void, its content zeroed beside it.
            Bytes tail;
            addSize(tail, total - 4, 3);
            writes.push_back({old->offset + 1, tail, voidOld});
            // Its own size field stays as it is until the Void is whole: the unknown element's size.
            const std::uint64_t content = total - old->headerSize;
            if (content > 0 && content <= (std::uint64_t(1) << 20))
                writes.push_back(inplace::zeros(old->offset + old->headerSize, content, zeroOld));
            writes.push_back({old->offset, {static_cast<std::uint8_t>(idVoid)}, zeroOld});
            continue;
        }
        // A Void header over the old one's, as long (at most nine bytes), so that one sector holds it.
        const int length = std::min(static_cast<int>(old->headerSize) - 1, 8);
        Bytes header{static_cast<std::uint8_t>(idVoid)};
        addSize(header, old->end() - old->offset - 1 - static_cast<std::uint64_t>(length), length);
        if (!inplace::inOneSector(old->offset, header.size())) copyOnly("the old Chapters' header spans two sectors");
        writes.push_back({old->offset, header, voidOld});
        const std::uint64_t rest = old->end() - old->offset - header.size();
        if (rest > 0 && rest <= (std::uint64_t(1) << 20)) writes.push_back(inplace::zeros(old->offset + header.size(), rest, zeroOld));
    }

    // The phases a placement leaves empty are closed up, so that they count from 0.
    std::vector<unsigned> used;
    for (const ByteWrite& write : writes) used.push_back(write.phase);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    for (ByteWrite& write : writes)
        write.phase = static_cast<unsigned>(std::lower_bound(used.begin(), used.end(), write.phase) - used.begin());
    if (!inplace::writesAreSound(writes, file.size() + newChapters.size())) throw Unsure{"overlapping writes"};
    return writes;
}

std::int64_t nanoseconds(std::int64_t value) { return value; }

// Sets the chapters where the file lies, or on a fresh copy (`inPlace`
// false), which is not synced phase by phase and may take any sound plan.
EditResult setChapters(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration,
                       const EditHooks& hooks, bool inPlace) {
    const Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return {EditResult::Untouched, "cannot open it for writing"};
    struct stat status;
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {EditResult::Untouched, "not a regular file"};
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const FileReader file(fd.get(), size);
    std::vector<ByteWrite> writes;
    std::string how, onlyOnACopy;
    try {
        writes = plan(file, chapters, duration, how, onlyOnACopy);
    } catch (const Unsure& unsure) {
        const bool noRoom = unsure.reason.rfind("no room", 0) == 0 || unsure.reason.rfind("no Void", 0) == 0;
        return {noRoom ? EditResult::NoRoom : EditResult::Untouched, unsure.reason};
    } catch (const std::exception& error) {  // libmatroska's own
        return {EditResult::Untouched, std::string("cannot render the chapters: ") + error.what()};
    }
    const int descriptor = fd.get();
    inplace::EditPlan edit;
    edit.writes = std::move(writes);
    edit.onlyOnACopy = std::move(onlyOnACopy);
    const auto check = [&](const inplace::EditPlan& applied, const std::vector<ByteWrite>& original, std::uint64_t newSize) {
        std::string problem;
        const auto [before, after] = printsAround(descriptor, path, size, newSize, applied.writes, original,
                                                  [&] { problem = chaptersProblem(path, chapters, nanoseconds, 1); });
        if (!problem.empty()) return problem;
        problem = storedProblem(FileReader(descriptor, newSize), chapters, duration);
        if (!problem.empty()) return problem;
        if (before && before->writeInCluster) return std::string("a write lies inside a Cluster");
        problem = streamsChanged(before, after);
        if (!problem.empty()) return problem;
        if (after->tags != before->tags) return std::string("the file's tags changed");
        return std::string();
    };
    return applyChecked({descriptor, size, inPlace}, std::move(edit), check,
                        how + ": " + std::to_string(chapters.size()) + (chapters.size() == 1 ? " chapter" : " chapters"),
                        hooks);
}

}  // namespace

EditResult setMatroskaInPlace(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration,
                              const EditHooks& hooks) {
    return setChapters(path, chapters, duration, hooks, true);
}

std::optional<std::int64_t> matroskaDuration(const std::string& path) {
    constexpr std::uint32_t idInfo = 0x1549A966, idTimestampScale = 0x2AD7B1, idDuration = 0x4489;
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const FileReader file(fd.get(), static_cast<std::uint64_t>(status.st_size));
    try {
        const Element head = elementAt(file, 0, file.size());
        const Element segment = elementAt(file, head.end(), file.size());
        if (head.id != idEbml || segment.id != idSegment) return std::nullopt;
        for (std::uint64_t at = segment.data(); at < segment.end();) {
            const Element child = elementAt(file, at, segment.end());
            at = child.end();
            if (child.id == idCluster) break;  // Info comes before the media
            if (child.id != idInfo) continue;
            std::uint64_t scale = 1000000;
            std::optional<long double> duration;
            for (const Element& field : childrenOf(file, child.data(), child.end())) {
                std::uint8_t bytes[8];
                if (field.size > 8 || !file.read(field.data(), bytes, static_cast<std::size_t>(field.size))) continue;
                const std::uint64_t value = inplace::beUnsigned(bytes, static_cast<std::size_t>(field.size));
                if (field.id == idTimestampScale && value > 0) scale = value;
                if (field.id == idDuration && field.size == 4) {
                    float number;
                    const auto bits = static_cast<std::uint32_t>(value);
                    std::memcpy(&number, &bits, 4);
                    duration = number;
                } else if (field.id == idDuration && field.size == 8) {
                    double number;
                    std::memcpy(&number, &value, 8);
                    duration = number;
                }
            }
            if (!duration || !(*duration > 0) || *duration * scale > 9e18L) return std::nullopt;
            return static_cast<std::int64_t>(*duration * scale);
        }
    } catch (const Unsure&) {
    }
    return std::nullopt;
}

EditResult writeMatroskaCopy(const std::string& in, const std::string& out, const std::vector<NewChapter>& chapters,
                            std::int64_t duration) {
    if (!copyWholeFile(in, out)) return {EditResult::Untouched, "cannot copy the input"};
    return setChapters(out, chapters, duration, {}, false);
}

}  // namespace chapters_set
