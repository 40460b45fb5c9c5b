// The one monotonic clock of the system, for every layer: the simulated
// machine's byte timing, the platform's tick counter and key timing, the
// idle pacing. Nanoseconds of CLOCK_MONOTONIC, never jumping back.
#pragma once

#include <time.h>

#include <cstdint>

inline std::int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
