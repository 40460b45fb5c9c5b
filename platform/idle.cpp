// Idle pacing for polling loops: a program that only polls must not burn a
// core, yet must see a change within a millisecond. After kIdleAfterNs with
// no poll seeing anything new, every fruitless poll naps for kNapNs.
#include <ctime>

#include "platform/port_backend.h"

namespace {

constexpr long long kIdleAfterNs = 20'000'000;  // 20 ms of nothing new
constexpr long kNapNs = 250'000;                // 0.25 ms: latency stays well under 1 ms

long long g_last_activity_ns = 0;

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void plat_idle_activity() { g_last_activity_ns = 0; }

void plat_idle_poll() {
    long long now = now_ns();
    if (g_last_activity_ns == 0) {
        g_last_activity_ns = now;
        return;
    }
    if (now - g_last_activity_ns < kIdleAfterNs) return;
    timespec nap{0, kNapNs};
    nanosleep(&nap, nullptr);
}
