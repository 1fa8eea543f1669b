// SPDX-License-Identifier: MIT
#include "inplace_verify.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "chapters.h"
#include "file_names.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace inplace {
namespace {

// Packets read from the start of the file for the comparison; the rest are
// known unchanged by their index entries, which lie outside every write.
constexpr int packetsCompared = 256;

// A 64-bit running digest; the data is the file's own, not an adversary's.
class Digest {
public:
    // The old state takes part in each step, so the order of the values counts as well as the
    // values. From one state, two different values always lead to two different states.
    void add(std::uint64_t value) {
        state_ ^= value + 0x9E3779B97F4A7C15ull + (state_ << 6) + (state_ >> 2);
        state_ *= 0xBF58476D1CE4E5B9ull;
        state_ ^= state_ >> 31;
    }
    // The size goes in first, so data that differs only in trailing zeros still differs in digest.
    // Eleven bytes add the size 11, one 8-byte word, then the last three bytes padded with zeros.
    // Words are read in the machine's byte order, so digests compare only within one kind of
    // machine.
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        add(size);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            add(word);
        }
        std::uint64_t tail = 0;
        // Skipped when nothing is left, since data may be null for an empty input such as absent
        // extradata.
        if (size > i) std::memcpy(&tail, bytes + i, size - i);
        add(tail);
    }
    void add(const char* text) { add(text, text ? std::strlen(text) : 0); }
    std::uint64_t value() const { return state_; }

private:
    std::uint64_t state_ = 0x84222325CBF29CE4ull;
};

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// A file descriptor read by offset, optionally as it was before some writes.
struct DescriptorSource {
    int fd;
    std::uint64_t size;
    // Null to read the file as it now stands; otherwise the old bytes to lay over what is read.
    // Borrowed, not owned.
    const std::vector<ByteWrite>* original;
    // Kept here and not in the descriptor, which the before and after readings share while they
    // run at the same time.
    std::uint64_t position = 0;
};

// Read callback for libavformat: gives the number of bytes read or a negative error, and
// AVERROR_EOF at the end, not 0. The count is cut to what is left of the file, so a short read is
// reported only near the end.
int readSource(void* opaque, std::uint8_t* buffer, int wanted) {
    auto& source = *static_cast<DescriptorSource*>(opaque);
    if (source.position >= source.size) return AVERROR_EOF;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), source.size - source.position));
    if (!FileReader(source.fd, source.size).read(source.position, buffer, count)) return AVERROR(EIO);
    if (source.original) {
        const std::uint64_t start = source.position, end = start + count;
        // Lays the part of each old range that falls in this read over the fresh bytes. For a read
        // of [100, 200) and an old range of [150, 230), from is 150 and to is 200, so the first 50
        // old bytes land at buffer + 50. Ranges that only touch the read are skipped.
        for (const ByteWrite& old : *source.original) {
            const std::uint64_t oldEnd = old.offset + old.bytes.size();
            if (oldEnd <= start || old.offset >= end) continue;
            const std::uint64_t from = std::max(start, old.offset), to = std::min(end, oldEnd);
            std::memcpy(buffer + (from - start), old.bytes.data() + (from - old.offset), to - from);
        }
    }
    source.position += count;
    return static_cast<int>(count);
}

std::int64_t seekSource(void* opaque, std::int64_t offset, int whence) {
    auto& source = *static_cast<DescriptorSource*>(opaque);
    const auto size = static_cast<std::int64_t>(source.size);
    // A question about the size, not a move: the position must stay as it is.
    if (whence & AVSEEK_SIZE) return size;
    std::int64_t target;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = static_cast<std::int64_t>(source.position) + offset; break;
        case SEEK_END: target = size + offset; break;
        default: return AVERROR(EINVAL);
    }
    // Only a target before the start is refused; one past the end is accepted, and the next read
    // then reports the end of the file.
    if (target < 0) return AVERROR(EINVAL);
    source.position = static_cast<std::uint64_t>(target);
    return target;
}

struct IoFree {
    // The buffer is freed through the context because libavformat may have replaced the one first
    // given to it, and freeing the context does not free the buffer.
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

// The context keeps a pointer to source, so source must outlive it. On failure nothing is left
// allocated, as the buffer belongs to the context only once that exists.
AVIOContext* avioOver(DescriptorSource& source) {
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    if (buffer == nullptr) return nullptr;
    AVIOContext* io = avio_alloc_context(buffer, bufferSize, 0, &source, readSource, nullptr, seekSource);
    if (io == nullptr) av_free(buffer);
    return io;
}

// Both ranges are half open: a packet at 100 of 50 bytes misses a write at 150 but meets one at
// 149. An unknown position, which libavformat gives as -1, counts as no overlap.
bool overlaps(std::int64_t position, std::int64_t size, const EditPlan& plan) {
    if (position < 0 || size <= 0) return false;
    const auto start = static_cast<std::uint64_t>(position), end = start + static_cast<std::uint64_t>(size);
    for (const ByteWrite& write : plan.writes)
        if (start < write.offset + write.bytes.size() && write.offset < end) return true;
    return false;
}

// packetInWrites is only ever set, never cleared, so one flag gathers the answer over all the
// streams printed.
StreamPrint printOf(const AVStream& stream, const EditPlan& plan, bool& packetInWrites) {
    StreamPrint print;
    const AVCodecParameters& codec = *stream.codecpar;
    Digest parameters;
    for (std::int64_t value : {std::int64_t(codec.codec_type), std::int64_t(codec.codec_id),
                               std::int64_t(codec.codec_tag), std::int64_t(codec.format), codec.bit_rate,
                               std::int64_t(codec.width), std::int64_t(codec.height),
                               std::int64_t(codec.sample_rate), std::int64_t(codec.ch_layout.nb_channels),
                               std::int64_t(stream.disposition), std::int64_t(stream.time_base.num),
                               std::int64_t(stream.time_base.den)})
        parameters.add(static_cast<std::uint64_t>(value));
    parameters.add(codec.extradata, codec.extradata ? static_cast<std::size_t>(codec.extradata_size) : 0);
    print.parameters = parameters.value();

    Digest metadata;
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, which makes this a walk over
    // the whole dictionary. The digest depends on the order of the entries.
    while ((entry = av_dict_get(stream.metadata, "", entry, AV_DICT_IGNORE_SUFFIX))) {
        metadata.add(entry->key);
        metadata.add(entry->value);
    }
    print.metadata = metadata.value();

    Digest index;
    const int entries = avformat_index_get_entries_count(&stream);
    index.add(static_cast<std::uint64_t>(entries));
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(&stream), i);
        index.add(static_cast<std::uint64_t>(e->pos));
        index.add(static_cast<std::uint64_t>(e->timestamp));
        // Size and flags share one value, the flags in the low eight bits: size 5 with flags 1
        // gives 1281.
        index.add(static_cast<std::uint64_t>(e->size) << 8 | static_cast<std::uint64_t>(e->flags));
        if (overlaps(e->pos, e->size, plan)) packetInWrites = true;
    }
    print.index = index.value();
    return print;
}

}  // namespace

std::optional<FilePrint> fingerprint(int fd, std::uint64_t size, const std::string& name, const EditPlan& plan,
                                     const std::vector<ByteWrite>* original) {
    DescriptorSource source{fd, size, original};
    // Declared after source and before input, so that destruction closes the input first, then
    // frees the I/O context, while source is still there.
    std::unique_ptr<AVIOContext, IoFree> io(avioOver(source));
    if (!io) return std::nullopt;
    AVFormatContext* opened = avformat_alloc_context();
    if (opened == nullptr) return std::nullopt;
    // With pb set beforehand, libavformat treats the I/O as the caller's and does not free it on
    // closing, which leaves that to io.
    opened->pb = io.get();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "ignore_editlist", "1", 0);
    const int status = avformat_open_input(&opened, chapters_tool::fileUrl(name).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status < 0) return std::nullopt;  // avformat_open_input freed the context
    const std::unique_ptr<AVFormatContext, InputCloser> input(opened);
    const std::set<int> removed(plan.removedStreamIds.begin(), plan.removedStreamIds.end());

    // Streams are known by id where the container gives one (an MP4 track ID),
    // else by their order among the streams without (a cover, Matroska's tracks).
    std::vector<int> keys;
    int withoutId = 0;
    // Ids 1, 0, 2, 0 give the keys 1, -1, 2, -2; the negative keys cannot collide with a real id.
    for (unsigned i = 0; i < input->nb_streams; ++i)
        keys.push_back(input->streams[i]->id > 0 ? input->streams[i]->id : -1 - withoutId++);

    FilePrint print;
    print.chapters = input->nb_chapters;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        // A removed track is left out of the print, so that its presence before the edit and its
        // absence after do not show as a difference.
        if (removed.count(keys[i])) {
            input->streams[i]->discard = AVDISCARD_ALL;
            continue;
        }
        if (!print.streams.emplace(keys[i], printOf(*input->streams[i], plan, print.packetInWrites)).second)
            return std::nullopt;
    }

    // One digest per stream, so each stream's packets are summed up apart from how they interleave
    // with the others.
    std::map<int, Digest> packets;
    const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    // The end of the file and a read error both just end the loop; the print then covers the
    // packets read so far.
    for (int read = 0; read < packetsCompared && av_read_frame(input.get(), packet.get()) >= 0; ++read) {
        const int key = keys[static_cast<std::size_t>(packet->stream_index)];
        if (print.streams.count(key)) {
            Digest& digest = packets[key];
            digest.add(static_cast<std::uint64_t>(packet->pts));
            digest.add(static_cast<std::uint64_t>(packet->dts));
            digest.add(static_cast<std::uint64_t>(packet->flags));
            digest.add(packet->data, static_cast<std::size_t>(packet->size));
            if (overlaps(packet->pos, packet->size, plan)) print.packetInWrites = true;
        }
        av_packet_unref(packet.get());
    }
    // A stream that gave no packet among those read keeps 0 here, in the before and the after
    // alike.
    for (auto& [id, digest] : packets) {
        const auto found = print.streams.find(id);
        if (found != print.streams.end()) found->second.packets = digest.value();
    }
    return print;
}

// Nothing means the file could not be opened, which callers must keep apart from a count of 0, the
// result a successful removal needs.
std::optional<unsigned> libraryChapterCount(const std::string& path) {
    ChapterContext* handle = OpenMP4File(chapters_tool::fileUrl(path).c_str());
    if (handle == nullptr) return std::nullopt;
    const unsigned count = ReadChaptersCount(handle);
    CloseMP4File(handle);
    return count;
}

}  // namespace inplace
