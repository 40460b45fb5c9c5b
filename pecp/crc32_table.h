// The CRC-32 tables, built at compile time: the reflected IEEE 802.3
// polynomial 0xEDB88320, one byte at a time (table 0, the classic 256-entry
// table), and the seven further tables that let crc32_block take eight bytes
// per step with the same result bit for bit.
#pragma once

#include <array>
#include <cstdint>

constexpr std::uint32_t CRC32_POLY_REFLECTED = 0xEDB88320u;
constexpr int CRC32_SLICES = 8;

using crc32_tables_t = std::array<std::array<std::uint32_t, 256>, CRC32_SLICES>;

constexpr crc32_tables_t crc32_make_tables() {
    crc32_tables_t t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ CRC32_POLY_REFLECTED : c >> 1;
        t[0][i] = c;
    }
    // t[k][i]: the register after byte i followed by k zero bytes.
    for (int k = 1; k < CRC32_SLICES; ++k)
        for (std::uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    return t;
}

inline constexpr crc32_tables_t CRC32_TABLES = crc32_make_tables();
// The classic byte-at-a-time table.
inline constexpr const std::array<std::uint32_t, 256>& CRC32_TABLE = CRC32_TABLES[0];

static_assert(CRC32_TABLE[1] == 0x77073096u);
static_assert(CRC32_TABLE[255] == 0x2D02EF8Du);
