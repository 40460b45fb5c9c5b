// Test pattern: a 64-bit linear congruential generator seeded from one byte.
// Filling and checking happen on different machines, so the sequence is part
// of the link's definition.
#include "pecp/pattern.h"

#include "platform/platform.h"

namespace {

std::uint64_t pattern_state = 1;

std::uint8_t pattern_byte() { return static_cast<std::uint8_t>(pattern_next()); }

}  // namespace

void pattern_seed(std::uint32_t seed) { pattern_state = seed; }

std::int32_t pattern_next() {
    pattern_state = pattern_state * PATTERN_MULTIPLIER + 1;
    return static_cast<std::int32_t>((pattern_state >> 21) & 0x7FFFFFFFu);
}

int pattern_fill(std::uint8_t* data, std::int32_t len) {
    int seed = static_cast<int>(plat_ticks() & 0xFFu);
    pattern_seed(static_cast<std::uint32_t>(seed));
    for (std::int32_t i = 0; i < len; ++i) data[i] = pattern_byte();
    return seed;
}

std::int32_t pattern_check(const std::uint8_t* data, std::int32_t len, std::uint32_t seed) {
    pattern_seed(seed & 0xFFu);
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < len; ++i)
        if (data[i] != pattern_byte()) ++count;
    return count;
}
