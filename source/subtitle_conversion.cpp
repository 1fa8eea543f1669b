// SPDX-License-Identifier: MIT
#include "subtitle_conversion.h"

#include <algorithm>
#include <cstring>

#include "stream_properties.h"

namespace chapters {

namespace {

// Frees what a decoded event holds, on every path.
struct DecodedSubtitle {
    AVSubtitle subtitle{};
    DecodedSubtitle() = default;
    DecodedSubtitle(const DecodedSubtitle&) = delete;
    DecodedSubtitle& operator=(const DecodedSubtitle&) = delete;
    ~DecodedSubtitle() { avsubtitle_free(&subtitle); }
};

bool holds(const AVOutputFormat* format, AVCodecID codec) {
    return avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) == 1 &&
           avcodec_find_encoder(codec) != nullptr;
}

AVCodecID textCodecFor(AVCodecID source, const AVOutputFormat* format) {
    const bool styled = source == AV_CODEC_ID_ASS || source == AV_CODEC_ID_SSA;
    if (styled && holds(format, AV_CODEC_ID_ASS)) return AV_CODEC_ID_ASS;
    for (const AVCodecID codec : {AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_SUBRIP, AV_CODEC_ID_WEBVTT,
                                  AV_CODEC_ID_ASS}) {
        if (holds(format, codec)) return codec;
    }
    return AV_CODEC_ID_NONE;
}

CodecContextPtr openDecoder(const AVStream* in) {
    const AVCodec* codec = avcodec_find_decoder(in->codecpar->codec_id);
    if (codec == nullptr) return nullptr;
    CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), in->codecpar) < 0) return nullptr;
    decoder->pkt_timebase = in->time_base;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return nullptr;
    return decoder;
}

// The encoder starts from the decoder's script header (styles, play area),
// as the ffmpeg program's subtitle conversion does.
CodecContextPtr openEncoder(AVCodecID id, const AVStream* in, const AVCodecContext* decoder) {
    const AVCodec* codec = avcodec_find_encoder(id);
    if (codec == nullptr) return nullptr;
    CodecContextPtr encoder(avcodec_alloc_context3(codec));
    if (!encoder) return nullptr;
    encoder->time_base = AV_TIME_BASE_Q;
    encoder->width = in->codecpar->width;
    encoder->height = in->codecpar->height;
    if (decoder->subtitle_header != nullptr && decoder->subtitle_header_size > 0) {
        const auto size = static_cast<std::size_t>(decoder->subtitle_header_size);
        encoder->subtitle_header = static_cast<uint8_t*>(av_mallocz(size + 1));
        if (encoder->subtitle_header == nullptr) return nullptr;
        std::memcpy(encoder->subtitle_header, decoder->subtitle_header, size);
        encoder->subtitle_header_size = decoder->subtitle_header_size;
    }
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0) return nullptr;
    return encoder;
}

}  // namespace

bool needsTextConversion(const AVStream* in, const AVOutputFormat* format) {
    if (in->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) return false;
    const AVCodecDescriptor* codec = avcodec_descriptor_get(in->codecpar->codec_id);
    // Only a muxer that says no: one that cannot tell is left to its header.
    return codec != nullptr && (codec->props & AV_CODEC_PROP_TEXT_SUB) &&
           avformat_query_codec(format, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 0;
}

SubtitleConverter::SubtitleConverter(CodecContextPtr decoder, CodecContextPtr encoder)
    : decoder(std::move(decoder)), encoder(std::move(encoder)) {}

std::unique_ptr<SubtitleConverter> SubtitleConverter::open(const AVStream* in,
                                                           const AVOutputFormat* format,
                                                           AVStream* out) {
    const AVCodecID target = textCodecFor(in->codecpar->codec_id, format);
    if (target == AV_CODEC_ID_NONE) return nullptr;
    CodecContextPtr decoder = openDecoder(in);
    if (!decoder) return nullptr;
    CodecContextPtr encoder = openEncoder(target, in, decoder.get());
    if (!encoder) return nullptr;
    if (avcodec_parameters_from_context(out->codecpar, encoder.get()) < 0) return nullptr;
    if (!copyStreamProperties(in, out)) return nullptr;
    return std::unique_ptr<SubtitleConverter>(
        new SubtitleConverter(std::move(decoder), std::move(encoder)));
}

SubtitleConverter::Result SubtitleConverter::convert(AVPacket* packet) {
    DecodedSubtitle decoded;
    int got = 0;
    if (avcodec_decode_subtitle2(decoder.get(), &decoded.subtitle, &got, packet) < 0) {
        return Result::failed;
    }
    if (!got || decoded.subtitle.num_rects == 0) return Result::noEvent;
    // The packet's own start and duration are the event's: exact, where the
    // decoder's display times are milliseconds. Encoders want the display to
    // start with the packet.
    decoded.subtitle.end_display_time -= decoded.subtitle.start_display_time;
    decoded.subtitle.start_display_time = 0;

    // Text grows a little in another markup; a buffer too small is doubled,
    // up to a bound no real event comes near (a hostile one fails the copy).
    const std::size_t largest = std::size_t{64} << 20;
    std::size_t capacity = 4096 + 4 * static_cast<std::size_t>(packet->size);
    if (capacity > largest) capacity = largest;
    int size = 0;
    for (;;) {
        buffer.resize(capacity);
        size = avcodec_encode_subtitle(encoder.get(), buffer.data(), static_cast<int>(capacity),
                                       &decoded.subtitle);
        if (size != AVERROR_BUFFER_TOO_SMALL || capacity >= largest) break;
        capacity = std::min(2 * capacity, largest);
    }
    if (size < 0) return Result::failed;
    if (size == 0) return Result::noEvent;

    const std::int64_t pts = packet->pts;
    const std::int64_t dts = packet->dts;
    const std::int64_t duration = packet->duration;
    const int streamIndex = packet->stream_index;
    // The source codec's side data (WebVTT cue settings, say) means nothing in the new one.
    av_packet_unref(packet);
    if (av_new_packet(packet, size) < 0) return Result::failed;
    std::memcpy(packet->data, buffer.data(), static_cast<std::size_t>(size));
    packet->pts = pts;
    packet->dts = dts;
    packet->duration = duration;
    packet->stream_index = streamIndex;
    packet->flags |= AV_PKT_FLAG_KEY;
    return Result::converted;
}

}  // namespace chapters
