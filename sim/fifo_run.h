// Internal to the sim library: runs of FIFO accesses, where every byte of
// the ECP FIFO enters the ring (put_byte) and leaves it (take_byte). A run
// works on private copies of the ring positions (RunCursor: Machine::send,
// recv) and publishes them a FIFO's worth at a time, at the end of a string
// output, and before any other access this program makes (see Machine); a
// faulty line's run is one byte, published at once, under the mutex. Begin
// a run, take or put bytes, publish, end (publish). The per-byte steps are
// inline: a FIFO transfer makes them once a byte.
#pragma once

#include <cassert>

#include "sim/internal.h"

namespace sim {

// The machine of this program whose run holds positions not yet published;
// at most one at a time.
extern Machine* g_unpublished_run;

// Bytes moved: the other end is woken for them now and then, not at every
// publication (waking takes a full memory barrier). See fifo_run.cpp.
void defer_wake(Machine* machine);
// Wakes the other end now if bytes moved since it was last woken.
void wake_if_due(Machine* machine);
// Stores the run's private positions, where they moved, and ends the run.
void publish(Machine* machine);
// Makes `machine` the one whose run holds private positions, publishing
// any other machine's run first.
void claim_run(Machine* machine);
// Before any access but the next FIFO access of the same run: the run's
// positions go out, so nothing this program can see, on either end, shows
// bytes held back.
inline void settle_before(Machine* m, std::uint16_t offset) {
    if (g_unpublished_run && (g_unpublished_run != m || offset != ECP_REG_FIFO)) publish(g_unpublished_run);
}

// Opens `m`'s run on cursor `c` (m->send or m->recv) at ring position
// `pos`, with `limit` as RunCursor says, publishing any other machine's run.
inline void begin_run(Machine* m, RunCursor& c, std::uint64_t pos, std::uint64_t limit) {
    claim_run(m);
    c.open = true;
    c.count = 0;
    c.pos = pos;
    c.limit = limit;
}

// The run's position goes out to the line's `published` one (W or R), and
// the run goes on.
[[gnu::always_inline]] inline void publish_run(Machine* m, RunCursor& c, std::atomic<std::uint64_t>& published) {
    published.store(c.pos, std::memory_order_release);
    defer_wake(m);
    c.count = 0;
}

// The next byte of a receiving run, whose bytes up to its limit have
// crossed; a FIFO's worth read makes room for the sender at once.
[[gnu::always_inline]] inline Line::Slot take_byte(Machine* m) {
    RunCursor& c = m->recv;
    assert(c.open && signed_gap(c.limit, c.pos) > 0);
    Line* d = m->in;
    const Line::Slot slot = d->ring[c.pos & kRingMask];
    ++c.pos;
    if (++c.count >= m->me->hw.fifo) publish_run(m, c, d->r);
    return slot;
}

// The next byte of a sending run, into a FIFO known to have room; a
// FIFO's worth written goes on its way at once. `command`: written at
// ecpAFifo.
[[gnu::always_inline]] inline void put_byte(Machine* m, std::uint8_t value, bool command = false) {
    RunCursor& c = m->send;
    assert(c.open);
    Line* d = m->out;
    d->ring[c.pos & kRingMask] = {value, command, {}};
    ++c.pos;
    if (++c.count >= m->me->hw.fifo) publish_run(m, c, d->w);
}

// The next byte of a run already under way on a fast or paced link, without
// trace or bus timing: what a FIFO transfer does sixteen times a load. The
// run began in the full path (registers.cpp), which checked the mode, the
// direction and the link; only the program's own access can change the
// first two, and that ends the run (settle_before). True when it handled
// the access.
[[gnu::always_inline]] inline bool fast_fifo_read(Machine* m, std::uint8_t& value) {
    assert(m->recv.open);
    if (signed_gap(m->recv.limit, m->recv.pos) <= 0) return false;  // known bytes read: the full path looks again
    value = take_byte(m).v;
    m->me->last_read = value;
    return true;
}

[[gnu::always_inline]] inline bool fast_fifo_write(Machine* m, std::uint8_t value) {
    const RunCursor& c = m->send;
    assert(c.open);
    Line* d = m->out;
    const std::uint32_t ctl = d->ctl.load(std::memory_order_acquire);
    const std::int64_t depth = m->me->hw.fifo;
    if (ctl == (CTL_ACTIVE | CTL_SLOW)) {
        // Paced: the room seen when the run began (its bytes only add to
        // the FIFO; the crossing point only moves on).
        if (LineLook{.ctl = ctl, .w = c.pos, .x = c.limit}.sender_holds() >= depth) return false;
        put_byte(m, value);
        return true;
    }
    if (ctl != CTL_ACTIVE) return false;  // the link stopped or is faulty: full path
    // Fast: the crossing point by the receiver's position as last loaded,
    // which only puts it behind where it stands. A flush that raced the
    // receiver (W behind R) is the full path's to sort out.
    const std::uint64_t x = d->crossing(LineLook{.ctl = ctl, .w = c.pos, .r = c.seen});
    if (signed_gap(c.pos, c.seen) < 0 || signed_gap(c.pos, x) >= depth) return false;
    put_byte(m, value);
    return true;
}

}  // namespace sim
