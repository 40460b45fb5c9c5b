// How a program with nothing to do but poll sleeps: on a futex in the cable
// (Waker) until the other program changes something this port shows.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "sim/futex.h"
#include "sim/internal.h"
#include "sim/machine.h"

namespace sim {
namespace {

bool link_is_slow(const Line* d) {
    return (d->ctl.load(std::memory_order_relaxed) & (CTL_ACTIVE | CTL_SLOW)) == (CTL_ACTIVE | CTL_SLOW);
}

// Bytes on a paced or faulty link cross with time, not with a change the
// other program makes: a wait on such a link ends in time to see the next.
constexpr long kSlowLinkNs = 250'000;
bool on_slow_link(const Machine* m) { return link_is_slow(m->in) || link_is_slow(m->out); }

}  // namespace

void wake_other_end(Cable* cable, int end) {
    Waker& w = cable->waker[1 - end];
    wake_sleepers(w.changes, w.sleeping);
}

void notify_other_end(Machine* m) {
    // In a world, the other program waits there for the change.
    if (m->world) [[unlikely]]
        world_changed(*m->world, m->end);
    wake_other_end(m->cable, m->end);
}

bool machine_wait(Machine* m, long max_ns) {
    if (!m || !m->plugged) return false;
    machine_settle();
    if (on_slow_link(m) && max_ns > kSlowLinkNs) max_ns = kSlowLinkNs;
    Waker& w = m->cable->waker[m->end];
    timespec timeout{max_ns / 1'000'000'000, max_ns % 1'000'000'000};
    w.sleeping.store(1, std::memory_order_seq_cst);
    // Returns at once when something changed since this program last looked.
    futex(&w.changes, FUTEX_WAIT, m->changes_seen, &timeout);
    w.sleeping.store(0, std::memory_order_relaxed);
    const std::uint32_t before = m->changes_seen;
    m->changes_seen = w.changes.load(std::memory_order_acquire);
    return m->changes_seen != before;
}

Woke machine_world_wait(Machine* m, std::uint64_t until_ns, bool on_change, int outside_fd) {
    if (!m || !m->plugged || !m->world) return Woke::time;
    machine_settle();
    if (on_slow_link(m)) {
        // The virtual clock knows when the next byte crosses: the wait ends
        // then, as a poll on a real machine sees it land. (A byte due by
        // now that no look has moved yet is looked for within the real
        // clock's bound.)
        const std::uint64_t now = world_now(*m->world, m->end);
        std::uint64_t next = std::min(next_crossing_ns(m->in, m->clock), next_crossing_ns(m->out, m->clock));
        if (next <= now) next = now + kSlowLinkNs;
        if (until_ns > next) until_ns = next;
    }
    const Woke woke = world_wait(*m->world, m->end, until_ns, on_change, outside_fd);
    if (woke == Woke::broken) world_broke(m);
    m->changes_seen = m->cable->waker[m->end].changes.load(std::memory_order_acquire);
    return woke;
}

bool machine_look_again(Machine* m) {
    if (!m || !m->plugged || !m->world) return false;
    machine_settle();
    const Woke woke = world_look_again(*m->world, m->end);
    if (woke == Woke::broken) world_broke(m);
    m->read_again = woke == Woke::change;
    return m->read_again;
}

}  // namespace sim
