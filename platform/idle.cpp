// Idle pacing for polling loops: a program that only polls must not burn a
// core, yet must see a change within a millisecond. After kIdleAfterNs with
// no poll seeing anything new, every fruitless poll naps for kNapNs.
#include <ctime>

#include "platform/port_backend.h"

namespace {

constexpr long long kIdleAfterNs = 20'000'000;  // 20 ms of nothing new
constexpr long kNapNs = 250'000;                // 0.25 ms: latency stays well under 1 ms
constexpr unsigned kPollsPerClockLook = 256;    // a look at the clock costs more than a poll

unsigned g_quiet_polls = 0;        // fruitless polls since the last activity
long long g_quiet_since_ns = 0;    // when the first of them came
bool g_napping = false;

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void plat_idle_activity() {
    g_quiet_polls = 0;
    g_napping = false;
}

void plat_idle_poll() {
    if (g_napping) {
        timespec nap{0, kNapNs};
        nanosleep(&nap, nullptr);
        return;
    }
    if (g_quiet_polls++ == 0) {
        g_quiet_since_ns = now_ns();
        return;
    }
    if (g_quiet_polls % kPollsPerClockLook != 0) return;
    if (now_ns() - g_quiet_since_ns >= kIdleAfterNs) g_napping = true;
}
