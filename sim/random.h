// Internal to the sim library: the simulator's one source of randomness, a
// seeded xoshiro256** generator whose state lives where its user keeps it
// (a receiving direction keeps its own in the cable, so each machine's
// faults follow from its own seed alone).
#pragma once

#include <cstdint>

namespace sim {

using RandomState = std::uint64_t[4];

// splitmix64's output function: a 64-bit value mixed so that nearby inputs
// give unrelated outputs. The world's generator and its seeded draws use
// it too.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
// splitmix64's step between two draws.
constexpr std::uint64_t kSplitmix64Step = 0x9E3779B97F4A7C15ull;

// Spreads `seed` over the state (splitmix64); any seed, 0 included, gives a
// working generator.
void random_seed(RandomState& state, std::uint64_t seed);
// The next 64 random bits.
std::uint64_t random_next(RandomState& state);
// The next number in [0, 1), with 53 random bits.
double random_unit(RandomState& state);

}  // namespace sim
