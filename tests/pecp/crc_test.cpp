// CRC-32 as the header carries it. Catches a wrong polynomial, a forgotten
// or extra final inversion, and any disagreement between the eight-bytes-per
// step path and the plain byte-at-a-time definition (tails, misaligned runs).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "pecp/crc32_table.h"
#include "pecp/packet.h"

namespace {

// The definition, one bit at a time, no table.
std::uint32_t crc32_bitwise(const std::uint8_t* data, std::size_t len) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < len; ++i) {
        c ^= data[i];
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c;
}

std::uint32_t crc_of(const char* text) {
    return crc32_block(reinterpret_cast<const std::uint8_t*>(text),
                       static_cast<std::int32_t>(std::strlen(text)));
}

}  // namespace

TEST(Crc, KnownAnswers) {
    struct Case {
        const char* text;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0xFFFFFFFFu},
        {"abc", 0xCADBBE3Du},
        {"123456789", ~0xCBF43926u},  // the complement of the usual check value
        {"a", ~0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", ~0x414FA339u},
    };
    for (const Case& c : cases) EXPECT_EQ(crc_of(c.text), c.crc) << '"' << c.text << '"';
}

TEST(Crc, TableEntries) {
    EXPECT_EQ(CRC32_TABLE[0], 0x00000000u);
    EXPECT_EQ(CRC32_TABLE[1], 0x77073096u);
    EXPECT_EQ(CRC32_TABLE[255], 0x2D02EF8Du);
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;  // eight shifts of the register holding byte i
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        EXPECT_EQ(CRC32_TABLE[i], c) << i;
    }
}

TEST(Crc, ZeroLengthLeavesStartValue) {
    std::uint8_t b = 0x55;
    EXPECT_EQ(crc32_block(&b, 0), 0xFFFFFFFFu);
    EXPECT_EQ(crc32_block(nullptr, 0), 0xFFFFFFFFu);
}

TEST(Crc, MatchesBitwiseOverRandomRuns) {
    std::mt19937 rng(20261222);
    std::vector<std::uint8_t> buf(5200);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    std::uniform_int_distribution<int> length(0, 5000);
    std::uniform_int_distribution<int> start(0, 15);
    for (int run = 0; run < 600; ++run) {
        int len = run < 64 ? run : length(rng);  // every short length, then any
        int at = start(rng);
        ASSERT_EQ(crc32_block(buf.data() + at, len), crc32_bitwise(buf.data() + at, len))
            << "len " << len << " at " << at;
    }
}

TEST(Crc, EveryByteValueAndPositionCounts) {
    // One flipped bit anywhere in a run of 4000 changes the CRC.
    std::vector<std::uint8_t> buf(4000);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 7);
    const std::uint32_t good = crc32_block(buf.data(), 4000);
    for (std::size_t pos : {0u, 1u, 7u, 8u, 9u, 2047u, 3991u, 3992u, 3999u}) {
        for (int bit = 0; bit < 8; ++bit) {
            buf[pos] ^= static_cast<std::uint8_t>(1u << bit);
            EXPECT_NE(crc32_block(buf.data(), 4000), good) << pos << ':' << bit;
            buf[pos] ^= static_cast<std::uint8_t>(1u << bit);
        }
    }
    EXPECT_EQ(crc32_block(buf.data(), 4000), good);
}
