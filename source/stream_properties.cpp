// SPDX-License-Identifier: MIT
#include "stream_properties.h"

#include <cstring>
#include <string>

#include "chapter_keys.h"

namespace chapters {

namespace {

// The input's tag where the muxer's tables accept it for this codec, or have
// nothing to say about it, as ffmpeg's stream copy decides; otherwise 0, and
// the muxer picks its own. An HEVC track thus stays 'hvc1' in MP4, where the
// muxer's own choice would be 'hev1', which Apple's players refuse.
unsigned codecTagFor(const AVOutputFormat* format, const AVCodecParameters* in) {
    unsigned ownTag = 0;
    if (format->codec_tag == nullptr ||
        av_codec_get_id(format->codec_tag, in->codec_tag) == in->codec_id ||
        !av_codec_get_tag2(format->codec_tag, in->codec_id, &ownTag)) {
        return in->codec_tag;
    }
    return 0;
}

// The picture's MIME type: its own tag (a Matroska attachment's), else the
// codec's; null when neither is known.
const char* coverMimeType(const AVStream* in) {
    if (const AVDictionaryEntry* tag = av_dict_get(in->metadata, "mimetype", nullptr, 0)) {
        return tag->value;
    }
    const AVCodecDescriptor* codec = avcodec_descriptor_get(in->codecpar->codec_id);
    return codec != nullptr && codec->mime_types != nullptr ? codec->mime_types[0] : nullptr;
}

// The picture's file name: its own tag, else cover.jpg, cover.png and so on.
std::string coverFileName(const AVStream* in) {
    if (const AVDictionaryEntry* tag = av_dict_get(in->metadata, "filename", nullptr, 0)) {
        return tag->value;
    }
    const AVCodecID codec = in->codecpar->codec_id;
    return std::string("cover.") + (codec == AV_CODEC_ID_MJPEG ? "jpg" : avcodec_get_name(codec));
}

}  // namespace

bool holdsChapters(const AVStream* in) {
    return in->discard == AVDISCARD_ALL || (in->disposition & AV_DISPOSITION_TIMED_THUMBNAILS);
}

bool isTimecodeLeftToTheMuxer(const AVStream* in, const AVOutputFormat* format) {
    return in->codecpar->codec_type == AVMEDIA_TYPE_DATA &&
           in->codecpar->codec_tag == MKTAG('t', 'm', 'c', 'd') &&
           std::strcmp(format->name, "mov") != 0;
}

bool copyTagsWithoutChapters(AVDictionary** out, const AVDictionary* in) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(in, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (isChapterKey(entry->key)) continue;
        if (av_dict_set(out, entry->key, entry->value, 0) < 0) return false;
    }
    return true;
}

bool keepsCoversAsAttachments(const AVOutputFormat* format) {
    // Matroska and its audio flavour .mka; WebM holds no attachments.
    return std::strcmp(format->name, "matroska") == 0;
}

bool isCoverPicture(const AVStream* in) {
    return (in->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
           in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && in->attached_pic.size > 0 &&
           coverMimeType(in) != nullptr;
}

bool copyStreamProperties(const AVStream* in, AVStream* out) {
    if (!copyTagsWithoutChapters(&out->metadata, in->metadata)) return false;
    out->disposition = in->disposition;
    out->avg_frame_rate = in->avg_frame_rate;
    out->r_frame_rate = in->r_frame_rate;
    if (in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The container's ratio over the bitstream's, on both sides: the
        // header refuses a stream whose two ratios disagree.
        const AVRational ratio = in->sample_aspect_ratio.num != 0
                                     ? in->sample_aspect_ratio
                                     : in->codecpar->sample_aspect_ratio;
        out->sample_aspect_ratio = ratio;
        out->codecpar->sample_aspect_ratio = ratio;
    }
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

bool copyCodedStream(const AVStream* in, const AVOutputFormat* format, AVStream* out) {
    if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return false;
    // No global-header flag: it belonged to an encoder context, and nothing is encoded here.
    out->codecpar->codec_tag = codecTagFor(format, in->codecpar);
    return copyStreamProperties(in, out);
}

// As a track, a cover would be a one-frame video; as an attachment FFmpeg
// reads it back as a cover, and other Matroska tools list it as one.
bool copyCoverAsAttachment(const AVStream* in, AVStream* out) {
    const AVPacket& picture = in->attached_pic;
    AVCodecParameters* attachment = out->codecpar;
    attachment->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    attachment->codec_id = in->codecpar->codec_id;
    attachment->extradata = static_cast<uint8_t*>(
        av_mallocz(static_cast<std::size_t>(picture.size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (attachment->extradata == nullptr) return false;
    std::memcpy(attachment->extradata, picture.data, static_cast<std::size_t>(picture.size));
    attachment->extradata_size = picture.size;
    return copyTagsWithoutChapters(&out->metadata, in->metadata) &&
           av_dict_set(&out->metadata, "filename", coverFileName(in).c_str(), 0) >= 0 &&
           av_dict_set(&out->metadata, "mimetype", coverMimeType(in), 0) >= 0;
}

}  // namespace chapters
