// Runs of FIFO accesses: publishing their private ring positions, and the
// deferred wake-ups of a sleeping other end for the bytes they move.
#include "sim/fifo_run.h"

#include <pthread.h>

namespace sim {

Machine* g_unpublished_run = nullptr;

namespace {

// Bytes published while a transfer runs are told to a sleeping other end
// (Waker) only now and then: telling takes a full memory barrier, and on
// the receiver's side that would stall every load for a cache line's trip.
// An end only sleeps after a spell with nothing new, so in a transfer
// nobody is asleep; the wake goes out at the latest after a few loads,
// before this program sleeps itself, and every few hundred fruitless polls
// (machine_settle). Lines and modes are told at once.
constexpr int kPublicationsPerWake = 64;
Machine* g_wake_deferred = nullptr;  // this program's machine that owes the other end a wake

// A child forked while a run is under way must not publish its copy of
// the parent's positions.
[[maybe_unused]] const int g_fork_guard = pthread_atfork(nullptr, nullptr, [] {
    g_unpublished_run = nullptr;
    g_wake_deferred = nullptr;
});

}  // namespace

void wake_if_due(Machine* m) {
    if (m->wake_due) notify_other_end(m);
    m->wake_due = false;
    m->unwoken = 0;
    if (g_wake_deferred == m) g_wake_deferred = nullptr;
}

void defer_wake(Machine* m) {
    if (g_wake_deferred != m) {
        if (g_wake_deferred) wake_if_due(g_wake_deferred);
        g_wake_deferred = m;
    }
    m->wake_due = true;
    // In a world a waiting end is told at once: it runs only when told.
    if (++m->unwoken >= kPublicationsPerWake || m->world) wake_if_due(m);
}

// Stores only what moved: the other side polls these lines, and a store of
// the same value would still take the line away from it.
void publish(Machine* m) {
    bool moved = false;
    if (m->send.open && m->out->w.load(std::memory_order_relaxed) != m->send.pos) {
        m->out->w.store(m->send.pos, std::memory_order_release);
        moved = true;
    }
    if (m->recv.open && m->in->r.load(std::memory_order_relaxed) != m->recv.pos) {
        m->in->r.store(m->recv.pos, std::memory_order_release);
        moved = true;
    }
    if (moved) defer_wake(m);
    m->send.open = m->recv.open = false;
    m->send.count = m->recv.count = 0;
    if (g_unpublished_run == m) g_unpublished_run = nullptr;
}

void claim_run(Machine* m) {
    if (g_unpublished_run != m) {
        if (g_unpublished_run) publish(g_unpublished_run);
        g_unpublished_run = m;
    }
}

void machine_publish(Machine* m) {
    if (m && m->plugged) publish(m);
    if (m && m->plugged && m->wake_due) wake_if_due(m);
}

void machine_settle() {
    if (g_unpublished_run) publish(g_unpublished_run);
    if (g_wake_deferred) wake_if_due(g_wake_deferred);
}

}  // namespace sim
