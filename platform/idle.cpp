// Idle pacing for polling loops: a program that only polls must not burn a
// core, yet must see a change within a millisecond. After kIdleAfterNs with
// no poll seeing anything new, every fruitless poll sleeps: on the simulated
// machine until the other end changes something (or kWaitNs pass), on other
// ports (a real one, none at all) for kNapNs.
#include <ctime>

#include "common/monotonic.h"
#include "platform/internal.h"
#include "platform/port_backend.h"

namespace {

constexpr long long kIdleAfterNs = 20'000'000;  // 20 ms of nothing new
constexpr long kWaitNs = 2'000'000;             // woken early by any change; keys within 2 ms
// A real port cannot wake a sleeper: it is looked at again after each nap.
// Three quarters of a millisecond keeps a waiting program's answer (nap,
// the kernel's 50 us of timer slack, one poll) under a millisecond, and its
// wake-ups (about 1200 a second, some 12 us of processor each on a virtual
// machine, a few on a real PC) under 2% of a core.
constexpr long kNapNs = 750'000;
constexpr unsigned kPollsPerClockLook = 256;    // a look at the clock costs more than a poll

unsigned g_quiet_polls = 0;        // fruitless polls since the last activity
long long g_quiet_since_ns = 0;    // when the first of them came
bool g_napping = false;

long long monotonic_now_ns() { return monotonic_ns(); }

void nap_ns(long ns) {
    timespec nap{0, ns};
    nanosleep(&nap, nullptr);
}

constexpr plat_detail::IdleTimer kRealTimer{monotonic_now_ns, nap_ns};
const plat_detail::IdleTimer* g_timer = &kRealTimer;

void (*backend_idle())(long) { return plat_port ? plat_port->idle : nullptr; }

}  // namespace

void plat_detail::idle_use_timer(const IdleTimer* timer) {
    g_timer = timer ? timer : &kRealTimer;
    plat_idle_activity();
}

void plat_idle_activity() {
    g_quiet_polls = 0;
    g_napping = false;
}

bool plat_idle_poll() {
    if (g_napping) {
        if (auto idle = backend_idle()) idle(kWaitNs);
        else g_timer->nap_ns(kNapNs);
        return true;
    }
    if (g_quiet_polls++ == 0) {
        g_quiet_since_ns = g_timer->now_ns();
        return false;
    }
    if (g_quiet_polls % kPollsPerClockLook != 0) return false;
    // A program that polls only its keyboard makes no port access that
    // would send bytes it has written on their way: see that they go.
    if (auto idle = backend_idle()) idle(0);
    if (g_timer->now_ns() - g_quiet_since_ns >= kIdleAfterNs) g_napping = true;
    return false;
}
