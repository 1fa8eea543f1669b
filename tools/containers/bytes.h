// SPDX-License-Identifier: MIT
// Reading and writing fixed-width numbers in the byte orders the containers
// use: big-endian (MP4, ID3, Matroska sizes), little-endian (FLAC's and
// Ogg's Vorbis comments, Ogg pages), and ID3's syncsafe integers.
#ifndef CHAPTERS_TOOLS_CONTAINERS_BYTES_H
#define CHAPTERS_TOOLS_CONTAINERS_BYTES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace inplace {

inline std::uint32_t be24(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}
inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }
// An unsigned number of `count` bytes, at most 8 (an EBML integer's).
inline std::uint64_t beUnsigned(const std::uint8_t* p, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | p[i];
    return value;
}

inline void putBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}
inline void putBe64(std::uint8_t* p, std::uint64_t v) {
    putBe32(p, std::uint32_t(v >> 32));
    putBe32(p + 4, std::uint32_t(v));
}

// Appending to a buffer being built.
inline void addBe16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}
inline void addBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}
inline void addBe64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    addBe32(out, std::uint32_t(v >> 32));
    addBe32(out, std::uint32_t(v));
}

inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void putLe32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void addLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A 28-bit size stored 7 bits a byte; false when a byte has its top bit set.
inline bool syncsafe(const std::uint8_t* p, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (p[i] & 0x80) return false;
        value = value << 7 | p[i];
    }
    return true;
}
inline void putSyncsafe(std::uint8_t* p, std::uint32_t value) {
    for (int i = 3; i >= 0; --i, value >>= 7) p[i] = static_cast<std::uint8_t>(value & 0x7F);
}
inline void addSyncsafe(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<std::uint8_t>(value >> shift & 0x7F));
}

}  // namespace inplace

#endif
