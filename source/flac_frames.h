// SPDX-License-Identifier: MIT
// FLAC frames as a split's pieces need them: each frame header carries its
// frame number (or, with variable block sizes, its first sample's number)
// under a CRC-8, and the frame a CRC-16; a piece numbers its frames from 0.
#pragma once

#include <cstdint>
#include <optional>

#include "ffmpeg_handles.h"

namespace chapters {

// The number a frame header carries; none when the packet is no frame header.
std::optional<std::uint64_t> flacFrameNumber(const AVPacket* packet);

// Gives the frame the number `number`, its header's CRC-8 and the frame's
// CRC-16 recomputed; the audio data is unchanged. False when the packet is
// no frame, or memory ran out.
bool renumberFlacFrame(AVPacket* packet, std::uint64_t number);

// STREAMINFO (34 bytes) with `samples` as its total and an MD5 of 0, which
// the format reads as "unknown".
void setStreamInfoTotal(std::uint8_t* streamInfo, std::uint64_t samples);

}  // namespace chapters
