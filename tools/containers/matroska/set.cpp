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

Bytes unsignedElement(std::uint32_t id, std::uint64_t value) {
    Bytes content;
    for (int shift = 56; shift >= 0; shift -= 8)
        if (!content.empty() || (value >> shift) != 0 || shift == 0) content.push_back(static_cast<std::uint8_t>(value >> shift));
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
        Seek seek{0, 0};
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
        const Bytes position = unsignedElement(idSeekPosition, seek.position);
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

// `bytes` at the start of `room`, the rest of it a Void.
void fillRoom(const Room& room, Bytes bytes, std::vector<ByteWrite>& writes) {
    const std::uint64_t left = room.end - room.start - bytes.size();
    if (left > 0) {
        // Old chapter bytes inside the room are zeroed; a large Void keeps its content.
        const Bytes filler = voidOf(left, left <= (std::uint64_t(1) << 20));
        bytes.insert(bytes.end(), filler.begin(), filler.end());
    }
    writes.push_back({room.start, std::move(bytes)});
}

// The SeekHead the new Chapters get named in: the one that names Chapters,
// if one does, else the first; its seeks without the old Chapters.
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
    chosen.seeks.erase(std::remove_if(chosen.seeks.begin(), chosen.seeks.end(),
                                      [](const Seek& seek) { return seek.id == idChapters; }),
                       chosen.seeks.end());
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

// The other rooms: runs of Voids and old Chapters outside the SeekHead's.
std::vector<Room> freeRooms(const std::vector<Element>& children, const Element* seekHead, const Room& seekRoom) {
    std::vector<Room> rooms;
    for (const Element& child : children) {
        const bool free = child.id == idVoid || child.id == idChapters;
        const bool inSeekRoom = seekHead != nullptr && child.offset >= seekRoom.start && child.end() <= seekRoom.end;
        if (!free || inSeekRoom) continue;
        if (!rooms.empty() && rooms.back().end == child.offset) rooms.back().end = child.end();
        else rooms.push_back({child.offset, child.end()});
    }
    return rooms;
}

// Places the new Chapters: in the first room they fit, else at the end of
// the Segment, which must end the file, its size grown. Returns where they go.
std::uint64_t placeChapters(const FileReader& file, const Element& segment, const std::optional<Room>& slot,
                            const Bytes& newChapters, std::vector<ByteWrite>& writes, std::string& how) {
    if (slot) {
        fillRoom(*slot, newChapters, writes);
        how = "set in place (into a Void)";
        return slot->start;
    }
    if (segment.end() != file.size()) throw Unsure{"no Void holds the chapters, and data follows the Segment"};
    const std::uint64_t grown = segment.size + newChapters.size();
    if (!fitsSize(grown, segment.sizeLength)) throw Unsure{"the Segment's size field cannot hold its new size"};
    Bytes sizeField;
    addSize(sizeField, grown, segment.sizeLength);
    writes.push_back({segment.data() - static_cast<std::uint64_t>(segment.sizeLength), sizeField});
    writes.push_back({file.size(), newChapters});
    how = "set in place (appended to the Segment)";
    return file.size();
}

std::vector<ByteWrite> plan(const FileReader& file, const std::vector<NewChapter>& chapters, std::int64_t duration,
                            std::string& how) {
    const Element head = elementAt(file, 0, file.size());
    if (head.id != idEbml) throw Unsure{"not an EBML file"};
    const Element segment = elementAt(file, head.end(), file.size());
    if (segment.id != idSegment) throw Unsure{"no Segment after the EBML header"};
    const std::vector<Element> children = childrenOf(file, segment.data(), segment.end());

    std::uint64_t firstCluster = segment.end();
    for (const Element& child : children)
        if (child.id == idCluster) firstCluster = std::min(firstCluster, child.offset);
    ChosenSeekHead seekHead = chooseSeekHead(file, children);
    const Room seekRoom = seekHeadRoom(children, seekHead.element);
    const std::vector<Room> rooms = freeRooms(children, seekHead.element, seekRoom);

    const Bytes newChapters = chaptersElement(chapters, duration);
    std::vector<ByteWrite> writes;
    std::optional<Room> slot;
    for (const Room& room : rooms)
        if (fits(room, newChapters.size())) {
            slot = room;
            break;
        }
    const std::uint64_t chaptersAt = placeChapters(file, segment, slot, newChapters, writes, how);
    // Old Chapters outside the slot become Voids, zeroed.
    for (const Element& child : children)
        if (child.id == idChapters && !(slot && child.offset >= slot->start && child.end() <= slot->end))
            writes.push_back({child.offset, voidOf(child.end() - child.offset, true)});

    if (seekHead.element != nullptr) {
        seekHead.seeks.push_back({idChapters, chaptersAt - segment.data()});
        const Bytes rebuilt = seekHeadOf(seekHead.seeks, seekHead.crc);
        if (!fits(seekRoom, rebuilt.size())) throw Unsure{"no room in the SeekHead for the chapters"};
        fillRoom(seekRoom, rebuilt, writes);
    } else if (chaptersAt > firstCluster) {
        throw Unsure{"no SeekHead to name chapters after the Clusters"};
    }
    if (!inplace::writesAreSound(std::vector<ByteWrite>(writes.begin(), writes.end()), file.size() + newChapters.size()))
        throw Unsure{"overlapping writes"};
    return writes;
}

std::int64_t nanoseconds(std::int64_t value) { return value; }

}  // namespace

EditResult setMatroskaInPlace(const std::string& path, const std::vector<NewChapter>& chapters, std::int64_t duration,
                              const EditHooks& hooks) {
    const Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return {EditResult::Untouched, "cannot open it for writing"};
    struct stat status;
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {EditResult::Untouched, "not a regular file"};
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const FileReader file(fd.get(), size);
    std::vector<ByteWrite> writes;
    std::string how;
    try {
        writes = plan(file, chapters, duration, how);
    } catch (const Unsure& unsure) {
        const bool noRoom = unsure.reason.rfind("no room", 0) == 0 || unsure.reason.rfind("no Void", 0) == 0;
        return {noRoom ? EditResult::NoRoom : EditResult::Untouched, unsure.reason};
    } catch (const std::exception& error) {  // libmatroska's own
        return {EditResult::Untouched, std::string("cannot render the chapters: ") + error.what()};
    }
    const int descriptor = fd.get();
    inplace::EditPlan edit;
    edit.writes = std::move(writes);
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
    return applyChecked({descriptor, size}, std::move(edit), check,
                        how + ": " + std::to_string(chapters.size()) + (chapters.size() == 1 ? " chapter" : " chapters"),
                        hooks);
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
    return setMatroskaInPlace(out, chapters, duration);
}

}  // namespace chapters_set
