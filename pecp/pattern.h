// Test pattern: bytes drawn from a one-byte seed by a 64-bit linear
// congruential generator that both machines reproduce bit for bit.
#pragma once

#include <cstdint>

constexpr std::uint64_t PATTERN_MULTIPLIER = 0x5851F42D4C957F2DULL;

void pattern_seed(std::uint32_t seed);  // state = seed (upper 32 bits 0)
std::int32_t pattern_next();            // advances; bits 21..51 of the new state
// Fills `len` bytes (none when len <= 0) from the seed taken from the low 8
// bits of plat_ticks(); returns that seed.
int pattern_fill(std::uint8_t* data, std::int32_t len);
// Bytes that differ from the pattern of seed & 0xFF.
std::int32_t pattern_check(const std::uint8_t* data, std::int32_t len, std::uint32_t seed);
