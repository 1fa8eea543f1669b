// SPDX-License-Identifier: MIT
#include "flac_frames.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

namespace chapters {

namespace {

// Where a frame header's parts lie.
struct Header {
    std::size_t numberLength = 0;  // the coded number's bytes, from byte 4
    // Offset from the packet's start; it moves with the length of the coded number and of the
    // optional fields after it.
    std::size_t crcAt = 0;         // the header's CRC-8
    std::uint64_t number = 0;
};

// The number is coded as UTF-8 is, stretched to 36 bits and 7 bytes.
std::optional<Header> parse(const std::uint8_t* data, std::size_t size) {
    // Both F8 and F9 pass as the second byte: its low bit tells whether the number counts frames
    // or samples.
    if (size < 8 || data[0] != 0xFF || (data[1] & 0xFE) != 0xF8) return std::nullopt;
    const std::uint8_t first = data[4];
    // 0xxxxxxx is one byte; 110xxxxx two; ... 11111110 seven; 10xxxxxx none.
    std::size_t ones = 0;
    while (ones < 8 && (first & (0x80 >> ones))) ++ones;
    if (ones == 1 || ones == 8) return std::nullopt;
    const std::size_t length = ones == 0 ? 1 : ones;
    if (4 + length >= size) return std::nullopt;
    Header header;
    header.numberLength = length;
    // The mask drops the length marker: C4 AC has two leading ones, so C4 gives 4, and (4 << 6) |
    // 2C is 300. With seven ones the mask is 0 and the first byte adds nothing.
    header.number = length == 1 ? first : first & (0xFF >> (ones + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if ((data[4 + i] & 0xC0) != 0x80) return std::nullopt;
        header.number = (header.number << 6) | (data[4 + i] & 0x3F);
    }
    std::size_t at = 4 + length;
    const unsigned blockCode = data[2] >> 4;
    const unsigned rateCode = data[2] & 0x0F;
    // Codes 6 and 7 put the block size after the number in 8 or 16 bits; rate codes 12 to 14 do
    // likewise for the sample rate.
    at += blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
    at += rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;
    if (at + 3 > size) return std::nullopt;  // the CRC-8, and the frame's CRC-16
    header.crcAt = at;
    return header;
}

// The inverse of parse, in the shortest form: two bytes hold 11 bits, three 16, seven 36. The
// number must be below 2^36, or its excess bits spill into the first byte's marker.
std::vector<std::uint8_t> coded(std::uint64_t number) {
    if (number < 0x80) return {static_cast<std::uint8_t>(number)};
    std::size_t length = 2;
    // Each further byte holds 6 bits; the first holds 7 - length of them.
    while (length < 7 && number >= (std::uint64_t(1) << (6 * (length - 1) + (7 - length)))) ++length;
    std::vector<std::uint8_t> out(length);
    for (std::size_t i = length - 1; i > 0; --i) {
        out[i] = static_cast<std::uint8_t>(0x80 | (number & 0x3F));
        number >>= 6;
    }
    out[0] = static_cast<std::uint8_t>((0xFF00 >> length) & 0xFF) | static_cast<std::uint8_t>(number);
    return out;
}

}  // namespace

// Gives the number as coded, a frame index or a first sample, without saying which.
std::optional<std::uint64_t> flacFrameNumber(const AVPacket* packet) {
    if (packet->data == nullptr || packet->size <= 0) return std::nullopt;
    const std::optional<Header> header = parse(packet->data, static_cast<std::size_t>(packet->size));
    if (!header) return std::nullopt;
    return header->number;
}

// Rebuilds the frame around the new number and recomputes both checksums; the audio bits are
// copied as they are. The blocking bit stays, so the number must be in the unit the frame already
// uses. On false the packet is unchanged.
bool renumberFlacFrame(AVPacket* packet, std::uint64_t number) {
    if (packet->data == nullptr || packet->size <= 0) return false;
    const auto size = static_cast<std::size_t>(packet->size);
    const std::optional<Header> header = parse(packet->data, size);
    if (!header) return false;
    if (header->number == number) return true;
    const std::vector<std::uint8_t> newNumber = coded(number);
    std::vector<std::uint8_t> frame(packet->data, packet->data + 4);
    frame.insert(frame.end(), newNumber.begin(), newNumber.end());
    frame.insert(frame.end(), packet->data + 4 + header->numberLength, packet->data + header->crcAt);
    // CRC-8 covers the header up to here, and CRC-16 all before itself, this byte included, so the
    // order is fixed.
    frame.push_back(static_cast<std::uint8_t>(
        av_crc(av_crc_get_table(AV_CRC_8_ATM), 0, frame.data(), frame.size())));
    frame.insert(frame.end(), packet->data + header->crcAt + 1, packet->data + size - 2);
    // FFmpeg's table for this CRC yields it byte-swapped; FLAC stores the high byte first.
    const unsigned crc16 = av_bswap16(static_cast<std::uint16_t>(
        av_crc(av_crc_get_table(AV_CRC_16_ANSI), 0, frame.data(), frame.size())));
    frame.push_back(static_cast<std::uint8_t>(crc16 >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc16 & 0xFF));

    // The packet gets a buffer of its own; its side data and timing stay.
    AVBufferRef* buffer = av_buffer_alloc(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    if (buffer == nullptr) return false;
    std::memcpy(buffer->data, frame.data(), frame.size());
    std::memset(buffer->data + frame.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    // Only this packet's reference goes, so others sharing the old buffer still see the old frame.
    av_buffer_unref(&packet->buf);
    packet->buf = buffer;
    packet->data = buffer->data;
    packet->size = static_cast<int>(frame.size());
    return true;
}

// Expects the 34-byte STREAMINFO body without its block header. The total is 36 bits: the low half
// of byte 13, whose high half belongs to the sample size, then bytes 14 to 17.
void setStreamInfoTotal(std::uint8_t* streamInfo, std::uint64_t samples) {
    streamInfo[13] = static_cast<std::uint8_t>((streamInfo[13] & 0xF0) | ((samples >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i) streamInfo[14 + i] = static_cast<std::uint8_t>(samples >> (24 - 8 * i));
    // The MD5 of the decoded audio no longer fits a changed total; zeros mean it is unknown.
    std::memset(streamInfo + 18, 0, 16);
}

}  // namespace chapters
