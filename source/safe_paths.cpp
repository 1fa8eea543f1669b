// SPDX-License-Identifier: MIT
#include "safe_paths.h"

#include <cstring>
#include <string>
#include <string_view>

namespace chapters {

namespace {

// Demuxers that open what their input names (playlists, manifests, scripts,
// sidecar files) or that run the input as code.
constexpr std::string_view refusedDemuxers[] = {
    "hls", "applehttp", "dash", "concat", "sdp", "rtp", "rtsp", "sap", "imf",
    "mlv", "vobsub", "avisynth", "vapoursynth", "image2",
};

bool isRefusedDemuxer(const AVInputFormat* format) {
    // A demuxer that does its own I/O opens whatever it likes: devices,
    // sockets, numbered file sequences.
    if (format->flags & AVFMT_NOFILE) return true;
    for (const std::string_view name : refusedDemuxers) {
        if (name == format->name) return true;
    }
    return false;
}

// Every demuxer of the running FFmpeg except the refused ones, built anew for
// each open: nothing is kept between calls.
std::string allowedDemuxers() {
    std::string list;
    void* iterator = nullptr;
    while (const AVInputFormat* format = av_demuxer_iterate(&iterator)) {
        if (isRefusedDemuxer(format)) continue;
        if (!list.empty()) list += ',';
        list += format->name;
    }
    return list;
}

std::string_view protocolOf(const char* path) {
    const char* name = avio_find_protocol_name(path);
    return name ? std::string_view(name) : std::string_view();
}

bool set(DictionaryPtr& options, const char* key, const char* value) {
    AVDictionary* dictionary = options.release();
    const int result = av_dict_set(&dictionary, key, value, 0);
    options.reset(dictionary);
    return result >= 0;
}

}  // namespace

bool isFileUrl(const char* path) { return protocolOf(path) == "file"; }

DictionaryPtr safeInputOptions(const char* path) {
    const std::string_view protocol = protocolOf(path);
    const bool network = protocol == "http" || protocol == "https";
    if (protocol != "file" && !network) return nullptr;
    DictionaryPtr options;
    const std::string demuxers = allowedDemuxers();
    if (!set(options, "format_whitelist", demuxers.c_str())) return nullptr;
    // Nested opens stay within the path's own kind: a local file opens
    // nothing else; a web address needs its transports and nothing more.
    if (!set(options, "protocol_whitelist", network ? "http,https,tls,tcp" : "file")) {
        return nullptr;
    }
    // A stalled server ends the call instead of blocking it for ever (µs).
    if (network && !set(options, "rw_timeout", "30000000")) return nullptr;
    return options;
}

DictionaryPtr fileOnlyOptions() {
    DictionaryPtr options;
    if (!set(options, "protocol_whitelist", "file")) return nullptr;
    return options;
}

}  // namespace chapters
