// SPDX-License-Identifier: MIT
#include "edit/check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "chapters.h"
#include "io/file_names.h"
#include "containers/flac/strip.h"
#include "io/safe_open.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace inplace {
namespace {

// Packets read from the start of the file for the comparison, and the
// packet data read at most, whichever ends first: the rest are known
// unchanged by their index entries, which lie outside every write, and a
// high-bitrate video would otherwise have its first hundred megabytes read.
constexpr int packetsCompared = 256;
constexpr std::int64_t packetBytesCompared = 1 << 20;

// A 64-bit running digest; the data is the file's own, not an adversary's.
class Digest {
public:
    void add(std::uint64_t value) {
        state_ ^= value + 0x9E3779B97F4A7C15ull + (state_ << 6) + (state_ >> 2);
        state_ *= 0xBF58476D1CE4E5B9ull;
        state_ ^= state_ >> 31;
    }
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
        if (size > i) std::memcpy(&tail, bytes + i, size - i);
        add(tail);
    }
    void add(const char* text) { add(text, text ? std::strlen(text) : 0); }
    std::uint64_t value() const { return state_; }

private:
    std::uint64_t state_ = 0x84222325CBF29CE4ull;
};

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// A file descriptor read by offset, optionally as it was before some writes.
struct DescriptorSource {
    int fd;
    std::uint64_t size;
    const std::vector<ByteWrite>* original;
    std::uint64_t position = 0;
};

int readSource(void* opaque, std::uint8_t* buffer, int wanted) {
    auto& source = *static_cast<DescriptorSource*>(opaque);
    if (source.position >= source.size) return AVERROR_EOF;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), source.size - source.position));
    if (!FileReader(source.fd, source.size).read(source.position, buffer, count)) return AVERROR(EIO);
    if (source.original) {
        const std::uint64_t start = source.position, end = start + count;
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
    if (whence & AVSEEK_SIZE) return size;
    std::int64_t target;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = static_cast<std::int64_t>(source.position) + offset; break;
        case SEEK_END: target = size + offset; break;
        default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    source.position = static_cast<std::uint64_t>(target);
    return target;
}

struct IoFree {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

AVIOContext* avioOver(DescriptorSource& source) {
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    if (buffer == nullptr) return nullptr;
    AVIOContext* io = avio_alloc_context(buffer, bufferSize, 0, &source, readSource, nullptr, seekSource);
    if (io == nullptr) av_free(buffer);
    return io;
}

bool overlaps(std::int64_t position, std::int64_t size, const EditPlan& plan) {
    if (position < 0 || size <= 0) return false;
    const auto start = static_cast<std::uint64_t>(position), end = start + static_cast<std::uint64_t>(size);
    for (const ByteWrite& write : plan.writes)
        if (start < write.offset + write.bytes.size() && write.offset < end) return true;
    return false;
}

// libavformat's own reading of chapter data in an MP4: the text track a
// chapter reference names, which it turns into chapters and hides, and a
// disabled picture track it names. An enabled track stays a stream to keep,
// whatever refers to it.
bool readAsChapterData(const AVStream& stream) {
    if (stream.disposition & AV_DISPOSITION_TIMED_THUMBNAILS)
        return !(stream.disposition & AV_DISPOSITION_DEFAULT);
    return stream.discard == AVDISCARD_ALL && stream.codecpar->codec_type == AVMEDIA_TYPE_DATA &&
           stream.codecpar->codec_id == AV_CODEC_ID_BIN_DATA;
}

// Tags, less the Vorbis comments that carry chapters (CHAPTERnnnURL, say),
// which libavformat keeps as tags beside the chapters and a strip removes.
std::uint64_t dictionaryDigest(const AVDictionary* dictionary) {
    Digest digest;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX))) {
        if (isChapterKey(entry->key)) continue;
        digest.add(entry->key);
        digest.add(entry->value);
    }
    return digest.value();
}

// The stream's summary; `inWrite` is set when it is not chapter data and its
// index places a sample in one of the plan's writes.
StreamPrint streamPrint(const AVStream& stream, const EditPlan& plan, bool positions, bool& inWrite) {
    StreamPrint print;
    const AVCodecParameters& codec = *stream.codecpar;
    print.type = codec.codec_type;
    print.chapterData = readAsChapterData(stream);
    Digest parameters;
    for (std::int64_t value : {std::int64_t(codec.codec_type), std::int64_t(codec.codec_id),
                               std::int64_t(codec.codec_tag), std::int64_t(codec.format), codec.bit_rate,
                               std::int64_t(codec.width), std::int64_t(codec.height),
                               std::int64_t(codec.sample_rate), std::int64_t(codec.ch_layout.nb_channels),
                               std::int64_t(stream.disposition), std::int64_t(stream.time_base.num),
                               std::int64_t(stream.time_base.den)})
        parameters.add(static_cast<std::uint64_t>(value));
    print.parameters = parameters.value();
    Digest extradata;
    extradata.add(codec.extradata, codec.extradata ? static_cast<std::size_t>(codec.extradata_size) : 0);
    print.extradata = extradata.value();
    print.metadata = dictionaryDigest(stream.metadata);

    Digest index;
    const int entries = avformat_index_get_entries_count(&stream);
    index.add(static_cast<std::uint64_t>(entries));
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(&stream), i);
        if (positions) index.add(static_cast<std::uint64_t>(e->pos));
        index.add(static_cast<std::uint64_t>(e->timestamp));
        index.add(static_cast<std::uint64_t>(e->size) << 8 | static_cast<std::uint64_t>(e->flags));
        if (!print.chapterData && overlaps(e->pos, e->size, plan)) inWrite = true;
    }
    print.index = index.value();
    return print;
}

// EBML's variable-length integers: an element ID keeps its marker bits, a
// size loses them; a size of all ones is unknown.
struct Vint {
    std::uint64_t value = 0;
    std::uint64_t length = 0;
    bool unknown = false;
};

bool readVint(DescriptorSource& source, std::uint64_t at, bool keepMarker, Vint& out) {
    std::uint8_t bytes[8];
    source.position = at;
    const int got = readSource(&source, bytes, 8);
    if (got <= 0 || bytes[0] == 0) return false;
    int length = 1;
    while (!(bytes[0] & (0x80 >> (length - 1)))) ++length;
    if (length > got) return false;
    std::uint64_t value = keepMarker ? bytes[0] : bytes[0] & (0xFFu >> length);
    bool allOnes = value == (0xFFu >> length);
    for (int i = 1; i < length; ++i) {
        value = value << 8 | bytes[i];
        allOnes = allOnes && bytes[i] == 0xFF;
    }
    out = {value, static_cast<std::uint64_t>(length), !keepMarker && allOnes};
    return true;
}

// Where the Clusters of a Matroska file lie, as the file was: [start, end).
// Walked here on its own, apart from the planner, so that a planner that
// misplaces an element cannot mislead its own check. A cluster or element
// of unknown size, or a walk that fails, takes the rest of the file.
std::vector<std::pair<std::uint64_t, std::uint64_t>> clusterExtents(DescriptorSource& source) {
    constexpr std::uint64_t ebmlHeader = 0x1A45DFA3, segment = 0x18538067, cluster = 0x1F43B675;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> clusters;
    Vint id, size;
    if (!readVint(source, 0, true, id) || id.value != ebmlHeader) return clusters;
    std::uint64_t at = 0;
    if (!readVint(source, id.length, false, size) || size.unknown) return {{0, source.size}};
    at = id.length + size.length + size.value;
    if (!readVint(source, at, true, id) || id.value != segment || !readVint(source, at + id.length, false, size))
        return {{at, source.size}};
    at += id.length + size.length;
    const std::uint64_t end = size.unknown ? source.size : std::min(source.size, at + size.value);
    while (at < end) {
        if (!readVint(source, at, true, id) || !readVint(source, at + id.length, false, size) || size.unknown) {
            clusters.emplace_back(at, source.size);
            break;
        }
        const std::uint64_t next = at + id.length + size.length + size.value;
        if (id.value == cluster) clusters.emplace_back(at, std::min(next, source.size));
        if (next <= at) break;
        at = next;
    }
    return clusters;
}

bool writeInCluster(DescriptorSource& source, const EditPlan& plan) {
    for (const auto& [start, end] : clusterExtents(source))
        for (const ByteWrite& write : plan.writes)
            if (write.offset < end && start < write.offset + write.bytes.size()) return true;
    return false;
}

bool isMatroska(DescriptorSource& source) {
    Vint id;
    return readVint(source, 0, true, id) && id.value == 0x1A45DFA3;
}

std::string streamName(int key, const StreamPrint& print) {
    const char* type = av_get_media_type_string(static_cast<AVMediaType>(print.type));
    return "stream " + std::to_string(key) + " (" + (type ? type : "unknown") + ")";
}

}  // namespace

std::optional<FilePrint> fingerprint(int fd, std::uint64_t size, const std::string& name, const EditPlan& plan,
                                     const std::vector<ByteWrite>* original, bool positions) {
    DescriptorSource source{fd, size, original};
    FilePrint print;
    if (isMatroska(source)) print.writeInCluster = writeInCluster(source, plan);
    source.position = 0;
    std::unique_ptr<AVIOContext, IoFree> io(avioOver(source));
    if (!io) return std::nullopt;
    AVFormatContext* opened = avformat_alloc_context();
    if (opened == nullptr) return std::nullopt;
    opened->pb = io.get();
    // Read through `source`, but opened as every file is: a name such as
    // book.m4b holding an ffconcat script must not make FFmpeg open another.
    const chapters_tool::Input input = chapters_tool::openSafely(name, {{"ignore_editlist", "1"}}, opened);
    if (!input) return std::nullopt;  // the open freed the context

    // Streams are known by id where the container gives one (an MP4 track ID),
    // else by their order among the streams without (a cover, Matroska's tracks).
    std::vector<int> keys;
    int withoutId = 0;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        keys.push_back(input->streams[i]->id > 0 ? input->streams[i]->id : -1 - withoutId++);

    print.chapters = input->nb_chapters;
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = av_dict_get(input->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)))
        if (!isChapterKey(tag->key)) print.tags[tag->key] = tag->value;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        bool inWrite = false;
        const StreamPrint stream = streamPrint(*input->streams[i], plan, positions, inWrite);
        if (inWrite && !print.packetInWrites) print.packetInWrites = keys[i];
        if (stream.chapterData) input->streams[i]->discard = AVDISCARD_ALL;
        if (!print.streams.emplace(keys[i], stream).second) return std::nullopt;
    }

    std::map<int, Digest> packets;
    const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    std::int64_t bytesRead = 0;
    for (int read = 0; read < packetsCompared && bytesRead < packetBytesCompared &&
                       av_read_frame(input.get(), packet.get()) >= 0;
         ++read) {
        bytesRead += packet->size;
        const int key = keys[static_cast<std::size_t>(packet->stream_index)];
        if (!print.streams.at(key).chapterData) {
            Digest& digest = packets[key];
            digest.add(static_cast<std::uint64_t>(packet->pts));
            digest.add(static_cast<std::uint64_t>(packet->dts));
            digest.add(static_cast<std::uint64_t>(packet->flags));
            digest.add(packet->data, static_cast<std::size_t>(packet->size));
            // A cover kept in the index's tags (MP4's covr) is compared by its
            // bytes: an index rewritten around it moves it, sound as it is.
            const bool coverInTags = (input->streams[packet->stream_index]->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
                                     avformat_index_get_entries_count(input->streams[packet->stream_index]) == 0;
            if (!coverInTags && overlaps(packet->pos, packet->size, plan) && !print.packetInWrites)
                print.packetInWrites = key;
        }
        av_packet_unref(packet.get());
    }
    for (auto& [id, digest] : packets) print.streams.at(id).packets = digest.value();
    return print;
}

std::string differenceAfterEdit(const FilePrint& before, const FilePrint& after, const EditPlan& plan) {
    if (before.writeInCluster) return "a write lies inside a Cluster";
    if (before.packetInWrites) return "a packet of stream " + std::to_string(*before.packetInWrites) + " lies in a write";
    if (after.packetInWrites) return "a packet of stream " + std::to_string(*after.packetInWrites) + " lies in a write";
    for (const auto& [key, was] : before.streams) {
        if (was.chapterData) continue;
        const auto found = after.streams.find(key);
        if (found == after.streams.end()) return streamName(key, was) + " removed";
        const StreamPrint& now = found->second;
        if (now.type != was.type || now.chapterData) return streamName(key, was) + " changed in kind";
        if (now.parameters != was.parameters) return streamName(key, was) + ": its parameters changed";
        if (now.extradata != was.extradata) return streamName(key, was) + ": its extradata changed";
        if (now.metadata != was.metadata) return streamName(key, was) + ": its tags changed";
        if (now.index != was.index) return streamName(key, was) + ": an index entry moved";
        if (now.packets != was.packets) return streamName(key, was) + ": its packets changed";
    }
    for (const auto& [key, now] : after.streams) {
        if (now.chapterData) return streamName(key, now) + " still holds chapters";
        const auto found = before.streams.find(key);
        if (found == before.streams.end() || found->second.chapterData) return streamName(key, now) + " added";
    }
    for (const auto& [key, value] : after.tags) {
        const auto found = before.tags.find(key);
        if (found == before.tags.end() || found->second != value) return "the file's tag " + key + " changed";
    }
    if (after.tags.size() != before.tags.size() && !plan.dropsFileTags) return "a tag of the file's was removed";
    if (after.chapters != 0) return "libavformat still finds chapters";
    return {};
}

std::optional<unsigned> libraryChapterCount(const std::string& path) {
    // The library opens with these same whitelists, then probes the streams,
    // which reads and decodes the first megabytes of media. Matroska and MP4
    // have every chapter read with the header, so their count is had without
    // the probe; other demuxers (and the library's mending of MP3's ID3
    // chapters) are left to the library's own reading.
    if (const chapters_tool::Input input = chapters_tool::openSafely(path)) {
        const char* format = input->iformat->name;
        if (std::strcmp(format, "matroska,webm") == 0 || std::strcmp(format, "mov,mp4,m4a,3gp,3g2,mj2") == 0)
            return input->nb_chapters;
    }
    ChapterContext* handle = OpenMP4File(chapters_tool::fileUrl(path).c_str());
    if (handle == nullptr) return std::nullopt;
    const unsigned count = ReadChaptersCount(handle);
    CloseMP4File(handle);
    return count;
}

}  // namespace inplace
