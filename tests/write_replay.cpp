// SPDX-License-Identifier: MIT
#include "write_replay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

extern "C" {
#include <libavformat/avformat.h>
}

namespace replay {
namespace {

// A file in memory as libavformat reads it.
struct MemoryInput {
    // Borrowed, not copied: the bytes must outlive the AVIOContext that reads through this struct.
    const Bytes* data;
    std::size_t position = 0;
};

// The read callback given to avio_alloc_context. It may return fewer bytes than asked, and reports
// the end as AVERROR_EOF, not as 0. The position can lie past the end after a seek, so the test is
// >= and comes before the subtraction, which would otherwise wrap.
int readMemory(void* opaque, std::uint8_t* buffer, int size) {
    auto& in = *static_cast<MemoryInput*>(opaque);
    if (in.position >= in.data->size()) return AVERROR_EOF;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(size), in.data->size() - in.position);
    std::memcpy(buffer, in.data->data() + in.position, count);
    in.position += count;
    return static_cast<int>(count);
}

// The seek callback. AVSEEK_SIZE asks for the length and must leave the position alone; the mask
// with 3 drops extra flags such as AVSEEK_FORCE before the origin is compared. With 100 bytes,
// SEEK_END and -10 give position 90. A target past the end is accepted and the next read then
// reports the end; one before the start is refused.
std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
    auto& in = *static_cast<MemoryInput*>(opaque);
    if (whence & AVSEEK_SIZE) return static_cast<std::int64_t>(in.data->size());
    const std::int64_t base = (whence & 3) == SEEK_CUR ? static_cast<std::int64_t>(in.position)
                              : (whence & 3) == SEEK_END ? static_cast<std::int64_t>(in.data->size()) : 0;
    if (base + offset < 0) return -1;
    in.position = static_cast<std::size_t>(base + offset);
    return base + offset;
}

// Xors in each byte and then multiplies, as FNV-1a does, so the order of bytes counts as well as
// their values. The hash goes on from the value passed in, which lets view chain all packets of a
// stream into one number; overflow wraps, as unsigned arithmetic does.
void mix(std::uint64_t& hash, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
}

bool contains(const std::vector<std::string>& titles, const std::string& title) {
    return std::find(titles.begin(), titles.end(), title) != titles.end();
}

// The writes of each phase, in order; a truncation is a phase of its own.
struct Phase {
    std::vector<inplace::ByteWrite> writes;
    bool truncate = false;
    std::uint64_t size = 0;
};

// Starts with one open phase and adds to the last one. Two writes, a sync, a truncation and a sync
// give three phases: the two writes, the truncation, and an empty one left open by the last sync.
// firstBadSectorState finds no dirty sector in an empty phase and so tests nothing there.
std::vector<Phase> phasesOf(const std::vector<RecordingIo::Step>& steps) {
    std::vector<Phase> phases(1);
    for (const RecordingIo::Step& step : steps) {
        if (step.sync) {
            // A sync with nothing before it, or right after another, opens no new phase, so the
            // phase numbers in messages count only phases that changed something.
            if (!phases.back().writes.empty() || phases.back().truncate) phases.emplace_back();
        } else if (step.truncate) {
            if (!phases.back().writes.empty()) phases.emplace_back();
            phases.back().truncate = true;
            phases.back().size = step.size;
        } else {
            phases.back().writes.push_back(step.write);
        }
    }
    return phases;
}

// True when every Ogg page of `data` holds its CRC. libavformat does not
// look; libogg, which the Vorbis and Opus tools read through, drops a page
// that fails it, so a torn page is judged as a file that does not open.
bool oggPagesWhole(const Bytes& data) {
    std::uint32_t table[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        // Ogg's CRC takes the highest bit first, so the byte sits in the top eight bits and is
        // shifted out to the left, unlike the reflected CRC-32 of zlib.
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    // A page is a 27-byte header, a table of segment lengths whose count is byte 26, and the
    // segments. Two segments of 255 and 10 bytes make 27 + 2 + 265 = 294 bytes. Each length is
    // checked against the data before anything behind it is read.
    for (std::size_t at = 0; at + 27 <= data.size();) {
        if (std::memcmp(&data[at], "OggS", 4) != 0) return false;
        const std::size_t segments = data[at + 26];
        if (at + 27 + segments > data.size()) return false;
        std::size_t size = 27 + segments;
        for (std::size_t s = 0; s < segments; ++s) size += data[at + 27 + s];
        if (at + size > data.size()) return false;
        std::uint32_t crc = 0;
        for (std::size_t i = 0; i < size; ++i) {
            // The checksum covers its own field, bytes 22 to 25, as zeros, so those bytes are
            // replaced while summing.
            const std::uint8_t byte = (i >= 22 && i < 26) ? 0 : data[at + i];
            crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
        }
        // Stored lowest byte first. The top byte is made unsigned before the shift, since shifting
        // it by 24 as an int could reach the sign bit.
        const std::uint32_t stored = data[at + 22] | data[at + 23] << 8 | data[at + 24] << 16 | std::uint32_t(data[at + 25]) << 24;
        if (crc != stored) return false;
        at += size;
    }
    return true;
}

// How `v` differs from `want`: the first tag or the chapter titles.
std::string howItDiffers(const FileView& v, const FileView& want) {
    // Only the first difference is told: a tag missing or changed, then a tag too many, then the
    // titles. The result is text for a failure message; the verdict itself comes from
    // oneOrTheOther.
    for (const auto& [key, value] : want.tags) {
        const auto found = v.tags.find(key);
        if (found == v.tags.end()) return "no tag " + key;
        if (found->second != value) return "tag " + key + " is \"" + found->second + "\"";
    }
    for (const auto& [key, value] : v.tags)
        if (!want.tags.count(key)) return "a tag " + key;
    if (v.titles != want.titles) return std::to_string(v.titles.size()) + " chapters, \"" +
                                        (v.titles.empty() ? std::string() : v.titles.front()) + "\" first";
    return "the same";
}

}  // namespace

// Calls are counted from 0, so the default of -1 fails none. A failing write of 100 bytes puts 50
// in the file and returns 50, or with failHalfway off leaves the file untouched and returns 0.
std::size_t RecordingIo::write(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    const bool failing = writes++ == failWrite;
    const std::size_t allowed = failing ? (failHalfway ? count / 2 : 0) : count;
    const std::size_t done = allowed == 0 ? 0 : inplace::EditIo::write(fd, offset, bytes, allowed);
    // What is recorded is what landed, `done` bytes, not what was asked for, so a replay of a
    // failed edit shows the file as it was left.
    steps.push_back({false, {offset, Bytes(bytes, bytes + done), 0}});
    // Set last, so that neither the real write nor the recording can overwrite the error the
    // caller is to see.
    if (failing) errno = ENOSPC;
    return done;
}

// The step is recorded before the failure is decided, so a failed sync still ends a phase in
// phasesOf. The real sync is not run in that case.
bool RecordingIo::sync(int fd) {
    steps.push_back({true, {}});
    if (syncs++ == failSync) {
        errno = EIO;
        return false;
    }
    return inplace::EditIo::sync(fd);
}

bool RecordingIo::truncate(int fd, std::uint64_t size) {
    steps.push_back({false, {}, true, size});
    return inplace::EditIo::truncate(fd, size);
}

// Opens the bytes through the two callbacks above, notes streams, titles and tags, then reads
// every packet to hash it. When the format refuses the data, `opened` stays false and the rest
// stays empty, which badState reports first.
FileView view(const Bytes& data, const char* format) {
    FileView out;
    if (std::string(format) == "ogg" && !oggPagesWhole(data)) return out;
    MemoryInput input{&data};
    // Must come from av_malloc, because libavformat may free or replace the buffer while it reads.
    auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 14));
    AVIOContext* io = avio_alloc_context(buffer, 1 << 14, 0, &input, readMemory, nullptr, seekMemory);
    AVFormatContext* context = avformat_alloc_context();
    // Set before opening, which marks the input as the caller's own: closing the context leaves
    // `io` alone, and it is freed at the end of this function.
    context->pb = io;
    if (avformat_open_input(&context, nullptr, av_find_input_format(format), nullptr) == 0) {
        out.opened = true;
        std::vector<int> keys;
        int withoutId = 0;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVStream* s = context->streams[i];
            // Keyed by the container's id where there is one, so a stream is still recognised when
            // others come or go around it. The rest count down from -1 and cannot meet a positive
            // id: ids 1, 0, 0 give keys 1, -1, -2.
            keys.push_back(s->id > 0 ? s->id : -1 - withoutId++);
            StreamView& v = out.streams[keys.back()];
            v.type = s->codecpar->codec_type;
            v.codec = s->codecpar->codec_id;
            // Streams that only carry chapters: timed thumbnails, and data streams the demuxer
            // itself has set to be discarded. An edit may add, change or remove these, so badState
            // does not hold them to the original.
            v.chapterData = (s->disposition & AV_DISPOSITION_TIMED_THUMBNAILS) ||
                            (s->discard == AVDISCARD_ALL && s->codecpar->codec_type == AVMEDIA_TYPE_DATA);
        }
        for (unsigned i = 0; i < context->nb_chapters; ++i) {
            const AVDictionaryEntry* title = av_dict_get(context->chapters[i]->metadata, "title", nullptr, 0);
            // A chapter without a title is kept as an empty one, so the list still has one entry
            // per chapter.
            out.titles.push_back(title ? title->value : "");
        }
        const auto tagsOf = [&](const AVDictionary* m, const std::string& prefix) {
            // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the last
            // one back moves on to the next.
            for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(m, "", e, AV_DICT_IGNORE_SUFFIX));)
                out.tags[prefix + e->key] = e->value;
        };
        tagsOf(context->metadata, "");
        // A stream's tags by its key; those of chapter data are the chapters' own.
        for (unsigned i = 0; i < context->nb_streams; ++i)
            if (!out.streams[keys[i]].chapterData) tagsOf(context->streams[i]->metadata, std::to_string(keys[i]) + ":");
        AVPacket* packet = av_packet_alloc();
        // Ends on a read error as well as at the end of the file. Packets lost to an error change
        // the stream's hash, so badState sees them.
        while (av_read_frame(context, packet) >= 0) {
            StreamView& v = out.streams[keys[static_cast<std::size_t>(packet->stream_index)]];
            // The times are hashed with the data, so a sample whose bytes are intact but whose
            // timing moved is still noticed.
            mix(v.packets, &packet->pts, sizeof packet->pts);
            mix(v.packets, &packet->dts, sizeof packet->dts);
            mix(v.packets, packet->data, static_cast<std::size_t>(packet->size));
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        avformat_close_input(&context);
    } else {
        // avformat_open_input frees the context and nulls the pointer when it fails, so this call
        // then has nothing to free.
        avformat_free_context(context);
    }
    // Freed through `io`, as the buffer may no longer be the one allocated above, and before
    // avio_context_free, which does not free it. Both wait until the format context is done with
    // them.
    av_freep(&io->buffer);
    avio_context_free(&io);
    return out;
}

// Tags are not looked at, and neither is a lost chapter: with original titles A and B, a state
// showing only A passes. Callers that need whole old or whole new metadata compare it themselves,
// as firstBadSectorState does.
std::string badState(const FileView& original, const FileView& state, const FileView* edited) {
    if (!state.opened) return "does not open";
    for (const auto& [key, was] : original.streams) {
        if (was.chapterData) continue;
        const auto found = state.streams.find(key);
        if (found == state.streams.end()) return "stream " + std::to_string(key) + " is gone";
        if (found->second.type != was.type || found->second.codec != was.codec || found->second.packets != was.packets)
            return "stream " + std::to_string(key) + " reads otherwise";
    }
    for (const auto& [key, now] : state.streams) {
        const auto found = original.streams.find(key);
        // A key that belonged to chapter data in the original and now reads as an ordinary stream
        // counts as appearing too.
        if (!now.chapterData && (found == original.streams.end() || found->second.chapterData))
            return "stream " + std::to_string(key) + " appears";
    }
    for (const std::string& title : state.titles) {
        // Without `edited` an empty title is refused even if the original has one; with it, an
        // empty title passes when either file has one.
        const bool known = edited ? contains(original.titles, title) || contains(edited->titles, title)
                                  : !title.empty() && contains(original.titles, title);
        if (!known) return "a chapter titled \"" + title + "\"";
    }
    return {};
}

// `count` must not exceed the bytes of the write; a smaller one lands only its start. Four bytes
// at offset 12 of a 10-byte state grow it to 16, with bytes 10 and 11 zero.
void land(Bytes& state, const inplace::ByteWrite& write, std::size_t count) {
    if (state.size() < write.offset + count) state.resize(static_cast<std::size_t>(write.offset + count), 0);
    std::copy(write.bytes.begin(), write.bytes.begin() + static_cast<std::ptrdiff_t>(count),
              state.begin() + static_cast<std::ptrdiff_t>(write.offset));
}

std::string firstBadPrefix(const Bytes& original, const std::vector<RecordingIo::Step>& steps, const char* format,
                           const FileView* edited, std::size_t cutsPerWrite, std::uint64_t sector) {
    const FileView before = view(original, format);
    if (!before.opened) return "the original does not open";
    Bytes state = original;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Here writes land strictly in the order they were made, so a sync changes nothing.
        if (steps[i].sync) continue;
        if (steps[i].truncate) {
            state.resize(static_cast<std::size_t>(steps[i].size));
            continue;
        }
        const inplace::ByteWrite& w = steps[i].write;
        const std::size_t n = w.bytes.size();
        // A write of 1000 bytes with 64 cuts is stepped by 15; one of 50 bytes would give 0 and is
        // raised to 1, which tries every byte.
        const std::size_t stride = cutsPerWrite == 0 ? 1 : std::max<std::size_t>(1, n / cutsPerWrite);
        // The step is clamped to n so that the whole write is tried last, and n + 1 then ends the
        // loop. With n = 10 and a stride of 4 the cuts are 1, 5, 9 and 10.
        for (std::size_t cut = 1; cut <= n; cut = (cut == n) ? n + 1 : std::min(n, cut + stride)) {
            // A cut inside a sector lands the whole sector or none of it.
            if (cut < n && (w.offset + cut) % sector != 0) continue;
            // Each cut starts from the file before this write, so no cut builds on another.
            Bytes cutState = state;
            land(cutState, w, cut);
            const std::string bad = badState(before, view(cutState, format), edited);
            if (!bad.empty())
                return "after write " + std::to_string(i) + " (at " + std::to_string(w.offset) + ", " + std::to_string(n) +
                       " bytes) cut at " + std::to_string(cut) + ": " + bad;
        }
        land(state, w, n);
    }
    return {};
}

// Runs through the phases twice: first landing everything, to learn what the finished file reads
// as, then again from the original, trying partial landings of each phase on top of all earlier
// ones complete.
std::string firstBadSectorState(const Bytes& original, const std::vector<RecordingIo::Step>& steps, const char* format,
                                const Bytes* edited) {
    const FileView before = view(original, format);
    if (!before.opened) return "the original does not open";
    const std::vector<Phase> phases = phasesOf(steps);
    Bytes state = original;
    for (const Phase& phase : phases) {
        for (const inplace::ByteWrite& w : phase.writes) land(state, w, w.bytes.size());
        if (phase.truncate) state.resize(static_cast<std::size_t>(phase.size));
    }
    const FileView after = view(edited ? *edited : state, format);
    const auto oneOrTheOther = [&](const FileView& v) {
        // Tags and titles must come from the same side: old tags with new titles are neither file
        // and fail.
        return (v.tags == before.tags && v.titles == before.titles) || (v.tags == after.tags && v.titles == after.titles);
    };
    state = original;
    for (std::size_t p = 0; p < phases.size(); ++p) {
        const Phase& phase = phases[p];
        Bytes landed = state;
        std::set<std::uint64_t> dirty512;
        for (const inplace::ByteWrite& w : phase.writes) {
            land(landed, w, w.bytes.size());
            // From the sector of the first byte to that of the last: 100 bytes at offset 1000
            // dirty sectors 1 and 2. The size is tested first, since an empty write has no last
            // byte and the subtraction could wrap.
            for (std::uint64_t s = w.offset / 512; w.bytes.size() && s <= (w.offset + w.bytes.size() - 1) / 512; ++s)
                dirty512.insert(s);
        }
        // A truncation is taken as happening whole or not at all, so only its result is judged and
        // no sectors are split.
        if (phase.truncate) {
            landed.resize(static_cast<std::size_t>(phase.size));
            const FileView v = view(landed, format);
            std::string bad = badState(before, v, &after);
            if (bad.empty() && !oneOrTheOther(v)) bad = "tags or chapters of a third file";
            if (!bad.empty()) return "phase " + std::to_string(p) + ", the truncation: " + bad;
            state = std::move(landed);
            continue;
        }
        // A file that grows may be grown before any of its new bytes land.
        Bytes base = state;
        if (base.size() < landed.size()) base.resize(landed.size(), 0);
        for (const std::uint64_t sector : {512u, 4096u}) {
            std::vector<std::uint64_t> dirty;
            // The set is sorted, so 512-byte sectors that share a larger one are neighbours and
            // comparing with the last is enough. At 4096 bytes, sectors 6, 7 and 8 become 0 and 1.
            for (std::uint64_t s : dirty512)
                if (dirty.empty() || dirty.back() != s * 512 / sector) dirty.push_back(s * 512 / sector);
            const std::size_t n = dirty.size();
            std::vector<std::vector<bool>> subsets;
            if (n <= 8) {
                // Each bit of the mask says whether one sector landed, so 8 sectors make 256
                // states.
                for (std::uint32_t mask = 0; mask < (1u << n); ++mask) {
                    subsets.emplace_back(n);
                    for (std::size_t i = 0; i < n; ++i) subsets.back()[i] = (mask >> i) & 1;
                }
            } else {
                // Beyond 8 sectors the count grows as 1 + 4n instead of doubling with each: 9
                // sectors make 37 subsets, not 512.
                subsets.emplace_back(n, false);
                for (std::size_t i = 0; i < n; ++i) {
                    subsets.emplace_back(n, false), subsets.back()[i] = true;
                    subsets.emplace_back(n, true), subsets.back()[i] = false;
                    subsets.emplace_back(n, false);
                    subsets.emplace_back(n, false);
                    // The last two subsets get the first i + 1 sectors and the last i + 1. With n
                    // = 9 and i = 2 these are 0 to 2 and 6 to 8; at the last i both hold every
                    // sector, so the phase landed whole is judged as well.
                    for (std::size_t j = 0; j <= i; ++j) subsets[subsets.size() - 2][j] = subsets.back()[n - 1 - j] = true;
                }
            }
            for (const std::vector<bool>& subset : subsets) {
                // Nothing landed of a phase that does not grow the file is the state before it, judged already.
                if (std::none_of(subset.begin(), subset.end(), [](bool b) { return b; }) && base.size() == state.size())
                    continue;
                Bytes cut = base;
                std::string which;
                for (std::size_t i = 0; i < n; ++i) {
                    if (!subset[i]) continue;
                    const std::size_t from = static_cast<std::size_t>(dirty[i] * sector);
                    // The file may end inside its last sector. `cut` and `landed` have the same
                    // length here, so one bound serves both.
                    const std::size_t to = std::min(cut.size(), static_cast<std::size_t>((dirty[i] + 1) * sector));
                    std::copy(landed.begin() + static_cast<std::ptrdiff_t>(from), landed.begin() + static_cast<std::ptrdiff_t>(to),
                              cut.begin() + static_cast<std::ptrdiff_t>(from));
                    which += " " + std::to_string(dirty[i]);
                }
                const FileView v = view(cut, format);
                std::string bad = badState(before, v, &after);
                if (bad.empty() && !oneOrTheOther(v))
                    bad = "tags or chapters of a third file (against the old: " + howItDiffers(v, before) +
                          "; the new: " + howItDiffers(v, after) + ")";
                if (!bad.empty())
                    return "phase " + std::to_string(p) + ", " + std::to_string(sector) + "-byte sectors" +
                           (which.empty() ? std::string(" none") : which) + " landed: " + bad;
            }
        }
        // The sync that ends a phase means all of it is on disk, so the next phase starts from the
        // complete result.
        state = std::move(landed);
    }
    return {};
}

// The returned hook keeps a reference to `phases`, which must outlive it, and sets it afresh on
// each call.
std::function<void(inplace::EditPlan&)> swappingPhases(unsigned swapped, unsigned& phases) {
    return [swapped, &phases](inplace::EditPlan& plan) {
        phases = 0;
        // The highest phase number plus one, taken before the swap; a plan without writes gives 0.
        for (const inplace::ByteWrite& w : plan.writes) phases = std::max(phases, w.phase + 1);
        for (inplace::ByteWrite& w : plan.writes)
            w.phase = w.phase == swapped ? swapped + 1 : w.phase == swapped + 1 ? swapped : w.phase;
    };
}

}  // namespace replay
