// Little-endian fields of the wire: whatever the host, multi-byte values go
// least significant byte first.
#pragma once

#include <cstdint>

// Shifts build and split each value one byte at a time, so host byte order and pointer alignment
// don't matter; no length is passed, so the buffer must hold the full width.
constexpr std::uint16_t load_le16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | in[1] << 8);
}

constexpr std::uint32_t load_le32(const std::uint8_t* in) {
    // Widened before shifting: a top byte of 0x80 or more, promoted to int, would not fit after <<
    // 24.
    return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
           std::uint32_t{in[3]} << 24;
}

constexpr void store_le16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr void store_le32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 24);
}

constexpr std::uint64_t load_le64(const std::uint8_t* in) {
    // The high half must be 64 bits wide before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return static_cast<std::uint64_t>(load_le32(in)) | static_cast<std::uint64_t>(load_le32(in + 4)) << 32;
}

constexpr void store_le64(std::uint8_t* out, std::uint64_t v) {
    // The cast keeps bits 0..31; the upper half follows at offset 4, where load_le64 expects it.
    store_le32(out, static_cast<std::uint32_t>(v));
    store_le32(out + 4, static_cast<std::uint32_t>(v >> 32));
}
