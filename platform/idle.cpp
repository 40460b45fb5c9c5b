// Idle pacing for polling loops: a program that only polls must not burn a
// core, yet must see a change within a millisecond. After kIdleAfterNs with
// no poll seeing anything new, every fruitless poll sleeps: on the simulated
// machine until the other end changes something (or a while passes), on
// other ports (a real one, none at all) for kNapNs.
//
// On the simulated machine the other end's changes wake a sleeper at once,
// so the length of a sleep only bounds how late a key (or a time-out) is
// seen. A program that has been idle for kLongIdleAfterNs, a user's pause
// rather than a gap in a conversation, sleeps kLongWaitNs at a time instead
// of kWaitNs: some 70 wake-ups a second instead of 500 (the backend's own
// bound of a quarter tick applies), each a look at the keyboard and the
// port, while a request from the peer is still answered at once.
#include <ctime>

#include "common/monotonic.h"
#include "platform/internal.h"
#include "platform/port_backend.h"

namespace {

constexpr long long kIdleAfterNs = 20'000'000;  // 20 ms of nothing new
constexpr long kWaitNs = 2'000'000;             // woken early by any change; keys within 2 ms
constexpr long long kLongIdleAfterNs = 1'000'000'000;  // a second of nothing new
constexpr long kLongWaitNs = 50'000'000;        // then keys within the backend's bound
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

bool (*backend_idle())(long) { return plat_port ? plat_port->idle : nullptr; }

}  // namespace

void plat_detail::idle_use_timer(const IdleTimer* timer) {
    g_timer = timer ? timer : &kRealTimer;
    plat_idle_activity();
}

void plat_idle_activity() {
    g_quiet_polls = 0;
    g_napping = false;
}

namespace {

// On the virtual clock a fruitless poll costs only its port cycles, so
// nothing is gained by polling on: after a few rounds that saw nothing new
// (a waiting program looks at its lines, its ECR and its keyboard in turn)
// the program waits for the next thing that can change what it sees: the
// other end's change, a key, the lone-Esc timer, and, when it looked at
// the clock meanwhile, the next tick. A wake is activity: the polls go
// round once more before the next wait.
constexpr unsigned kVirtualQuietPolls = 8;

bool virtual_idle_poll() {
    using namespace plat_detail;
    if (++g_quiet_polls < kVirtualQuietPolls) return false;
    g_quiet_polls = 0;
    std::uint64_t until = take_tick_read() ? next_tick_ns() : kVirtualNever;
    const std::uint64_t esc = keyboard_deadline_ns();
    if (esc < until) until = esc;
    (void)g_virtual_time->wait(until, true, keyboard_fd());
    (void)take_tick_read();
    return true;
}

}  // namespace

bool plat_idle_poll() {
    if (plat_detail::g_virtual_time) [[unlikely]]
        return virtual_idle_poll();
    if (g_napping) {
        if (auto idle = backend_idle()) {
            const bool long_idle = g_timer->now_ns() - g_quiet_since_ns >= kLongIdleAfterNs;
            // Woken by a change: it may show in a register other than the
            // one this poll reads (a waiting program looks at its lines, its
            // ECR and its keyboard in turn), so the polls go on without
            // sleeping until the program has been quiet a while again.
            // Sleeping at the next look would miss it for a whole wait.
            if (idle(long_idle ? kLongWaitNs : kWaitNs)) plat_idle_activity();
        } else {
            g_timer->nap_ns(kNapNs);
        }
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
