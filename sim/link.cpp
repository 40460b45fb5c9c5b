// The bytes crossing the cable between two chips: when a line runs, how a
// paced line's clock is set going again, and, on a faulty line, each byte's
// passage through the receiving machine's pacing and the fault shim (see
// line.h for the ring that holds both FIFOs of a line, and its rule).
#include "sim/internal.h"

namespace sim {
namespace {

// Every byte draws the same four numbers whatever befalls it, so one seed
// gives one sequence of faults over the byte stream.
void draw_fate(Line* d) {
    d->fate_stray = random_unit(d->rng) < d->stray;
    d->fate_drop = random_unit(d->rng) < d->drop;
    d->fate_corrupt = random_unit(d->rng) < d->corrupt;
    d->fate_value = static_cast<std::uint8_t>(random_next(d->rng));
    d->fate_drawn = true;
}

// Stops a link: the crossing point is fixed where it stands. A sender or
// receiver still racing through the fast path sees the change within an
// access or two; the clamps of the level arithmetic absorb that.
void deactivate(Line* d, const CableClock& clock) {
    std::uint32_t ctl = d->ctl.load(std::memory_order_relaxed);
    if (!(ctl & CTL_ACTIVE)) return;
    if (ctl & CTL_FAULTY) advance(d, clock.now());
    else d->x.store(d->look(ctl, clock).x, std::memory_order_release);
    d->ctl.store(ctl & ~CTL_ACTIVE, std::memory_order_seq_cst);
    std::uint64_t r = d->r.load(std::memory_order_seq_cst);
    if (signed_gap(r, d->x.load(std::memory_order_relaxed)) > 0) d->x.store(r, std::memory_order_release);
}

// The line starts from rest where the link stopped, now.
void set_line_going(Line* d, const CableClock& clock) {
    const std::uint64_t now = clock.now();
    d->free_at_ns.store(now, std::memory_order_relaxed);
    d->line_base.store(d->x.load(std::memory_order_relaxed), std::memory_order_release);
    d->line_origin.store(now, std::memory_order_release);
}

void activate(Line* d, const CableClock& clock) {
    std::uint32_t ctl = d->ctl.load(std::memory_order_relaxed);
    if (ctl & CTL_ACTIVE) return;
    set_line_going(d, clock);
    d->ctl.store(ctl | CTL_ACTIVE, std::memory_order_seq_cst);
}

bool wants_link(const ChipState* from, const ChipState* to) {
    return from->powered && to->powered && mode_of(from) == ECP_MODE_ECP && !reverse_of(from) &&
           mode_of(to) == ECP_MODE_ECP && reverse_of(to);
}

}  // namespace

void restart_line(Line* d, bool sender, std::uint64_t at, const CableClock& clock) {
    for (;;) {
        const LineLook k = d->look(clock);
        if (!paced(k.ctl)) return;  // stopped meanwhile: its next start sets the clock
        const std::uint64_t x = k.x;
        if (signed_gap(x, k.base) < 0) return;
        // A write with nothing on the wire: its byte, at x, sets out at
        // `at`. A read of a full FIFO with a byte on the wire: the byte
        // lands at `at` if its byte_ns is over by then, and the next sets
        // out. (If the line came to rest later than `at`, `restarted` is no
        // later than the origin, and the clock stands.)
        std::uint64_t begun;  // bytes from base whose crossing has begun by `at`
        if (sender) {
            if (k.wire()) return;
            begun = x - k.base;
        } else {
            if (k.receiver_holds() < d->recv_depth.load(std::memory_order_relaxed) || !k.wire()) return;
            begun = x + 1 - k.base;
        }
        const std::uint64_t when = std::min(at, k.now);
        const std::uint64_t byte_ns = d->byte_ns.load(std::memory_order_relaxed);
        if (when < begun * byte_ns) return;
        const std::uint64_t restarted = when - begun * byte_ns;
        if (restarted <= k.origin) return;
        std::uint64_t expected = k.origin;
        // Failed: the other program moved the clock meanwhile; look again.
        if (d->line_origin.compare_exchange_weak(expected, restarted, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed))
            return;
    }
}

namespace {

// The fault shim: the one place where the receiving machine's faults
// (Settings::corrupt, drop, stray) befall a byte, as the byte at X of a
// faulty line lands in the receiver's FIFO at R..X; mutex held. The line
// moves the byte; the shim alters, loses, or precedes it:
//  - corrupt: one bit of the byte flips (noise on a data line);
//  - drop: the byte leaves the sender and never lands (a missed strobe):
//    the receiver's FIFO moves up over its place;
//  - stray: a spurious byte lands ahead of it (a glitch on nStrobe): the
//    receiver's FIFO moves down one place and takes the stray, and the real
//    byte lands next, on its own turn of the line.
void land_byte(Line* d, std::uint64_t r, std::uint64_t x) {
    if (!d->fate_drawn) draw_fate(d);
    if (d->fate_stray) {
        for (std::uint64_t p = r; p != x; ++p) d->ring[(p - 1) & kRingMask] = d->ring[p & kRingMask];
        d->ring[(x - 1) & kRingMask] = {d->fate_value, false, {}};
        d->r.store(r - 1, std::memory_order_release);
        d->fate_stray = false;
        poke(d->strays, d->strays + 1);
        return;
    }
    if (d->fate_drop) {
        for (std::uint64_t p = x; p != r; --p) d->ring[p & kRingMask] = d->ring[(p - 1) & kRingMask];
        d->r.store(r + 1, std::memory_order_release);
        poke(d->dropped, d->dropped + 1);
    } else if (d->fate_corrupt) {
        d->ring[x & kRingMask].v ^= static_cast<std::uint8_t>(1u << (d->fate_value & 7));
        poke(d->corrupted, d->corrupted + 1);
    }
    d->x.store(x + 1, std::memory_order_release);
    d->fate_drawn = false;
}

}  // namespace

// A faulty line moves its bytes one by one, each through the shim. With
// byte_ns set each byte (a stray one too) takes that long on the wire; a
// line with nothing to send or no room to send into rests, and its next byte
// arrives byte_ns after the stall ends, as on a line that is only paced.
void advance(Line* d, std::uint64_t now) {
    if (!(d->ctl.load(std::memory_order_relaxed) & CTL_ACTIVE)) return;
    const std::int64_t depth = d->recv_depth.load(std::memory_order_relaxed);
    const std::uint64_t byte_ns = d->byte_ns.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t w = d->w.load(std::memory_order_relaxed);
        const std::uint64_t r = d->r.load(std::memory_order_relaxed);
        const std::uint64_t x = d->x.load(std::memory_order_relaxed);
        if (signed_gap(reach(w, r, depth), x) <= 0) {  // nothing to send, or no room
            d->free_at_ns.store(now, std::memory_order_relaxed);
            return;
        }
        if (byte_ns) {
            const std::uint64_t free_at = d->free_at_ns.load(std::memory_order_relaxed);
            if (free_at + byte_ns > now) return;
            d->free_at_ns.store(free_at + byte_ns, std::memory_order_relaxed);
        }
        land_byte(d, r, x);
    }
}

void flush_fifo(Cable* cable, int end, const CableClock& clock) {
    Line* out = &cable->line[end];
    Line* in = &cable->line[1 - end];
    deactivate(out, clock);
    deactivate(in, clock);
    out->w.store(out->x.load(std::memory_order_relaxed), std::memory_order_release);
    in->r.store(in->x.load(std::memory_order_relaxed), std::memory_order_release);
    poke(cable->chip[end].test_level, 0);
}

void cable_relink(Cable* cable, const CableClock& clock) {
    for (int e = 0; e < 2; ++e) {
        Line* d = &cable->line[e];
        if (wants_link(&cable->chip[e], &cable->chip[1 - e])) activate(d, clock);
        else deactivate(d, clock);
    }
}

void chip_set_receive_path(Cable* cable, int end, const Settings& s, const CableClock& clock) {
    Line* d = &cable->line[1 - end];
    std::uint32_t ctl = d->ctl.load(std::memory_order_relaxed);
    const bool faulty = s.corrupt > 0 || s.drop > 0 || s.stray > 0;
    const bool slow = s.byte_ns || faulty;
    if (ctl & CTL_FAULTY) advance(d, clock.now());
    else d->x.store(d->look(ctl, clock).x, std::memory_order_release);
    d->byte_ns.store(s.byte_ns, std::memory_order_relaxed);
    d->corrupt = s.corrupt;
    d->drop = s.drop;
    d->stray = s.stray;
    random_seed(d->rng, s.seed);
    d->fate_drawn = false;
    set_line_going(d, clock);
    d->ctl.store((ctl & CTL_ACTIVE) | (slow ? CTL_SLOW : 0) | (faulty ? CTL_FAULTY : 0), std::memory_order_seq_cst);
}

}  // namespace sim
