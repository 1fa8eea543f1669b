// SPDX-License-Identifier: MIT
// The chapter-free copy: an output context that mirrors the input's streams,
// programs and metadata (an output context starts without chapters and nothing
// adds any), then every packet re-timed into it. Nothing is decoded but text
// subtitles that the output's container cannot hold as they are.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
}

#include "flac_frames.h"
#include "media_input.h"
#include "safe_paths.h"
#include "stream_properties.h"
#include "subtitle_conversion.h"

namespace chapters {

namespace {

// How an input stream's packets reach the output.
struct StreamRoute {
    // The output stream that takes them; -1 for none (a stream of the
    // chapters, or a cover written as an attachment).
    int output = -1;
    // Set for a text subtitle stream re-encoded for the output's container.
    std::unique_ptr<SubtitleConverter> converter;
};
// Indexed by input stream.
using StreamMap = std::vector<StreamRoute>;

// Closes the output file (if the muxer uses one) and frees the context.
// Returns a negative value when buffered output could not be written.
int closeOutput(AVFormatContext* output) {
    if (output == nullptr) return 0;
    int result = 0;
    if (!(output->oformat->flags & AVFMT_NOFILE) && output->pb != nullptr) {
        // avio_closep does not report a failed final flush; the error field does.
        avio_flush(output->pb);
        result = output->pb->error;
        const int closed = avio_closep(&output->pb);
        if (result >= 0) result = closed;
    }
    avformat_free_context(output);
    return result;
}

struct OutputCloser {
    void operator()(AVFormatContext* output) const { closeOutput(output); }
};
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputCloser>;

bool copyStreams(const AVFormatContext* input, AVFormatContext* output, StreamMap& streamMap) {
    streamMap.clear();
    streamMap.resize(input->nb_streams);
    const bool coversAsAttachments = keepsCoversAsAttachments(output->oformat);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* in = input->streams[i];
        // MP4 keeps chapter titles and pictures in tracks of their own.
        if (holdsChapters(in) || isTimecodeLeftToTheMuxer(in, output->oformat)) continue;
        AVStream* out = avformat_new_stream(output, nullptr);
        if (out == nullptr) return false;
        if (coversAsAttachments && isCoverPicture(in)) {
            // The picture travels in the header; its packet is not copied.
            if (!copyCoverAsAttachment(in, out)) return false;
            continue;
        }
        if (needsTextConversion(in, output->oformat)) {
            // Bitmap subtitles never get here: they cannot become text.
            streamMap[i].converter = SubtitleConverter::open(in, output->oformat, out);
            if (!streamMap[i].converter) return false;
        } else if (!copyCodedStream(in, output->oformat, out)) {
            return false;
        }
        streamMap[i].output = out->index;
    }
    return true;
}

bool openOutputFile(AVFormatContext* output, const char* outputPath) {
    DictionaryPtr options = fileOnlyOptions();
    if (!options) return false;
    AVDictionary* consumed = options.release();
    const int result = avio_open2(&output->pb, outputPath, AVIO_FLAG_WRITE, nullptr, &consumed);
    options.reset(consumed);
    return result >= 0;
}

// The muxer follows the output name. Streams are made before the file is
// opened, so a set-up failure leaves no file behind.
OutputContextPtr openOutput(const char* outputPath, const AVFormatContext* input,
                            StreamMap& streamMap, const PieceTags& tags) {
    AVFormatContext* created = nullptr;
    if (avformat_alloc_output_context2(&created, nullptr, nullptr, outputPath) < 0) return nullptr;
    OutputContextPtr output(created);
    if (!copyStreams(input, output.get(), streamMap)) return nullptr;
    // Files only, also for muxers that open further files of their own.
    output->protocol_whitelist = av_strdup("file");
    if (output->protocol_whitelist == nullptr) return nullptr;
    if (!(output->oformat->flags & AVFMT_NOFILE) && !openOutputFile(output.get(), outputPath)) {
        return nullptr;
    }
    if (!copyTagsWithoutChapters(&output->metadata, input->metadata)) return nullptr;
    // Ogg keeps its comments with each stream, the container's only filling
    // in what a stream lacks: there the tags are set on the streams too.
    const bool streamsHoldTags = std::strcmp(output->oformat->name, "ogg") == 0 ||
                                 std::strcmp(output->oformat->name, "opus") == 0 ||
                                 std::strcmp(output->oformat->name, "oga") == 0 ||
                                 std::strcmp(output->oformat->name, "spx") == 0;
    for (const auto& [key, value] : tags) {
        const char* set = value.empty() ? nullptr : value.c_str();
        if (av_dict_set(&output->metadata, key.c_str(), set, 0) < 0) return nullptr;
        for (unsigned i = 0; streamsHoldTags && i < output->nb_streams; ++i) {
            if (av_dict_set(&output->streams[i]->metadata, key.c_str(), set, 0) < 0) return nullptr;
        }
    }
    return output;
}

bool copyPrograms(const AVFormatContext* input, AVFormatContext* output,
                  const StreamMap& streamMap) {
    for (unsigned p = 0; p < input->nb_programs; ++p) {
        const AVProgram* in = input->programs[p];
        AVProgram* out = av_new_program(output, in->id);
        if (out == nullptr) return false;
        if (av_dict_copy(&out->metadata, in->metadata, 0) < 0) return false;
        const unsigned capacity = in->nb_stream_indexes > 0 ? in->nb_stream_indexes : 1;
        auto* indexes = static_cast<unsigned*>(av_mallocz(sizeof(unsigned) * capacity));
        if (indexes == nullptr) return false;
        // The list follows the streams into their output numbering; streams
        // that are not copied drop out of it.
        unsigned count = 0;
        for (unsigned j = 0; j < in->nb_stream_indexes; ++j) {
            const unsigned source = in->stream_index[j];
            if (source < streamMap.size() && streamMap[source].output >= 0) {
                indexes[count++] = static_cast<unsigned>(streamMap[source].output);
            }
        }
        av_freep(&out->stream_index);  // set only when the id was already in use
        out->stream_index = indexes;
        out->nb_stream_indexes = count;
        out->discard = in->discard;
        out->flags = in->flags;
        out->pmt_pid = in->pmt_pid;
        out->pcr_pid = in->pcr_pid;
        out->start_time = in->start_time;
        out->end_time = in->end_time;
        out->pts_wrap_reference = in->pts_wrap_reference;
        out->pts_wrap_behavior = in->pts_wrap_behavior;
    }
    return true;
}

// True when an MP4-family input has its index ('moov') before its media data
// ('mdat'), read from the top-level boxes. The demuxer's reading position is
// restored; it seeks to every sample it reads anyway.
bool indexComesFirst(const AVFormatContext* input) {
    AVIOContext* io = input->pb;
    if (std::strcmp(input->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0 || io == nullptr ||
        !(io->seekable & AVIO_SEEKABLE_NORMAL)) {
        return false;
    }
    const std::int64_t resumeAt = avio_tell(io);
    bool first = false;
    std::int64_t box = 0;
    // A handful of boxes come before either one; a hostile file gets no more.
    for (int boxes = 0; boxes < 64 && avio_seek(io, box, SEEK_SET) == box; ++boxes) {
        std::int64_t size = avio_rb32(io);
        const unsigned type = avio_rl32(io);
        if (size == 1) size = static_cast<std::int64_t>(avio_rb64(io));
        if (avio_feof(io)) break;
        if (type == MKTAG('m', 'o', 'o', 'v')) first = true;
        if (type == MKTAG('m', 'o', 'o', 'v') || type == MKTAG('m', 'd', 'a', 't')) break;
        if (size < 8 || size > INT64_MAX - box) break;  // 0 reaches the end of the file
        box += size;
    }
    avio_seek(io, resumeAt, SEEK_SET);
    return first;
}

// Keeps the input's layout: an index first lets a player start while the file
// is still downloading. Only the MP4-family muxers know the option.
bool keepIndexFirst(const AVFormatContext* input, AVFormatContext* output) {
    if (output->oformat->priv_class == nullptr || !indexComesFirst(input)) return true;
    const int set = av_opt_set(output->priv_data, "movflags", "+faststart", 0);
    return set >= 0 || set == AVERROR_OPTION_NOT_FOUND;
}

// FFmpeg's AIFF muxer writes its ID3 chunk, which holds the file's tags and
// its cover, only when asked; a file with neither is written as before.
bool keepAiffTags(AVFormatContext* output) {
    if (std::strcmp(output->oformat->name, "aiff") != 0) return true;
    bool cover = false;
    for (unsigned i = 0; i < output->nb_streams; ++i) {
        cover = cover || (output->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC);
    }
    if (!cover && av_dict_count(output->metadata) == 0) return true;
    return av_opt_set_int(output->priv_data, "write_id3v2", 1, 0) >= 0;
}

// One stream and its cover pictures: a cover delivers its one packet at the
// start, and the interleaver would then hold max_interleave_delta (10 s) of
// the other stream for the whole copy, waiting for it, at a cost in memory
// and allocator time. Attachments take no part in the interleaving.
bool coversBesideOneStream(const AVFormatContext* output) {
    unsigned covers = 0;
    unsigned others = 0;
    for (unsigned i = 0; i < output->nb_streams; ++i) {
        const AVStream* stream = output->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT) continue;
        ++((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) ? covers : others);
    }
    return covers > 0 && others == 1;
}

// A DTS that does not increase over the last one written for its stream is
// raised to one tick past it (to the last one, where the muxer takes equal
// timestamps), and a PTS below the new DTS with it, as the ffmpeg program
// repairs a stream copy: Ogg pages that repeat a granule position give such
// timestamps, and the muxer refuses them. Data and order are untouched.
class DtsRepair {
public:
    explicit DtsRepair(const AVFormatContext* output)
        : format(output->oformat), last(output->nb_streams, AV_NOPTS_VALUE) {}

    void apply(AVPacket* packet, int stream) {
        if (format->flags & AVFMT_NOTIMESTAMPS) return;
        std::int64_t& lastDts = last[static_cast<std::size_t>(stream)];
        // A packet without a DTS passes as it is; the next one is held to the last known.
        if (packet->dts == AV_NOPTS_VALUE) return;
        if (lastDts != AV_NOPTS_VALUE) {
            const bool strict = !(format->flags & AVFMT_TS_NONSTRICT);
            const std::int64_t least = strict ? lastDts + 1 : lastDts;
            if (packet->dts < least) {
                // A PTS already below the DTS is left for the muxer to refuse.
                if (packet->pts >= packet->dts && packet->pts < least) packet->pts = least;
                packet->dts = least;
            }
        }
        lastDts = packet->dts;
    }

private:
    const AVOutputFormat* format;
    std::vector<std::int64_t> last;  // per output stream
};

// Where a split cuts the input, piece by piece. The leading stream (the first
// video that is not a cover, else the first audio, else the first stream)
// decides each cut: its first packet at or after the next chapter's start (a
// keyframe, for video). The other streams follow the same cut times, by
// presentation time; a stream that has passed the cut sends the rest of its
// packets, in decoding order, to the next piece. Packets read ahead for later
// pieces wait here, never more than a few seconds of them.
class Cuts {
public:
    enum class Place { here, later, cutFound, dropped };

    explicit Cuts(const AVFormatContext* input) : input(input), passed(input->nb_streams, false) {
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const AVStream* stream = input->streams[i];
            const AVMediaType type = stream->codecpar->codec_type;
            if (type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
                !holdsChapters(stream)) {
                leading = static_cast<int>(i);
                leadingIsVideo = true;
                break;
            }
            if (type == AVMEDIA_TYPE_AUDIO && leading < 0) leading = static_cast<int>(i);
        }
        if (leading < 0 && input->nb_streams > 0) leading = 0;
    }

    unsigned piece() const { return current; }

    // Starts piece `chapter`; its packets carried over from the last piece
    // come first. False once the split has refused a chapter.
    bool begin(unsigned chapter) {
        current = chapter;
        offset = chapter == 0 ? 0 : cut;
        cutKnown = false;
        leadingPackets = 0;
        lastLeadingTime = AV_NOPTS_VALUE;
        std::fill(passed.begin(), passed.end(), false);
        // What the last piece left unread of its carried packets came first.
        for (PacketPtr& packet : held) carried.push_back(std::move(packet));
        held.clear();
        heldBytes = 0;
        return !refusal;
    }

    // The next carried packet, or null when the input is to be read.
    PacketPtr nextCarried() {
        if (carried.empty()) return nullptr;
        PacketPtr packet = std::move(carried.front());
        carried.pop_front();
        return packet;
    }

    Place place(const AVPacket* packet) {
        const unsigned s = static_cast<unsigned>(packet->stream_index);
        if (s >= passed.size()) return Place::here;
        const AVStream* stream = input->streams[s];
        // A cover is written at the start of every piece instead.
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) return Place::dropped;
        if (isLast()) return Place::here;
        if (passed[s]) return Place::later;
        const std::int64_t time = timeOf(packet);
        const bool isLeading = static_cast<int>(s) == leading;
        if (isLeading && time != AV_NOPTS_VALUE) {
            lastLeadingTime = av_rescale_q(time, stream->time_base, AV_TIME_BASE_Q);
        }
        if (!cutKnown) {
            const bool pastStart = time != AV_NOPTS_VALUE && atOrAfter(time, stream->time_base, current + 1);
            if (isLeading && pastStart && (!leadingIsVideo || (packet->flags & AV_PKT_FLAG_KEY))) {
                cut = time;
                cutKnown = true;
                passed[s] = true;
                checkCut();
                return Place::cutFound;
            }
            if (isLeading) {
                ++leadingPackets;
                return Place::here;
            }
            // Held until the cut is known, then placed again.
            return pastStart ? Place::later : Place::here;
        }
        if (isLeading) return Place::later;  // after the cut, in decoding order
        const AVRational leadingBase = input->streams[leading]->time_base;
        if (time == AV_NOPTS_VALUE || av_compare_ts(time, stream->time_base, cut, leadingBase) < 0) {
            return Place::here;
        }
        passed[s] = true;
        return Place::later;
    }

    // False when too much waits: a video whose next keyframe is far past
    // its chapter's start would otherwise hold the other streams in memory.
    bool hold(PacketPtr packet) {
        heldBytes += static_cast<std::size_t>(packet->size);
        held.push_back(std::move(packet));
        return heldBytes <= (std::size_t(256) << 20);
    }
    // The packets held before the cut was known, to be placed again.
    std::deque<PacketPtr> takeHeld() {
        std::deque<PacketPtr> taken;
        taken.swap(held);
        heldBytes = 0;
        return taken;
    }

    // True when nothing more of this piece is to come: every stream has
    // passed the cut, or the leading one is far enough past it that a stream
    // still silent (a sparse subtitle, a track that ended) is not waited for.
    bool complete() const {
        if (isLast() || !cutKnown) return false;
        const AVRational leadingBase = input->streams[leading]->time_base;
        if (lastLeadingTime != AV_NOPTS_VALUE &&
            lastLeadingTime - av_rescale_q(cut, leadingBase, AV_TIME_BASE_Q) > 10 * AV_TIME_BASE) {
            return true;
        }
        for (unsigned s = 0; s < passed.size(); ++s) {
            if (!passed[s] && awaited(s)) return false;
        }
        return true;
    }

    // The input ended inside this piece: the chapters after it hold nothing.
    void endOfInput() {
        if (!isLast() && !cutKnown && !refusal) refusal = refusalFor(current + 1);
    }

    // A refusal found so far: this piece's chapter, or the next one, which
    // this piece would otherwise swallow. Either way this piece is not kept.
    std::optional<PieceOutcome> refused() const {
        if (current == 0 && cutKnown && leadingPackets == 0) return refusalFor(0);
        return refusal;
    }

    // Moves a packet's timestamps so that a piece after the first starts at 0.
    void shift(AVPacket* packet) const {
        if (offset == 0) return;
        const AVRational from = input->streams[leading]->time_base;
        const AVRational to = input->streams[packet->stream_index]->time_base;
        const std::int64_t by = av_rescale_q(offset, from, to);
        if (packet->pts != AV_NOPTS_VALUE) packet->pts -= by;
        if (packet->dts != AV_NOPTS_VALUE) packet->dts -= by;
    }

private:
    static std::int64_t timeOf(const AVPacket* packet) {
        return packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    }

    bool isLast() const { return current + 1 >= input->nb_chapters; }

    bool atOrAfter(std::int64_t time, AVRational base, unsigned chapter) const {
        const AVChapter* c = input->chapters[chapter];
        return av_compare_ts(time, base, c->start, c->time_base) >= 0;
    }

    bool awaited(unsigned s) const {
        const AVStream* stream = input->streams[s];
        return !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) && !holdsChapters(stream) &&
               stream->discard != AVDISCARD_ALL;
    }

    // A cut at or past the start of the chapter after next leaves the next
    // chapter without a packet of its own.
    void checkCut() {
        const unsigned next = current + 1;
        if (refusal || next + 1 >= input->nb_chapters) return;
        if (atOrAfter(cut, input->streams[leading]->time_base, next + 1)) refusal = refusalFor(next);
    }

    PieceOutcome refusalFor(unsigned chapter) const {
        PieceOutcome outcome;
        outcome.kind = leadingIsVideo ? PieceOutcome::noKeyframe : PieceOutcome::noPacket;
        outcome.chapter = static_cast<std::uint16_t>(chapter);
        return outcome;
    }

    const AVFormatContext* input;
    int leading = -1;
    bool leadingIsVideo = false;
    unsigned current = 0;
    std::int64_t offset = 0;  // this piece's start, in the leading stream's time base
    std::int64_t cut = 0;     // the next piece's start, once cutKnown
    bool cutKnown = false;
    unsigned leadingPackets = 0;
    std::int64_t lastLeadingTime = AV_NOPTS_VALUE;  // microseconds
    std::vector<bool> passed;                       // per input stream: past the cut
    std::deque<PacketPtr> carried;                  // read during the last piece, for this one
    std::deque<PacketPtr> held;                     // read during this piece, for a later one
    std::size_t heldBytes = 0;
    std::optional<PieceOutcome> refusal;
};

// A piece after the first skips nothing at its start. The demuxer's trim of
// the file's last packet asks to skip none there, which FFmpeg's MP3 muxer
// would write into the LAME header as a delay of -529 (3567) samples: for it
// the skip reads as the decoder's own delay, a delay of 0 in that header.
void skipNothingAtStart(AVPacket* packet, const AVFormatContext* output) {
    std::size_t size = 0;
    std::uint8_t* skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (skip == nullptr || size < 4) return;
    const bool lameHeader = std::strcmp(output->oformat->name, "mp3") == 0;
    AV_WL32(skip, lameHeader ? 528 + 1 : 0);
}

// A piece's FLAC frames: numbered from 0 as a file of their own, and
// counted. Where the output is a FLAC file, the last frame is held back to
// hand the muxer the piece's STREAMINFO, which it writes again at the end.
class FlacFrames {
public:
    FlacFrames(const AVFormatContext* input, const AVFormatContext* output, const StreamMap& streamMap)
        : streams(output->nb_streams) {
        const bool flacFile = std::strcmp(output->oformat->name, "flac") == 0;
        for (unsigned i = 0; i < streamMap.size(); ++i) {
            if (streamMap[i].output < 0 || input->streams[i]->codecpar->codec_id != AV_CODEC_ID_FLAC) continue;
            Stream& stream = streams[static_cast<unsigned>(streamMap[i].output)];
            stream.active = true;
            stream.holdLast = flacFile;
            stream.sampleRate = input->streams[i]->codecpar->sample_rate;
        }
    }

    // Renumbers a frame of output stream `s` (duration in `base`), and with
    // a held frame, swaps it in: false when there is nothing to write yet.
    bool take(AVPacket* packet, int s, AVRational base, bool& failed) {
        Stream& stream = streams[static_cast<unsigned>(s)];
        if (!stream.active) return true;
        const std::optional<std::uint64_t> number = flacFrameNumber(packet);
        std::int64_t samples = 0;
        if (stream.sampleRate > 0 && packet->duration > 0) {
            samples = av_rescale_q(packet->duration, base, AVRational{1, stream.sampleRate});
        }
        if (number) {
            if (!stream.first) stream.first = *number;
            const std::uint64_t renumbered = stream.base + (*number - *stream.first);
            if (*number >= *stream.first && !renumberFlacFrame(packet, renumbered)) {
                failed = true;
                return false;
            }
            // A variable block size numbers samples, a fixed one frames.
            const bool variable = packet->data[1] & 1;
            if (*number >= *stream.first) {
                stream.next = renumbered + (variable ? static_cast<std::uint64_t>(samples) : 1);
            }
        }
        stream.samples += samples;
        if (!stream.holdLast) return true;
        PacketPtr previous = std::move(stream.held);
        stream.held.reset(av_packet_alloc());
        if (!stream.held) {
            failed = true;
            return false;
        }
        av_packet_move_ref(stream.held.get(), packet);
        if (!previous) return false;
        av_packet_move_ref(packet, previous.get());
        return true;
    }

    // A join's next input goes on numbering where this one stopped.
    void nextInput() {
        for (Stream& stream : streams) {
            stream.base = stream.next;
            stream.first.reset();
        }
    }

    // Writes each held frame with the piece's STREAMINFO beside it.
    bool finish(AVFormatContext* output) {
        for (unsigned s = 0; s < streams.size(); ++s) {
            Stream& stream = streams[s];
            if (!stream.held) continue;
            const AVCodecParameters* codec = output->streams[s]->codecpar;
            if (codec->extradata_size >= 34) {
                std::uint8_t* info = av_packet_new_side_data(stream.held.get(), AV_PKT_DATA_NEW_EXTRADATA, 34);
                if (info == nullptr) return false;
                std::memcpy(info, codec->extradata, 34);
                setStreamInfoTotal(info, static_cast<std::uint64_t>(stream.samples));
            }
            if (av_interleaved_write_frame(output, stream.held.get()) < 0) return false;
            stream.held.reset();
        }
        return true;
    }

private:
    struct Stream {
        bool active = false;
        bool holdLast = false;
        int sampleRate = 0;
        std::optional<std::uint64_t> first;  // the piece's (or joined input's) first frame's number
        std::uint64_t base = 0;              // the number that frame gets
        std::uint64_t next = 0;              // the number after the last frame renumbered
        std::int64_t samples = 0;
        PacketPtr held;
    };
    std::vector<Stream> streams;  // per output stream
};

// What a join carries from one input to the next: the timestamps' repair and
// the FLAC numbering go on over the seams.
struct Seam {
    Seam(const AVFormatContext* input, const AVFormatContext* output, const StreamMap& streamMap)
        : repair(output), flac(input, output, streamMap) {}

    std::size_t part = 0;
    // Added to this input's timestamps, in microseconds; set from its first
    // packet, which then follows the end of the inputs before it.
    std::optional<std::int64_t> shift;
    // The latest end of a packet written so far, in microseconds.
    std::int64_t end = 0;
    DtsRepair repair;
    FlacFrames flac;
};

// Copies packets until the input ends, or with `cuts`, until the current
// piece is complete. True when it got there; false on a read, conversion or
// write error, or a refused piece.
// `flushEachPacket`: hand every packet on to the muxer at once (one stream and
// its covers, where there is nothing to interleave). With `seam`, the input
// is one part of a join.
bool copyPackets(AVFormatContext* input, AVFormatContext* output, const StreamMap& streamMap,
                 bool flushEachPacket, Cuts* cuts, Seam* seam = nullptr) {
    std::optional<DtsRepair> ownRepair;
    if (output && !seam) ownRepair.emplace(output);
    DtsRepair* repair = seam ? &seam->repair : ownRepair ? &*ownRepair : nullptr;
    std::optional<FlacFrames> ownFlac;
    if (output && cuts) ownFlac.emplace(input, output, streamMap);
    FlacFrames* flac = seam ? &seam->flac : ownFlac ? &*ownFlac : nullptr;
    // Writes one packet of the input, re-timed for its output stream.
    const auto write = [&](AVPacket* packet) {
        const auto source = static_cast<unsigned>(packet->stream_index);
        // A stream that is not copied, one the demuxer added after the copy
        // began, or a piece that is passed over.
        if (!output || source >= streamMap.size() || streamMap[source].output < 0) {
            av_packet_unref(packet);
            return true;
        }
        const StreamRoute& route = streamMap[source];
        if (route.converter) {
            const SubtitleConverter::Result converted = route.converter->convert(packet);
            if (converted == SubtitleConverter::Result::failed) return false;
            if (converted == SubtitleConverter::Result::noEvent) {
                av_packet_unref(packet);
                return true;
            }
        }
        const AVRational from = input->streams[source]->time_base;
        const AVRational to = output->streams[route.output]->time_base;
        // PASS_MINMAX keeps a missing timestamp (AV_NOPTS_VALUE) missing.
        const auto rounding =
            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
        packet->pts = av_rescale_q_rnd(packet->pts, from, to, rounding);
        packet->dts = av_rescale_q_rnd(packet->dts, from, to, rounding);
        packet->duration = av_rescale_q(packet->duration, from, to);
        packet->pos = -1;
        packet->stream_index = route.output;
        if (seam && !(input->streams[source]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            const std::int64_t at = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            if (!seam->shift && at != AV_NOPTS_VALUE) {
                seam->shift = seam->part == 0 ? 0 : seam->end - av_rescale_q(at, to, AV_TIME_BASE_Q);
            }
            const std::int64_t by = av_rescale_q(seam->shift.value_or(0), AV_TIME_BASE_Q, to);
            if (packet->pts != AV_NOPTS_VALUE) packet->pts += by;
            if (packet->dts != AV_NOPTS_VALUE) packet->dts += by;
            const std::int64_t last = std::max(packet->pts, packet->dts);
            if (last != AV_NOPTS_VALUE) {
                seam->end = std::max(seam->end, av_rescale_q(last + std::max<std::int64_t>(packet->duration, 0),
                                                             to, AV_TIME_BASE_Q));
            }
        }
        repair->apply(packet, route.output);
        if ((cuts && cuts->piece() > 0) || (seam && seam->part > 0)) skipNothingAtStart(packet, output);
        if (flac) {
            bool failed = false;
            if (!flac->take(packet, route.output, to, failed)) return !failed;
        }
        // The writer takes the packet's data whether it succeeds or not.
        if (av_interleaved_write_frame(output, packet) < 0) return false;
        return !flushEachPacket || av_interleaved_write_frame(output, nullptr) >= 0;
    };
    // Writes a packet where the cuts place it, or holds it for a later piece.
    const auto writeHere = [&](PacketPtr packet, Cuts::Place where) {
        if (where == Cuts::Place::later) return cuts->hold(std::move(packet));
        if (where == Cuts::Place::dropped) return true;
        cuts->shift(packet.get());
        return write(packet.get());
    };

    if (!cuts) {
        PacketPtr packet(av_packet_alloc());
        if (!packet) return false;
        for (;;) {
            const int read = av_read_frame(input, packet.get());
            if (read == AVERROR_EOF) return true;
            if (read < 0 || !write(packet.get())) return false;
        }
    }
    const auto copyPiece = [&] {
      for (;;) {
        if (cuts->complete()) return true;
        PacketPtr packet = cuts->nextCarried();
        if (!packet) {
            packet.reset(av_packet_alloc());
            if (!packet) return false;
            const int read = av_read_frame(input, packet.get());
            if (read == AVERROR_EOF) {
                cuts->endOfInput();
                return !cuts->refused();
            }
            if (read < 0) return false;
        }
        const Cuts::Place where = cuts->place(packet.get());
        if (where != Cuts::Place::cutFound) {
            if (!writeHere(std::move(packet), where)) return false;
            continue;
        }
        // The packets held while the cut was unknown are placed again, in
        // the order they came, the cut's own packet last.
        if (!cuts->hold(std::move(packet)) || cuts->refused()) return false;
        for (PacketPtr& waiting : cuts->takeHeld()) {
            const Cuts::Place again = cuts->place(waiting.get());
            if (!writeHere(std::move(waiting), again)) return false;
        }
      }
    };
    return copyPiece() && (!flac || flac->finish(output));
}

// The cover pictures written at the start of each piece: the demuxer gives
// them once, at the start of the input.
bool writeCovers(const AVFormatContext* input, AVFormatContext* output, const StreamMap& streamMap) {
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* in = input->streams[i];
        if (!(in->disposition & AV_DISPOSITION_ATTACHED_PIC) || in->attached_pic.size <= 0 ||
            streamMap[i].output < 0) {
            continue;
        }
        PacketPtr picture(av_packet_clone(&in->attached_pic));
        if (!picture) return false;
        picture->stream_index = streamMap[i].output;
        picture->pos = -1;
        if (av_interleaved_write_frame(output, picture.get()) < 0) return false;
    }
    return true;
}

// Later pieces start where the audio goes on, with nothing to skip: an Opus
// stream's pre-skip and any encoder delay belong to the first piece alone.
bool dropPriming(AVFormatContext* output) {
    for (unsigned i = 0; i < output->nb_streams; ++i) {
        AVCodecParameters* codec = output->streams[i]->codecpar;
        codec->initial_padding = 0;
        if (codec->codec_id == AV_CODEC_ID_OPUS && codec->extradata_size >= 12 &&
            std::memcmp(codec->extradata, "OpusHead", 8) == 0) {
            codec->extradata[10] = 0;
            codec->extradata[11] = 0;
        }
    }
    return true;
}

// A piece's FLAC header says "length and MD5 unknown" until its end says more.
void forgetFlacTotals(AVFormatContext* output) {
    for (unsigned i = 0; i < output->nb_streams; ++i) {
        AVCodecParameters* codec = output->streams[i]->codecpar;
        if (codec->codec_id == AV_CODEC_ID_FLAC && codec->extradata_size >= 34) {
            setStreamInfoTotal(codec->extradata, 0);
        }
    }
}

// The copy of `input` to `outputPath`: the whole input, or with `cuts` the
// piece it stands at, with `tags` over the source's. `consumed` is set once
// packets are read from the input.
// The output of a copy of `input` (with `cuts`, of its current piece), its
// header written; null on failure.
OutputContextPtr startOutput(AVFormatContext* input, const char* outputPath, const CopyOptions& options,
                             Cuts* cuts, bool joined, const PieceTags& tags, StreamMap& streamMap,
                             bool& flushEachPacket) {
    OutputContextPtr output = openOutput(outputPath, input, streamMap, tags);
    if (!output) return nullptr;
    if (!copyPrograms(input, output.get(), streamMap)) return nullptr;
    if (!keepIndexFirst(input, output.get())) return nullptr;
    if (!keepAiffTags(output.get())) return nullptr;
    if (cuts && cuts->piece() > 0 && !dropPriming(output.get())) return nullptr;
    if (cuts || joined) forgetFlacTotals(output.get());
    // Even at 1 µs the queue still holds each packet until the next one
    // comes, and freeing it a packet late costs glibc's allocator about a
    // quarter of the copy's time on a long audiobook; emptying the queue after
    // each packet costs nothing and gives the same bytes.
    flushEachPacket = options.flushBesideCovers && coversBesideOneStream(output.get());
    if (flushEachPacket) {
        output->max_interleave_delta = 1;  // microseconds; 0 would mean "wait for every stream"
    }
    if (avformat_write_header(output.get(), nullptr) < 0) return nullptr;
    return output;
}

bool writeCopy(AVFormatContext* input, const char* outputPath, const CopyOptions& options,
               Cuts* cuts, const PieceTags& tags, bool& consumed) {
    StreamMap streamMap;
    bool flushEachPacket = false;
    OutputContextPtr output = startOutput(input, outputPath, options, cuts, false, tags, streamMap, flushEachPacket);
    if (!output) return false;

    consumed = true;
    const bool copied = (!cuts || writeCovers(input, output.get(), streamMap)) &&
                        copyPackets(input, output.get(), streamMap, flushEachPacket, cuts);
    // The trailer is attempted even after a failed copy so that the file is
    // closed in order; an MP4 whose trailer (its index) is lost is no copy.
    const bool finished = av_write_trailer(output.get()) >= 0;
    const bool closed = closeOutput(output.release()) >= 0;
    return copied && finished && closed;
}

// The streams a join matches and copies from every part: not a cover or an
// attachment (the output takes part 0's), nor what copyStreams leaves out.
bool joinedStream(const AVStream* in, const AVOutputFormat* format) {
    return !holdsChapters(in) && !isTimecodeLeftToTheMuxer(in, format) &&
           !(in->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
           in->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT;
}

std::vector<unsigned> joinedStreams(const AVFormatContext* input, const AVOutputFormat* format) {
    std::vector<unsigned> streams;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (joinedStream(input->streams[i], format)) streams.push_back(i);
    }
    return streams;
}

std::string layoutName(const AVChannelLayout& layout) {
    char name[128];
    if (av_channel_layout_describe(&layout, name, sizeof name) < 0) return "an unknown layout";
    return name;
}

bool sameExtradata(const AVCodecParameters* a, const AVCodecParameters* b) {
    return a->extradata_size == b->extradata_size &&
           (a->extradata_size == 0 || std::memcmp(a->extradata, b->extradata, a->extradata_size) == 0);
}

// The codec's setup that decides decoding: for FLAC the STREAMINFO's rate,
// channels and bits (its bytes 10 to 13, less the length's top bits), not its
// length or MD5; for Opus the header's channel mapping, not its pre-skip or
// gain; for the others (the AAC AudioSpecificConfig, Vorbis's setup) all of it.
bool sameSetup(const AVCodecParameters* a, const AVCodecParameters* b) {
    if (a->codec_id == AV_CODEC_ID_FLAC) {
        if (a->extradata_size < 34 || b->extradata_size < 34) return sameExtradata(a, b);
        return std::memcmp(a->extradata + 10, b->extradata + 10, 3) == 0 &&
               (a->extradata[13] & 0xF0) == (b->extradata[13] & 0xF0);
    }
    if (a->codec_id == AV_CODEC_ID_OPUS && a->extradata_size >= 19 && b->extradata_size >= 19) {
        return a->extradata_size == b->extradata_size && a->extradata[9] == b->extradata[9] &&
               std::memcmp(a->extradata + 18, b->extradata + 18, a->extradata_size - 18) == 0;
    }
    return sameExtradata(a, b);
}

// The first difference of `part`'s joined streams from part 0's, as
// "audio 0 is 48000 Hz, part 1 is 44100 Hz"; empty when they match. Parts
// are numbered from 1 in the text, as people count them.
std::string streamDifference(const AVFormatContext* first, const AVFormatContext* part,
                             const AVOutputFormat* format) {
    const std::vector<unsigned> a = joinedStreams(first, format);
    const std::vector<unsigned> b = joinedStreams(part, format);
    const std::string other = "part 1";
    if (a.size() != b.size()) {
        return "has " + std::to_string(b.size()) + " streams, " + other + " has " + std::to_string(a.size());
    }
    unsigned ofType[AVMEDIA_TYPE_NB] = {};
    for (std::size_t k = 0; k < a.size(); ++k) {
        const AVCodecParameters* x = first->streams[a[k]]->codecpar;
        const AVCodecParameters* y = part->streams[b[k]]->codecpar;
        const char* typeName = av_get_media_type_string(x->codec_type);
        const unsigned index = x->codec_type >= 0 && x->codec_type < AVMEDIA_TYPE_NB ? ofType[x->codec_type]++ : 0;
        const std::string name = std::string(typeName != nullptr ? typeName : "stream") + " " + std::to_string(index);
        if (x->codec_type != y->codec_type) {
            const char* theirs = av_get_media_type_string(y->codec_type);
            return "stream " + std::to_string(k) + " is " + (theirs != nullptr ? theirs : "of no known type") + ", " +
                   other + "'s is " + (typeName != nullptr ? typeName : "of no known type");
        }
        if (x->codec_id != y->codec_id) {
            return name + " is " + avcodec_get_name(y->codec_id) + ", " + other + " is " + avcodec_get_name(x->codec_id);
        }
        if (x->codec_type == AVMEDIA_TYPE_AUDIO) {
            if (x->sample_rate != y->sample_rate) {
                return name + " is " + std::to_string(y->sample_rate) + " Hz, " + other + " is " +
                       std::to_string(x->sample_rate) + " Hz";
            }
            if (av_channel_layout_compare(&x->ch_layout, &y->ch_layout) != 0) {
                return name + " is " + layoutName(y->ch_layout) + ", " + other + " is " + layoutName(x->ch_layout);
            }
            if (x->bits_per_raw_sample != y->bits_per_raw_sample ||
                x->bits_per_coded_sample != y->bits_per_coded_sample) {
                const int bitsX = x->bits_per_raw_sample ? x->bits_per_raw_sample : x->bits_per_coded_sample;
                const int bitsY = y->bits_per_raw_sample ? y->bits_per_raw_sample : y->bits_per_coded_sample;
                return name + " has " + std::to_string(bitsY) + " bits per sample, " + other + " has " +
                       std::to_string(bitsX);
            }
        }
        if (x->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (x->width != y->width || x->height != y->height) {
                return name + " is " + std::to_string(y->width) + "x" + std::to_string(y->height) + ", " + other +
                       " is " + std::to_string(x->width) + "x" + std::to_string(x->height);
            }
            if (x->profile != y->profile) return name + " has another profile than " + other + "'s";
            if (!sameExtradata(x, y)) return name + " has another codec configuration than " + other + "'s";
            continue;
        }
        if (!sameSetup(x, y)) {
            return name + " has another " + avcodec_get_name(x->codec_id) + " configuration than " + other + "'s";
        }
    }
    return std::string();
}

// The FLAC header's frame sizes say "unknown": the parts' frames differ.
void forgetFlacFrameSizes(AVFormatContext* output) {
    for (unsigned i = 0; i < output->nb_streams; ++i) {
        AVCodecParameters* codec = output->streams[i]->codecpar;
        if (codec->codec_id == AV_CODEC_ID_FLAC && codec->extradata_size >= 34) {
            std::memset(codec->extradata + 4, 0, 6);
        }
    }
}

}  // namespace

// Where a split stands between two pieces.
struct SplitState {
    InputContextPtr again;  // a fresh demuxer, when the handle's had been read
    std::optional<Cuts> cuts;
    unsigned next = 0;  // the piece to be asked for next
};

bool MediaInput::namesInput(const char* outputPath) const {
    if (!inputIdentity) return false;
    const std::optional<FileIdentity> output = identifyFile(outputPath);
    return output && *output == *inputIdentity;
}

InputContextPtr MediaInput::openAgain() const {
    // Only a local file that is still the one the handle opened can be read
    // again; a pipe or a replaced file cannot give the same packets.
    const AVIOContext* io = formatContext->pb;
    if (!inputIdentity || (io != nullptr && !(io->seekable & AVIO_SEEKABLE_NORMAL))) return nullptr;
    InputContextPtr again = openProbed(openedPath.c_str(), formatContext->iformat);
    if (!again || identifyFile(openedPath.c_str()) != inputIdentity) return nullptr;
    return again;
}

bool MediaInput::writeWithoutChapters(const char* outputPath, const CopyOptions& options) {
    if (!formatContext) return false;
    // Opening the input for writing would truncate it while it is being read.
    if (namesInput(outputPath)) return false;
    // Only a local file: any other protocol (md5:, tee:, pipe:, a socket) could
    // write over the input under another name, or send the copy elsewhere.
    if (!isFileUrl(outputPath)) return false;
    // A copy after the first reads the file again from its start through a
    // fresh demuxer: seeking back would align the streams on a keyframe and
    // drop the packets before it (an AAC track's priming samples, for one).
    InputContextPtr again;
    if (packetsConsumed) {
        again = openAgain();
        if (!again) return false;
    }
    AVFormatContext* input = again ? again.get() : formatContext.get();
    return writeCopy(input, outputPath, options, nullptr, PieceTags(), packetsConsumed);
}

std::string MediaInput::joinDifference(const MediaInput& first, const MediaInput& part, const char* outputPath) {
    const AVOutputFormat* format = av_guess_format(nullptr, outputPath, nullptr);
    if (!first.formatContext || !part.formatContext || format == nullptr) return "cannot be compared";
    return streamDifference(first.formatContext.get(), part.formatContext.get(), format);
}

JoinOutcome MediaInput::writeJoined(std::size_t count, const std::function<MediaInput*(std::size_t)>& part,
                                    const char* outputPath, const PieceTags& tags,
                                    const std::function<void(std::size_t)>& partDone) {
    JoinOutcome outcome;
    if (count == 0 || !isFileUrl(outputPath)) return outcome;
    // Each part is read from its start, through a fresh demuxer where it was read before.
    const auto readable = [&](MediaInput* media, InputContextPtr& again) -> AVFormatContext* {
        if (media == nullptr || !media->formatContext || media->namesInput(outputPath)) return nullptr;
        if (media->packetsConsumed && !(again = media->openAgain())) return nullptr;
        media->packetsConsumed = true;
        return again ? again.get() : media->formatContext.get();
    };
    MediaInput* firstPart = part(0);
    InputContextPtr firstAgain;
    AVFormatContext* first = readable(firstPart, firstAgain);
    if (first == nullptr) return outcome;
    StreamMap firstMap;
    bool flushEachPacket = false;
    OutputContextPtr output =
        startOutput(first, outputPath, CopyOptions(), nullptr, true, tags, firstMap, flushEachPacket);
    if (!output) return outcome;
    forgetFlacFrameSizes(output.get());
    Seam seam(first, output.get(), firstMap);
    const std::vector<unsigned> from = joinedStreams(first, output->oformat);
    bool copied = true;
    for (std::size_t k = 0; k < count && copied; ++k) {
        outcome.part = k;
        InputContextPtr again;
        AVFormatContext* input = k == 0 ? first : readable(part(k), again);
        if (input == nullptr) {
            copied = false;
            break;
        }
        // Part k's joined streams go where part 0's went; its covers nowhere.
        StreamMap laterMap(input->nb_streams);
        if (k > 0) {
            std::string difference = streamDifference(first, input, output->oformat);
            if (!difference.empty()) {
                outcome.kind = JoinOutcome::mismatch;
                outcome.difference = std::move(difference);
                copied = false;
                break;
            }
            const std::vector<unsigned> to = joinedStreams(input, output->oformat);
            for (std::size_t s = 0; s < to.size(); ++s) {
                // A subtitle re-encoded for the output has its converter in part 0 alone.
                if (firstMap[from[s]].converter) copied = false;
                laterMap[to[s]].output = firstMap[from[s]].output;
            }
            if (!copied) break;
            seam.flac.nextInput();
        }
        seam.part = k;
        seam.shift.reset();
        copied = copyPackets(input, output.get(), k == 0 ? firstMap : laterMap, flushEachPacket, nullptr, &seam);
        // The part's first presented sample: past its priming, which here plays.
        const std::int64_t presented = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
        outcome.starts.push_back(k == 0 ? 0 : seam.shift.value_or(seam.end) + presented);
        outcome.offsets.push_back(seam.shift.value_or(seam.end));
        if (copied && partDone) partDone(k);
    }
    copied = copied && seam.flac.finish(output.get());
    // As in a copy: the trailer is attempted after a failure too.
    const bool finished = av_write_trailer(output.get()) >= 0;
    const bool closed = closeOutput(output.release()) >= 0;
    if (copied && finished && closed) outcome.kind = JoinOutcome::written;
    return outcome;
}

MediaInput::MediaInput() = default;
MediaInput::~MediaInput() = default;

void MediaInput::endSplit() { split.reset(); }

const char* MediaInput::fileTag(const char* key) const {
    if (!formatContext) return nullptr;
    if (const AVDictionaryEntry* tag = av_dict_get(formatContext->metadata, key, nullptr, 0)) return tag->value;
    for (unsigned i = 0; i < formatContext->nb_streams; ++i) {
        const AVStream* stream = formatContext->streams[i];
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
        if (const AVDictionaryEntry* tag = av_dict_get(stream->metadata, key, nullptr, 0)) return tag->value;
    }
    return nullptr;
}

PieceOutcome MediaInput::writePiece(const char* outputPath, std::uint16_t chapter, const PieceTags& tags) {
    const PieceOutcome failed;
    if (!formatContext || chapter >= formatContext->nb_chapters) return failed;
    if (outputPath != nullptr && (namesInput(outputPath) || !isFileUrl(outputPath))) return failed;
    if (chapter == 0) {
        // A split reads the file from its start, as a copy does.
        split.reset();
        InputContextPtr again;
        if (packetsConsumed && !(again = openAgain())) return failed;
        split.reset(new SplitState{std::move(again), std::nullopt, 0});
        AVFormatContext* input = split->again ? split->again.get() : formatContext.get();
        split->cuts.emplace(input);
    } else if (!split || split->next != chapter) {
        return failed;
    }
    AVFormatContext* input = split->again ? split->again.get() : formatContext.get();
    Cuts& cuts = *split->cuts;
    split->next = chapter + 1u;
    if (!cuts.begin(chapter)) return *cuts.refused();
    bool written = false;
    if (outputPath == nullptr) {
        packetsConsumed = true;
        written = copyPackets(input, nullptr, StreamMap(), false, &cuts);
    } else {
        written = writeCopy(input, outputPath, CopyOptions(), &cuts, tags, packetsConsumed);
    }
    if (const std::optional<PieceOutcome> refusal = cuts.refused()) {
        split->next = 0;  // nothing after a refusal
        return *refusal;
    }
    if (!written) {
        split->next = 0;
        return failed;
    }
    PieceOutcome outcome;
    outcome.kind = PieceOutcome::written;
    outcome.chapter = chapter;
    return outcome;
}

}  // namespace chapters
