// SPDX-License-Identifier: MIT
// The chapter-free copy: an output context that mirrors the input's streams,
// programs and metadata (an output context starts without chapters and nothing
// adds any), then every packet re-timed into it. Nothing is decoded but text
// subtitles that the output's container cannot hold as they are.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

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
                            StreamMap& streamMap) {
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

// Copies packets until the input ends. True when it ended at the end of the
// input; false on a read, conversion or write error.
// `flushEachPacket`: hand every packet on to the muxer at once (one stream and
// its covers, where there is nothing to interleave).
bool copyPackets(AVFormatContext* input, AVFormatContext* output, const StreamMap& streamMap,
                 bool flushEachPacket) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) return false;
    DtsRepair repair(output);
    for (;;) {
        const int read = av_read_frame(input, packet.get());
        if (read == AVERROR_EOF) return true;
        if (read < 0) return false;
        const auto source = static_cast<unsigned>(packet->stream_index);
        // A stream that is not copied, or one the demuxer added after the copy began.
        if (source >= streamMap.size() || streamMap[source].output < 0) {
            av_packet_unref(packet.get());
            continue;
        }
        const StreamRoute& route = streamMap[source];
        if (route.converter) {
            const SubtitleConverter::Result converted = route.converter->convert(packet.get());
            if (converted == SubtitleConverter::Result::failed) return false;
            if (converted == SubtitleConverter::Result::noEvent) {
                av_packet_unref(packet.get());
                continue;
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
        repair.apply(packet.get(), route.output);
        // The writer takes the packet's data whether it succeeds or not.
        if (av_interleaved_write_frame(output, packet.get()) < 0) return false;
        if (flushEachPacket && av_interleaved_write_frame(output, nullptr) < 0) return false;
    }
}

}  // namespace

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

    StreamMap streamMap;
    OutputContextPtr output = openOutput(outputPath, input, streamMap);
    if (!output) return false;
    if (!copyPrograms(input, output.get(), streamMap)) return false;
    if (!keepIndexFirst(input, output.get())) return false;
    if (!keepAiffTags(output.get())) return false;
    // Even at 1 µs the queue still holds each packet until the next one
    // comes, and freeing it a packet late costs glibc's allocator about a
    // quarter of the copy's time on a long audiobook; emptying the queue after
    // each packet costs nothing and gives the same bytes.
    const bool flushEachPacket = options.flushBesideCovers && coversBesideOneStream(output.get());
    if (flushEachPacket) {
        output->max_interleave_delta = 1;  // microseconds; 0 would mean "wait for every stream"
    }
    if (avformat_write_header(output.get(), nullptr) < 0) return false;

    packetsConsumed = true;
    const bool copied = copyPackets(input, output.get(), streamMap, flushEachPacket);
    // The trailer is attempted even after a failed copy so that the file is
    // closed in order; an MP4 whose trailer (its index) is lost is no copy.
    const bool finished = av_write_trailer(output.get()) >= 0;
    const bool closed = closeOutput(output.release()) >= 0;
    return copied && finished && closed;
}

}  // namespace chapters
