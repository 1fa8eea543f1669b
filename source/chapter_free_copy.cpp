// The chapter-free copy: an output context that mirrors the input's streams,
// programs and metadata (an output context starts without chapters and nothing
// adds any), then every packet re-timed into it. Nothing is decoded.
#include <cstring>
#include <vector>

#include "media_input.h"
#include "safe_paths.h"

namespace chapters {

namespace {

// Input stream index -> output stream index; -1 for a stream that is not copied.
using StreamMap = std::vector<int>;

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

// What the codec parameters do not hold: language, title, disposition (a cover
// picture stays a cover) and stream side data such as a video's rotation.
bool copyStreamProperties(const AVStream* in, AVStream* out) {
    if (av_dict_copy(&out->metadata, in->metadata, 0) < 0) return false;
    out->disposition = in->disposition;
#if LIBAVFORMAT_VERSION_INT < AV_VERSION_INT(60, 15, 100)
    // From FFmpeg 6.1 on this side data lives in the codec parameters.
    for (int i = 0; i < in->nb_side_data; ++i) {
        const AVPacketSideData& sideData = in->side_data[i];
        uint8_t* copy = av_stream_new_side_data(out, sideData.type, sideData.size);
        if (copy == nullptr) return false;
        std::memcpy(copy, sideData.data, sideData.size);
    }
#endif
    return true;
}

bool copyStreams(const AVFormatContext* input, AVFormatContext* output, StreamMap& streamMap) {
    streamMap.assign(input->nb_streams, -1);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* in = input->streams[i];
        // A stream the demuxer discards whole delivers no packets. In MP4 it is
        // the file's own chapter-title track, which .m4b and .mkv muxers refuse.
        if (in->discard == AVDISCARD_ALL) continue;
        AVStream* out = avformat_new_stream(output, nullptr);
        if (out == nullptr) return false;
        if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return false;
        // Let the muxer choose the tag that suits its container. (The global
        // header flag belonged to an encoder context; nothing is encoded here.)
        out->codecpar->codec_tag = 0;
        if (!copyStreamProperties(in, out)) return false;
        streamMap[i] = out->index;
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
    if (av_dict_copy(&output->metadata, input->metadata, 0) < 0) return nullptr;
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
            if (source < streamMap.size() && streamMap[source] >= 0) {
                indexes[count++] = static_cast<unsigned>(streamMap[source]);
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

// Copies packets until the input ends. True when it ended at the end of the
// input; false on a read or write error.
bool copyPackets(AVFormatContext* input, AVFormatContext* output, const StreamMap& streamMap) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) return false;
    for (;;) {
        const int read = av_read_frame(input, packet.get());
        if (read == AVERROR_EOF) return true;
        if (read < 0) return false;
        const auto source = static_cast<unsigned>(packet->stream_index);
        // A stream that is not copied, or one the demuxer added after the copy began.
        if (source >= streamMap.size() || streamMap[source] < 0) {
            av_packet_unref(packet.get());
            continue;
        }
        const AVRational from = input->streams[source]->time_base;
        const AVRational to = output->streams[streamMap[source]]->time_base;
        // PASS_MINMAX keeps a missing timestamp (AV_NOPTS_VALUE) missing.
        const auto rounding =
            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
        packet->pts = av_rescale_q_rnd(packet->pts, from, to, rounding);
        packet->dts = av_rescale_q_rnd(packet->dts, from, to, rounding);
        packet->duration = av_rescale_q(packet->duration, from, to);
        packet->pos = -1;
        packet->stream_index = streamMap[source];
        // The writer takes the packet's data whether it succeeds or not.
        if (av_interleaved_write_frame(output, packet.get()) < 0) return false;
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

bool MediaInput::writeWithoutChapters(const char* outputPath) {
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
    if (avformat_write_header(output.get(), nullptr) < 0) return false;

    packetsConsumed = true;
    const bool copied = copyPackets(input, output.get(), streamMap);
    // The trailer is attempted even after a failed copy so that the file is
    // closed in order; an MP4 whose trailer (its index) is lost is no copy.
    const bool finished = av_write_trailer(output.get()) >= 0;
    const bool closed = closeOutput(output.release()) >= 0;
    return copied && finished && closed;
}

}  // namespace chapters
