// Internal to the sim library: the simulator's one source of randomness, a
// seeded xoshiro256** generator whose state lives where its user keeps it
// (a receiving direction keeps its own in the cable, so each machine's
// faults follow from its own seed alone).
#pragma once

#include <cstdint>

namespace sim {

using RandomState = std::uint64_t[4];

// Spreads `seed` over the state (splitmix64); any seed, 0 included, gives a
// working generator.
void random_seed(RandomState& state, std::uint64_t seed);
// The next 64 random bits.
std::uint64_t random_next(RandomState& state);
// The next number in [0, 1), with 53 random bits.
double random_unit(RandomState& state);

}  // namespace sim
