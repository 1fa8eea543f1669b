// SPDX-License-Identifier: MIT
#include "commands/media_probe.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "cli/ffmpeg_log.h"
#include "io/file_names.h"
#include "io/safe_open.h"

namespace chapters_tool {

namespace {

std::string ffmpegText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// Opens `path` for a look at its header; none with FFmpeg's reason when it
// cannot. What FFmpeg says meanwhile is not the user's business.
Input openForLook(const std::string& path, std::string* reason = nullptr) {
    QuietFFmpeg quiet;
    int status = 0;
    Input input = openSafely(path, {}, nullptr, &status);
    if (!input && reason) *reason = ffmpegText(status);
    return input;
}

bool isImageOrText(const AVInputFormat* format) {
    const std::string_view name = format->name;
    // Still images (the *_pipe demuxers), text shown as video, and
    // FFmpeg's own chapter text: none of them is a recording.
    return (name.size() > 5 && name.substr(name.size() - 5) == "_pipe") || name == "tty" ||
           name == "ffmetadata";
}

const char* typeName(AVMediaType type) {
    const char* name = av_get_media_type_string(type);
    return name ? name : "unknown";
}

}  // namespace

std::string openFailure(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return std::strerror(errno);
    close(descriptor);
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    std::string reason;
    if (!openForLook(path, &reason)) return reason;
    return "the library cannot read it";
}

bool isMedia(const std::string& path) {
    const Input input = openForLook(path);
    if (!input || isImageOrText(input->iformat)) return false;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            return true;
        }
    }
    return false;
}

std::optional<double> durationOf(const std::string& path) {
    const Input input = openForLook(path);
    if (!input) return std::nullopt;
    if (input->duration == AV_NOPTS_VALUE) {
        // Some containers learn their length only from the first packets.
        QuietFFmpeg quiet;
        if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
    }
    if (input->duration == AV_NOPTS_VALUE || input->duration <= 0) return std::nullopt;
    const double start = input->start_time == AV_NOPTS_VALUE ? 0.0 : input->start_time / double(AV_TIME_BASE);
    return start + input->duration / double(AV_TIME_BASE);
}

std::optional<std::string> streamOutputCannotHold(const std::string& input, const std::string& output,
                                                  const std::string& ffmpegReason) {
    const AVOutputFormat* format = av_guess_format(nullptr, output.c_str(), nullptr);
    const Input opened = openForLook(input);
    if (format == nullptr || !opened) return std::nullopt;
    // FFmpeg names the codec, and the stream by its place among the copy's
    // streams, which the input's numbering need not share.
    std::string refusedCodec;
    const std::string marker = "for codec ";
    const std::size_t at = ffmpegReason.find(marker);
    if (at != std::string::npos) {
        const std::size_t begin = at + marker.size();
        refusedCodec = ffmpegReason.substr(begin, ffmpegReason.find(' ', begin) - begin);
    }
    const bool matroska = std::strcmp(format->name, "matroska") == 0;
    for (unsigned i = 0; i < opened->nb_streams; ++i) {
        const AVStream* stream = opened->streams[i];
        if (stream->discard == AVDISCARD_ALL) continue;  // chapter text the copy leaves out
        const AVCodecParameters* codec = stream->codecpar;
        const char* codecName = avcodec_get_name(codec->codec_id);
        bool fits;
        if (!refusedCodec.empty()) {
            fits = refusedCodec != codecName;
        } else if (codec->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
            fits = matroska;  // Matroska alone stores attachments, beside its tracks
        } else if (codec->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            fits = true;  // the copy converts text subtitles where it must
        } else {
            fits = avformat_query_codec(format, codec->codec_id, FF_COMPLIANCE_NORMAL) != 0;
        }
        if (fits) continue;
        // An attachment FFmpeg knows no codec for is known by its file name.
        const AVDictionaryEntry* file = av_dict_get(stream->metadata, "filename", nullptr, 0);
        const std::string what = codec->codec_id == AV_CODEC_ID_NONE && file ? file->value : codecName;
        return "stream " + std::to_string(i) + " (" + typeName(codec->codec_type) + ", " + what +
               ") cannot be stored in " + format->name + " (" + baseNameOf(output) + "); " +
               (matroska ? "write to another container that holds it"
                         : "write to a container that holds it, such as .mkv");
    }
    return std::nullopt;
}

}  // namespace chapters_tool
