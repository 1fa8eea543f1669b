// SPDX-License-Identifier: MIT
// Text subtitles across containers: a subtitle stream whose codec the
// output's muxer cannot hold is decoded to its events and encoded again in a
// text codec the muxer holds. Text is exact both ways; pictures (DVD, PGS,
// DVB) are not text and are never converted.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ffmpeg_handles.h"

namespace chapters {

// True for a text subtitle stream that `format` cannot hold as it is.
bool needsTextConversion(const AVStream* in, const AVOutputFormat* format);

class SubtitleConverter {
public:
    // A converter from `in` to the first text codec `format` holds (ASS
    // first for an ASS source, which keeps its styles; then mov_text,
    // SubRip, WebVTT), with `out`'s codec parameters set for it; null when
    // no codec fits or a codec cannot be opened.
    static std::unique_ptr<SubtitleConverter> open(const AVStream* in,
                                                   const AVOutputFormat* format, AVStream* out);

    enum class Result { converted, noEvent, failed };
    // Replaces the packet's data with the same event in the output's codec;
    // its timestamps and duration stay as they are. `noEvent`: the packet
    // shows nothing (an MP4 gap marker) and is not written.
    Result convert(AVPacket* packet);

private:
    SubtitleConverter(CodecContextPtr decoder, CodecContextPtr encoder);

    CodecContextPtr decoder;
    CodecContextPtr encoder;
    std::vector<std::uint8_t> buffer;
};

}  // namespace chapters
