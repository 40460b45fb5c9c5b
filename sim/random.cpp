// xoshiro256** seeded through splitmix64.
#include "sim/random.h"

namespace sim {
namespace {

// Draws step the caller's four words in place, so random_seed must fill them first: an all-zero
// state would yield only zeros.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

void random_seed(RandomState& s, std::uint64_t seed) {
    for (auto& word : s) {
        seed += kSplitmix64Step;
        word = splitmix64_mix(seed);
    }
}

std::uint64_t random_next(RandomState& s) {
    std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    // Taken from the old s[1], which the xors below overwrite before t is used.
    std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// The 53 bits kept fit a double exactly, so the largest result is 1 - 2^-53 and never rounds up to
// 1.
double random_unit(RandomState& s) { return static_cast<double>(random_next(s) >> 11) * 0x1.0p-53; }

}  // namespace sim
