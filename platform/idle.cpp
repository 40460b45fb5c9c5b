// Idle pacing for polling loops: a program that only polls must not burn a
// core, yet must see a change within a millisecond. After kIdleAfterNs with
// no poll seeing anything new, every fruitless poll sleeps: on the simulated
// machine until the other end changes something (or kWaitNs pass), on other
// ports for kNapNs.
#include <ctime>

#include "common/monotonic.h"
#include "platform/port_backend.h"

namespace {

constexpr long long kIdleAfterNs = 20'000'000;  // 20 ms of nothing new
constexpr long kWaitNs = 2'000'000;             // woken early by any change; keys within 2 ms
constexpr long kNapNs = 250'000;                // 0.25 ms: latency stays well under 1 ms
constexpr unsigned kPollsPerClockLook = 256;    // a look at the clock costs more than a poll

unsigned g_quiet_polls = 0;        // fruitless polls since the last activity
long long g_quiet_since_ns = 0;    // when the first of them came
bool g_napping = false;

void (*backend_idle())(long) { return plat_port ? plat_port->idle : nullptr; }

}  // namespace

void plat_idle_activity() {
    g_quiet_polls = 0;
    g_napping = false;
}

bool plat_idle_poll() {
    if (g_napping) {
        if (auto idle = backend_idle()) {
            idle(kWaitNs);
        } else {
            timespec nap{0, kNapNs};
            nanosleep(&nap, nullptr);
        }
        return true;
    }
    if (g_quiet_polls++ == 0) {
        g_quiet_since_ns = monotonic_ns();
        return false;
    }
    if (g_quiet_polls % kPollsPerClockLook != 0) return false;
    // A program that polls only its keyboard makes no port access that
    // would send bytes it has written on their way: see that they go.
    if (auto idle = backend_idle()) idle(0);
    if (monotonic_ns() - g_quiet_since_ns >= kIdleAfterNs) g_napping = true;
    return false;
}
