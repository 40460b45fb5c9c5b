// The test pattern both machines reproduce. Catches a wrong multiplier or
// increment, the wrong bits taken from the state, a byte skipped or drawn
// twice, and a generator that is not re-seeded by every fill and check.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pecp/pattern.h"

namespace {

std::array<std::uint8_t, 8> first_bytes(std::uint32_t seed) {
    pattern_seed(seed);
    std::array<std::uint8_t, 8> out{};
    for (auto& b : out) b = static_cast<std::uint8_t>(pattern_next());
    return out;
}

}  // namespace

TEST(Pattern, KnownBytes) {
    struct Case {
        std::uint32_t seed;
        std::array<std::uint8_t, 8> bytes;
    };
    const Case cases[] = {
        {0, {0x00, 0x64, 0x71, 0x02, 0x95, 0x48, 0xD3, 0xD3}},
        {1, {0x64, 0x71, 0x02, 0x95, 0x48, 0xD3, 0xD3, 0x95}},
        {255, {0x47, 0xD5, 0x09, 0x04, 0xB9, 0xB9, 0x90, 0x1B}},
    };
    for (const Case& c : cases) EXPECT_EQ(first_bytes(c.seed), c.bytes) << "seed " << c.seed;
}

TEST(Pattern, NextReturnsBits21To51) {
    pattern_seed(0);
    EXPECT_EQ(pattern_next(), 0);  // state 1
    EXPECT_EQ(pattern_next(), 0x0FA16A64);
    pattern_seed(1);
    EXPECT_EQ(pattern_next(), 0x0FA16A64);
    // Never negative, whatever the state.
    pattern_seed(0xFFFFFFFFu);
    std::uint64_t state = 0xFFFFFFFFu;
    for (int i = 0; i < 1000; ++i) {
        state = state * PATTERN_MULTIPLIER + 1;
        std::int32_t v = pattern_next();
        ASSERT_GE(v, 0);
        ASSERT_EQ(v, static_cast<std::int32_t>((state >> 21) & 0x7FFFFFFF));
    }
}

TEST(Pattern, CheckCountsDifferingBytes) {
    std::vector<std::uint8_t> buf(4000);
    pattern_seed(0x5C);
    for (auto& b : buf) b = static_cast<std::uint8_t>(pattern_next());
    EXPECT_EQ(pattern_check(buf.data(), 4000, 0x5C), 0);
    EXPECT_EQ(pattern_check(buf.data(), 4000, 0x5C + 256), 0);  // seed taken modulo 256
    EXPECT_EQ(pattern_check(buf.data(), 4000, 0x5C + 0x12300), 0);
    // Re-seeded at every call: what was drawn before does not matter.
    pattern_next();
    EXPECT_EQ(pattern_check(buf.data(), 4000, 0x5C), 0);
    buf[3999] ^= 1;
    EXPECT_EQ(pattern_check(buf.data(), 4000, 0x5C), 1);
    buf[0] ^= 0xFF;
    EXPECT_EQ(pattern_check(buf.data(), 4000, 0x5C), 2);
    EXPECT_EQ(pattern_check(buf.data(), 1, 0x5C), 1);
    EXPECT_GT(pattern_check(buf.data(), 4000, 0x5D), 3900);  // another seed: nearly all differ
}

TEST(Pattern, CheckOfNothingIsZero) {
    std::uint8_t b = 0xAA;
    EXPECT_EQ(pattern_check(&b, 0, 3), 0);
    EXPECT_EQ(pattern_check(&b, -5, 3), 0);
}
