// Internal to the sim library: runs of FIFO accesses on a fast link. A run
// works on private copies of the ring positions (Machine::w_local, r_local)
// and publishes them a FIFO's worth at a time, at the end of a string output,
// and before any other access this program makes (see Machine). The per-byte
// steps are inline: a FIFO transfer makes them once a byte.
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

// The next byte of a receiving run, whose bytes up to x_limit have
// crossed; a FIFO's worth read makes room for the sender at once.
[[gnu::always_inline]] inline std::uint8_t take_byte(Machine* m) {
    assert(m->receiving && signed_gap(m->x_limit, m->r_local) > 0);
    Line* d = m->in;
    std::uint8_t value = d->ring[m->r_local & kRingMask].v;
    ++m->r_local;
    if (++m->run >= m->me->hw.fifo) {
        d->r.store(m->r_local, std::memory_order_release);
        defer_wake(m);
        m->run = 0;
    }
    return value;
}

// The next byte of a sending run, into a FIFO known to have room; a
// FIFO's worth written goes on its way at once. `command`: written at
// ecpAFifo.
[[gnu::always_inline]] inline void put_byte(Machine* m, std::uint8_t value, bool command = false) {
    assert(m->sending);
    Line* d = m->out;
    d->ring[m->w_local & kRingMask] = {value, command, {}};
    ++m->w_local;
    if (++m->run >= m->me->hw.fifo) {
        d->w.store(m->w_local, std::memory_order_release);
        defer_wake(m);
        m->run = 0;
    }
}

// The next byte of a run already under way on a fast link, without trace or
// bus timing: what a FIFO transfer does sixteen times a load. The run began
// in the full path (registers.cpp), which checked the mode, the direction
// and the link; only the program's own access can change the first two, and
// that ends the run (settle_before). True when it handled the access.
[[gnu::always_inline]] inline bool fast_fifo_read(Machine* m, std::uint8_t& value) {
    assert(m->receiving);
    if (signed_gap(m->x_limit, m->r_local) <= 0) return false;  // known bytes read: the full path looks again
    value = take_byte(m);
    m->me->last_read = value;
    return true;
}

[[gnu::always_inline]] inline bool fast_fifo_write(Machine* m, std::uint8_t value) {
    assert(m->sending);
    Line* d = m->out;
    const std::uint32_t ctl = d->ctl.load(std::memory_order_acquire);
    const std::int64_t depth = m->me->hw.fifo;
    if (ctl == (CTL_ACTIVE | CTL_SLOW)) {
        // Paced: the room seen when the run began (its bytes only add to
        // the FIFO; the crossing point only moves on).
        if (LineLook{.ctl = ctl, .w = m->w_local, .x = m->x_limit}.sender_holds() >= depth) return false;
        put_byte(m, value);
        return true;
    }
    if (ctl != CTL_ACTIVE) return false;  // the link stopped or is faulty: full path
    // Fast: the crossing point by the receiver's position as last loaded,
    // which only puts it behind where it stands. A flush that raced the
    // receiver (W behind R) is the full path's to sort out.
    const std::uint64_t x = d->crossing(LineLook{.ctl = ctl, .w = m->w_local, .r = m->r_seen});
    if (signed_gap(m->w_local, m->r_seen) < 0 || signed_gap(m->w_local, x) >= depth) return false;
    put_byte(m, value);
    return true;
}

}  // namespace sim
