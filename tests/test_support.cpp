// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/version.h>  // for the version test below; avformat.h omits it
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace support {

// The variable is read at each call, so it has to be set before a test asks for a path, not when
// the binary starts. Whether the named file exists is not checked here.
std::string fixture(const std::string& name) {
    const char* dir = std::getenv("CHAPTERS_FIXTURES");
    if (dir == nullptr) throw std::runtime_error("CHAPTERS_FIXTURES is not set");
    return std::string(dir) + "/" + name;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "chapters-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so the pattern has to be a mutable string, and
    // `root` is taken from it only after the call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken permissions off the folder; without the owner's rights back, its
    // entries could not be listed or removed. Only the root folder gets them back. Errors go to
    // `ignored`, so the destructor does not throw.
    std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root, ignored);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so callers that need the content must
    // check for that.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    std::error_code ignored;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // existing. A status that cannot be read counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// Captures standard output only; a caller that wants error messages too adds 2>&1 to the command.
// The exit status is dropped, so a failed command shows only through its output or the files it
// leaves.
std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
    return output;
}

std::string quoted(const std::string& path) {
    std::string result = "'";
    // Nothing can be escaped inside single quotes, so each one closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : path) result += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

namespace {

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

std::string tagOf(AVDictionary* metadata, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
    // A missing tag and an empty one both come back as an empty string.
    return entry ? entry->value : "";
}

}  // namespace

MediaSummary summarize(const std::string& path) {
    MediaSummary summary;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return summary;
    }
    // Holds the address of `context`, so each return below closes the input. A failed open needs
    // no closing, as libavformat frees the context itself.
    std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&context,
                                                                         avformat_close_input);
    if (avformat_find_stream_info(context, nullptr) < 0) {
        ADD_FAILURE() << "no stream info in " << path;
        return summary;
    }
    summary.title = tagOf(context->metadata, "title");
    summary.chapters = context->nb_chapters;
    summary.duration = context->duration == AV_NOPTS_VALUE
                           ? std::nan("")
                           : static_cast<double>(context->duration) / AV_TIME_BASE;
    // Maps a demuxer stream index to its place in `summary.streams`, or -1 if discarded. With
    // stream 0 of three discarded it becomes {-1, 0, 1}.
    std::vector<int> recordOf(context->nb_streams, -1);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->discard == AVDISCARD_ALL) continue;
        StreamRecord record;
        record.mediaType = stream->codecpar->codec_type;
        record.codecId = stream->codecpar->codec_id;
        record.disposition = stream->disposition;
        record.language = tagOf(stream->metadata, "language");
        record.tick = av_q2d(stream->time_base);
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
        const AVPacketSideData* sideData =
            av_packet_side_data_get(stream->codecpar->coded_side_data,
                                    stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
        const auto* matrix = sideData ? reinterpret_cast<const int32_t*>(sideData->data) : nullptr;
#else
        const auto* matrix = reinterpret_cast<const int32_t*>(
            av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
#endif
        record.rotation = matrix ? av_display_rotation_get(matrix)
                                 : std::numeric_limits<double>::quiet_NaN();
        recordOf[i] = static_cast<int>(summary.streams.size());
        summary.streams.push_back(record);
    }
    for (unsigned p = 0; p < context->nb_programs; ++p) {
        const AVProgram* program = context->programs[p];
        // Copies the program's list of stream indexes. These are the demuxer's numbers, which
        // differ from positions in `summary.streams` once a stream has been discarded.
        summary.programStreams.emplace_back(program->stream_index,
                                            program->stream_index + program->nb_stream_indexes);
        summary.programNames.push_back(tagOf(program->metadata, "service_name"));
    }
    AVPacket* packet = av_packet_alloc();
    double first = std::numeric_limits<double>::infinity();
    while (av_read_frame(context, packet) >= 0) {
        const auto index = static_cast<unsigned>(packet->stream_index);
        // Some demuxers add streams while packets are being read; those lie past the end of
        // `recordOf` and are skipped like the discarded ones.
        if (index < recordOf.size() && recordOf[index] >= 0) {
            const double tb = av_q2d(context->streams[index]->time_base);
            PacketRecord record;
            record.pts = packet->pts == AV_NOPTS_VALUE ? std::nan("") : packet->pts * tb;
            record.size = static_cast<std::size_t>(packet->size);
            record.hash = fnv1a(packet->data, record.size);
            // Packets come in decoding order, so with reordered frames the earliest timestamp need
            // not be on the first packet.
            if (!std::isnan(record.pts) && record.pts < first) first = record.pts;
            summary.streams[recordOf[index]].packets.push_back(record);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // Still infinite when no packet had a timestamp; zero keeps later subtractions finite.
    summary.firstPts = std::isinf(first) ? 0 : first;
    return summary;
}

namespace {

// MPEG-TS does not tell MPEG audio layers apart; the demuxer guesses MP2 or
// MP3 from how much of the stream it probed.
int codecFamily(int codecId) { return codecId == AV_CODEC_ID_MP3 ? AV_CODEC_ID_MP2 : codecId; }

}  // namespace

// Streams are paired by position among those not discarded. A failed ASSERT leaves only this
// function, and the calling test goes on.
void expectSamePackets(const MediaSummary& source, const MediaSummary& copy) {
    ASSERT_EQ(source.streams.size(), copy.streams.size());
    for (std::size_t s = 0; s < source.streams.size(); ++s) {
        const StreamRecord& in = source.streams[s];
        const StreamRecord& out = copy.streams[s];
        EXPECT_EQ(codecFamily(in.codecId), codecFamily(out.codecId)) << "stream " << s;
        ASSERT_EQ(in.packets.size(), out.packets.size()) << "stream " << s;
        // Muxers may shift a whole file so that it starts at zero; the tick
        // allows for the rounding into the copy's time base.
        const double tolerance = out.tick + 1e-9;
        for (std::size_t i = 0; i < in.packets.size(); ++i) {
            const PacketRecord& a = in.packets[i];
            const PacketRecord& b = out.packets[i];
            ASSERT_EQ(a.size, b.size) << "stream " << s << " packet " << i;
            ASSERT_EQ(a.hash, b.hash) << "stream " << s << " packet " << i;
            // A packet without a timestamp may be given one by the muxer (a
            // cover picture in Matroska); one with a timestamp must keep it.
            if (std::isnan(a.pts)) continue;
            EXPECT_FALSE(std::isnan(b.pts)) << "stream " << s << " packet " << i;
            {
                // Compares times relative to each file's own start: 1.9 s in a source starting at
                // 1.4 s matches 0.5 s in a copy starting at zero.
                EXPECT_NEAR(a.pts - source.firstPts, b.pts - copy.firstPts, tolerance)
                    << "stream " << s << " packet " << i;
            }
        }
    }
}

std::string interpreterOf(const std::string& program) {
    // If the program is not found, head gets an empty name and prints nothing to standard output,
    // which leads to the python3 fallback below.
    std::string line = runCommand("head -n 1 \"$(command -v " + program + ")\"");
    if (line.rfind("#!", 0) != 0) return "python3";
    line = line.substr(2);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The line may hold arguments, as in "/usr/bin/env python3", so it goes into a command
    // unquoted. A line break left at its end would cut that command in two.
    return line;
}

}  // namespace support
