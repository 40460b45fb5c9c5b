// The ECP port chip model: power-on reset, the read and write dispatch by I/O
// address, the pins it drives, and the bytes crossing the cable between two
// chips (see cable_layout.h for the ring that holds both FIFOs of a link).
//
// Status reads and FIFO accesses of a fast link take no lock and make no
// system call: they are what a driver polls. Mode switches, direction
// changes and power-on are rare; they take the cable's mutex. A slow link
// (the receiving machine paces bytes or injects faults) takes the mutex on
// every access, since bytes then cross one by one at given times. A program
// with nothing to do but poll sleeps on a futex in the cable, and whatever
// the other program changes wakes it (machine_wait, notify_other_end).
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include "sim/cable_layout.h"
#include "sim/chip.h"
#include "sim/machine.h"
#include "sim/trace.h"

namespace sim {
namespace {

int mode_of(const ChipState* c) { return c->ecr >> ECR_MODE_SHIFT; }

// The direction bit does nothing in mode 000: a standard port only drives.
bool reverse_of(const ChipState* c) { return mode_of(c) != MODE_SPP && (c->dcr & DCR_REVERSE); }

std::int64_t signed_gap(std::uint64_t later, std::uint64_t earlier) {
    return static_cast<std::int64_t>(later - earlier);
}

// ---------------------------------------------------------------- the link

// Where the crossing point stands. On a fast active link every byte that
// fits in the receiver has crossed; otherwise it is stored.
std::uint64_t crossing_point(const Direction* d, std::uint32_t ctl) {
    if ((ctl & (CTL_ACTIVE | CTL_SLOW)) != CTL_ACTIVE) return d->x.load(std::memory_order_acquire);
    std::uint64_t w = d->w.load(std::memory_order_acquire);
    std::uint64_t r = d->r.load(std::memory_order_acquire);
    if (signed_gap(w, r) <= 0) return r;  // a flush raced a read: nothing in flight
    return std::min(w, r + static_cast<std::uint64_t>(d->recv_depth.load(std::memory_order_relaxed)));
}

int send_level(const Direction* d, std::uint32_t ctl) {
    std::int64_t n = signed_gap(d->w.load(std::memory_order_relaxed), crossing_point(d, ctl));
    return static_cast<int>(std::clamp<std::int64_t>(n, 0, d->send_depth.load(std::memory_order_relaxed)));
}

int recv_level(const Direction* d, std::uint32_t ctl) {
    std::int64_t n = signed_gap(crossing_point(d, ctl), d->r.load(std::memory_order_relaxed));
    return static_cast<int>(std::clamp<std::int64_t>(n, 0, d->recv_depth.load(std::memory_order_relaxed)));
}

// xoshiro256**: the receiving machine's fault generator.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
std::uint64_t next_random(std::uint64_t (&s)[4]) {
    std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}
double next_unit(std::uint64_t (&s)[4]) { return static_cast<double>(next_random(s) >> 11) * 0x1.0p-53; }

void seed_random(std::uint64_t (&s)[4], std::uint64_t seed) {
    for (auto& word : s) {  // splitmix64 spreads the seed over the state
        seed += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
    }
}

// Every byte draws the same four numbers whatever befalls it, so one seed
// gives one sequence of faults over the byte stream.
void draw_fate(Direction* d) {
    d->fate_stray = next_unit(d->rng) < d->stray;
    d->fate_drop = next_unit(d->rng) < d->drop;
    d->fate_corrupt = next_unit(d->rng) < d->corrupt;
    d->fate_value = static_cast<std::uint8_t>(next_random(d->rng));
    d->fate_drawn = true;
}

// Moves the bytes of a slow link that have crossed by `now`, each through
// the receiving machine's faults; mutex held. Faults on the wire:
//  - corrupt: one bit of the byte flips (noise on a data line). The packet
//    layer's checksum and CRC-32 must catch it and the exchange retry.
//  - drop: the byte never lands in the receiving FIFO (a strobe the receiver
//    missed). The receiver comes up short: a time-out or a bad CRC, then a
//    retry; nothing may hang or accept the short data.
//  - stray: a spurious byte is clocked in ahead of the real one (a glitch on
//    nStrobe). Everything after it is shifted by one: the header check and
//    resynchronisation must reject or recover, never deliver it as data.
// With byte_ns set each byte (a stray one too) takes that long on the wire;
// a line with nothing to send or no room to send into rests, and its next
// byte arrives byte_ns after the stall ends.
void advance(Direction* d, std::uint64_t now) {
    if (!(d->ctl.load(std::memory_order_relaxed) & CTL_ACTIVE)) return;
    const std::int64_t depth = d->recv_depth.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t w = d->w.load(std::memory_order_relaxed);
        std::uint64_t r = d->r.load(std::memory_order_relaxed);
        std::uint64_t x = d->x.load(std::memory_order_relaxed);
        if (signed_gap(w, x) <= 0 || signed_gap(x, r) >= depth) {
            d->free_at_ns = now;
            return;
        }
        if (d->byte_ns) {
            if (d->free_at_ns + d->byte_ns > now) return;
            d->free_at_ns += d->byte_ns;
        }
        if (!d->fate_drawn) draw_fate(d);
        if (d->fate_stray) {  // the receiver's FIFO moves down one place and takes the stray
            for (std::uint64_t p = r; p != x; ++p) d->ring[(p - 1) & kRingMask].v = d->ring[p & kRingMask].v;
            d->ring[(x - 1) & kRingMask].v = d->fate_value;
            d->r.store(r - 1, std::memory_order_release);
            d->fate_stray = false;
            ++d->strays;
            continue;
        }
        if (d->fate_drop) {  // the byte leaves the sender; the receiver's FIFO moves up over it
            for (std::uint64_t p = x; p != r; --p) d->ring[p & kRingMask].v = d->ring[(p - 1) & kRingMask].v;
            d->r.store(r + 1, std::memory_order_release);
            ++d->dropped;
        } else if (d->fate_corrupt) {
            d->ring[x & kRingMask].v ^= static_cast<std::uint8_t>(1u << (d->fate_value & 7));
            ++d->corrupted;
        }
        d->x.store(x + 1, std::memory_order_release);
        d->fate_drawn = false;
    }
}

// Stops a link: the crossing point is fixed where it stands. A sender or
// receiver still racing through the fast path sees the change within an
// access or two; the clamps of the level arithmetic absorb that.
void deactivate(Direction* d) {
    std::uint32_t ctl = d->ctl.load(std::memory_order_relaxed);
    if (!(ctl & CTL_ACTIVE)) return;
    if (ctl & CTL_SLOW) {
        advance(d, now_ns());
    } else {
        d->x.store(crossing_point(d, ctl), std::memory_order_release);
    }
    d->ctl.store(ctl & ~CTL_ACTIVE, std::memory_order_seq_cst);
    std::uint64_t r = d->r.load(std::memory_order_seq_cst);
    if (signed_gap(r, d->x.load(std::memory_order_relaxed)) > 0) d->x.store(r, std::memory_order_release);
}

void activate(Direction* d) {
    std::uint32_t ctl = d->ctl.load(std::memory_order_relaxed);
    if (ctl & CTL_ACTIVE) return;
    d->free_at_ns = now_ns();
    d->ctl.store(ctl | CTL_ACTIVE, std::memory_order_seq_cst);
}

bool wants_link(const ChipState* from, const ChipState* to) {
    return from->powered && to->powered && mode_of(from) == MODE_ECP && !reverse_of(from) &&
           mode_of(to) == MODE_ECP && reverse_of(to);
}

// Empties the chip's FIFO, in whatever role it holds bytes; mutex held.
void flush_fifo(Cable* cable, int end) {
    Direction* out = &cable->dir[end];
    Direction* in = &cable->dir[1 - end];
    deactivate(out);
    deactivate(in);
    out->w.store(out->x.load(std::memory_order_relaxed), std::memory_order_release);
    in->r.store(in->x.load(std::memory_order_relaxed), std::memory_order_release);
    cable->chip[end].test_level = 0;
}

// True when a pin changed.
bool update_pins(ChipState* c) {
    std::uint32_t pins = pins_of(c->dcr, mode_of(c));
    if (c->pins.load(std::memory_order_relaxed) == pins) return false;
    c->pins.store(pins, std::memory_order_release);
    return true;
}

// ---------------------------------------------------------------- one access

// The machine of this program whose run of FIFO accesses holds positions
// not yet published (see Machine); at most one at a time.
Machine* g_holding = nullptr;

// Bytes published while a transfer runs are told to a sleeping other end
// (Waker) only now and then: telling takes a full memory barrier, and on
// the receiver's side that would stall every load for a cache line's trip.
// An end only sleeps after a spell with nothing new, so in a transfer
// nobody is asleep; the notice goes out at the latest after a few loads,
// before this program sleeps itself, and every few hundred fruitless polls
// (machine_settle). Lines and modes are told at once.
constexpr int kPublicationsPerNotice = 64;
Machine* g_unnoticed = nullptr;  // this program's machine with a notice due

void give_notice(Machine* m) {
    if (m->notice_due) notify_other_end(m->cable, m->end);
    m->notice_due = false;
    m->unnoticed = 0;
    if (g_unnoticed == m) g_unnoticed = nullptr;
}

void note_moved(Machine* m) {
    if (g_unnoticed != m) {
        if (g_unnoticed) give_notice(g_unnoticed);
        g_unnoticed = m;
    }
    m->notice_due = true;
    if (++m->unnoticed >= kPublicationsPerNotice) give_notice(m);
}

// Stores only what moved: the other side polls these lines, and a store of
// the same value would still take the line away from it.
void publish(Machine* m) {
    bool moved = false;
    if (m->sending && m->out->w.load(std::memory_order_relaxed) != m->w_local) {
        m->out->w.store(m->w_local, std::memory_order_release);
        moved = true;
    }
    if (m->receiving && m->in->r.load(std::memory_order_relaxed) != m->r_local) {
        m->in->r.store(m->r_local, std::memory_order_release);
        moved = true;
    }
    if (moved) note_moved(m);
    m->sending = m->receiving = false;
    m->run = 0;
    if (g_holding == m) g_holding = nullptr;
}

// A child forked while a run is under way must not publish its copy of
// the parent's positions.
[[maybe_unused]] const int g_fork_guard = pthread_atfork(nullptr, nullptr, [] {
    g_holding = nullptr;
    g_unnoticed = nullptr;
});

// A port that is neither traced nor timed takes the fast paths.
bool plain(const Machine* m) { return !m->trace && !m->io_ns; }

struct Access {
    Machine* m;
    std::uint64_t start_ns;
    explicit Access(Machine* machine) : m(machine), start_ns(machine->io_ns ? now_ns() : 0) {}
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    // A bus cycle of io_ns: the access ends no sooner. A traced or timed
    // port publishes every access at once, so the trace shows each byte
    // where it is.
    ~Access() {
        if (!plain(m) && g_holding == m) publish(m);
        if (m->trace) chip_trace_sample(m);
        if (m->io_ns)
            while (now_ns() - start_ns < m->io_ns) {
            }
    }
};

class SlowGuard {
public:
    explicit SlowGuard(Cable* cable) : cable_(cable) { cable_lock(cable_); }
    ~SlowGuard() { cable_unlock(cable_); }
    SlowGuard(const SlowGuard&) = delete;
    SlowGuard& operator=(const SlowGuard&) = delete;

private:
    Cable* cable_;
};

std::uint8_t ecr_now(Machine* m) {
    ChipState* me = m->me;
    int mode = mode_of(me);
    int level = 0;
    if (mode == MODE_ECP) {
        Direction* d = reverse_of(me) ? m->in : m->out;
        std::uint32_t ctl = d->ctl.load(std::memory_order_acquire);
        if (ctl & CTL_SLOW) {
            SlowGuard guard(m->cable);
            advance(d, now_ns());
            level = reverse_of(me) ? recv_level(d, ctl) : send_level(d, ctl);
        } else {
            level = reverse_of(me) ? recv_level(d, ctl) : send_level(d, ctl);
        }
    } else if (mode == MODE_TEST) {
        level = me->test_level;
    }
    std::uint8_t bits = 0;
    if (level == 0) bits = ECR_EMPTY;
    else if (level >= me->fifo && !me->nofull) bits = ECR_FULL;
    return static_cast<std::uint8_t>(me->ecr | bits);
}

// Before any access but the next FIFO access of the same run: the run's
// positions go out, so nothing this program can see, on either end, shows
// bytes held back.
void settle_before(Machine* m, std::uint16_t offset) {
    if (g_holding && (g_holding != m || offset != REG_FIFO)) publish(g_holding);
}

void hold(Machine* m) {
    if (g_holding != m) {
        if (g_holding) publish(g_holding);
        g_holding = m;
    }
}

// The next byte of a receiving run, whose bytes up to x_limit have
// crossed; a FIFO's worth read makes room for the sender at once.
[[gnu::always_inline]] inline std::uint8_t take_byte(Machine* m) {
    Direction* d = m->in;
    std::uint8_t value = d->ring[m->r_local & kRingMask].v;
    ++m->r_local;
    if (++m->run >= m->me->fifo) {
        d->r.store(m->r_local, std::memory_order_release);
        note_moved(m);
        m->run = 0;
    }
    return value;
}

// The next byte of a sending run, into a FIFO known to have room; a
// FIFO's worth written goes on its way at once.
[[gnu::always_inline]] inline void put_byte(Machine* m, std::uint8_t value) {
    Direction* d = m->out;
    d->ring[m->w_local & kRingMask].v = value;
    ++m->w_local;
    if (++m->run >= m->me->fifo) {
        d->w.store(m->w_local, std::memory_order_release);
        note_moved(m);
        m->run = 0;
    }
}

std::uint8_t read_ecp_fifo(Machine* m) {
    ChipState* me = m->me;
    if (!reverse_of(me)) return me->last_read;  // forward: the FIFO is not read back
    Direction* d = m->in;
    std::uint32_t ctl = d->ctl.load(std::memory_order_acquire);
    std::uint8_t value;
    if (ctl & CTL_SLOW) {
        SlowGuard guard(m->cable);
        advance(d, now_ns());
        std::uint64_t r = d->r.load(std::memory_order_relaxed);
        if (signed_gap(d->x.load(std::memory_order_relaxed), r) <= 0) return me->last_read;
        value = d->ring[r & kRingMask].v;
        d->r.store(r + 1, std::memory_order_release);
        note_moved(m);
    } else {
        if (!m->receiving) {
            hold(m);
            m->r_local = d->r.load(std::memory_order_relaxed);
            m->x_limit = crossing_point(d, ctl);
            m->receiving = true;
        }
        if (signed_gap(m->x_limit, m->r_local) <= 0) {  // what was known to have crossed is read: look again
            d->r.store(m->r_local, std::memory_order_release);
            note_moved(m);
            m->run = 0;
            m->x_limit = crossing_point(d, ctl);
            if (signed_gap(m->x_limit, m->r_local) <= 0) return me->last_read;
        }
        value = take_byte(m);
    }
    me->last_read = value;
    if (m->trace) trace_byte(m->trace, false, value);
    return value;
}

void write_ecp_fifo(Machine* m, std::uint8_t value) {
    ChipState* me = m->me;
    if (reverse_of(me)) return;  // reverse: the chip fills the FIFO from the cable
    Direction* d = m->out;
    std::uint32_t ctl = d->ctl.load(std::memory_order_acquire);
    const std::int64_t depth = me->fifo;
    if (ctl & CTL_SLOW) {
        SlowGuard guard(m->cable);
        advance(d, now_ns());
        std::uint64_t w = d->w.load(std::memory_order_relaxed);
        if (signed_gap(w, d->x.load(std::memory_order_relaxed)) >= depth) return;  // full: takes no more
        d->ring[w & kRingMask].v = value;
        d->w.store(w + 1, std::memory_order_release);
        note_moved(m);
    } else {
        if (!m->sending) {
            hold(m);
            m->w_local = d->w.load(std::memory_order_relaxed);
            m->r_seen = d->r.load(std::memory_order_acquire);
            m->sending = true;
        }
        // The crossing point by what is known of the receiver; a stale view
        // only makes the FIFO look fuller, so look again before refusing.
        auto crossing = [&] {
            if (!(ctl & CTL_ACTIVE)) return d->x.load(std::memory_order_acquire);
            if (signed_gap(m->w_local, m->r_seen) <= 0) return m->r_seen;
            return std::min(m->w_local,
                            m->r_seen + static_cast<std::uint64_t>(d->recv_depth.load(std::memory_order_relaxed)));
        };
        std::uint64_t x = crossing();
        if (signed_gap(m->w_local, x) >= depth) {
            m->r_seen = d->r.load(std::memory_order_acquire);
            x = crossing();
        }
        if (signed_gap(x, m->w_local) > 0) m->w_local = x;  // a flush raced the receiver: resume behind it
        if (signed_gap(m->w_local, x) >= depth) return;    // full: takes no more
        put_byte(m, value);
    }
    if (m->trace) trace_byte(m->trace, true, value);
}

std::uint8_t read_fifo_register(Machine* m) {
    ChipState* me = m->me;
    switch (mode_of(me)) {
    case MODE_ECP:
        return read_ecp_fifo(m);
    case MODE_TEST: {
        if (me->test_level == 0) return me->last_read;
        std::uint8_t value = me->test_fifo[me->test_head];
        me->test_head = (me->test_head + 1) % sizeof me->test_fifo;
        --me->test_level;
        me->last_read = value;
        return value;
    }
    case MODE_CONFIG:  // cnfgA: the PWord size; an ISA-style chip, no bytes in the pipeline
        return static_cast<std::uint8_t>((me->pword << CNFGA_PWORD_SHIFT) & CNFGA_PWORD_MASK);
    default:
        return 0xFF;
    }
}

void write_fifo_register(Machine* m, std::uint8_t value) {
    ChipState* me = m->me;
    switch (mode_of(me)) {
    case MODE_ECP:
        write_ecp_fifo(m, value);
        return;
    case MODE_TEST:
        if (me->test_level >= me->fifo) return;  // full: takes no more
        me->test_fifo[(me->test_head + static_cast<std::uint32_t>(me->test_level)) % sizeof me->test_fifo] = value;
        ++me->test_level;
        if (m->trace) trace_byte(m->trace, true, value);
        return;
    default:
        return;  // cnfgA is read-only; modes 000/001 have no FIFO here
    }
}

void write_ecr(Machine* m, std::uint8_t value) {
    ChipState* me = m->me;
    int from = mode_of(me);
    int to = value >> ECR_MODE_SHIFT;
    std::uint8_t stored = value & ECR_WRITABLE;
    if (to == from) {
        me->ecr = stored;
        return;
    }
    bool from_base = from == MODE_SPP || from == MODE_PS2;
    bool to_base = to == MODE_SPP || to == MODE_PS2;
    if (!from_base && !to_base) {
        // Real chips misbehave when a FIFO mode is changed to another without
        // passing through 000 or 001; this one refuses the write.
        if (m->trace) trace_note(m->trace, "mode change without passing through 000/001 ignored");
        return;
    }
    SlowGuard guard(m->cable);
    if (to_base) flush_fifo(m->cable, m->end);
    me->ecr = stored;
    update_pins(me);
    cable_relink(m->cable);
    notify_other_end(m->cable, m->end);
}

void write_dcr(Machine* m, std::uint8_t value) {
    ChipState* me = m->me;
    value &= DCR_STORED;
    if (!me->bidir) value &= static_cast<std::uint8_t>(~DCR_REVERSE);  // a port without a working direction bit
    bool turned = ((me->dcr ^ value) & DCR_REVERSE) && mode_of(me) != MODE_SPP;
    if (!turned) {
        me->dcr = value;
        if (update_pins(me)) notify_other_end(m->cable, m->end);
        return;
    }
    SlowGuard guard(m->cable);
    if (mode_of(me) == MODE_ECP) {
        // The direction is to be set before ECP mode is entered; turned in
        // ECP mode, the chip resets its FIFO.
        if (m->trace) trace_note(m->trace, "direction changed in ECP mode: FIFO reset");
        flush_fifo(m->cable, m->end);
    }
    me->dcr = value;
    update_pins(me);
    cable_relink(m->cable);
    notify_other_end(m->cable, m->end);
}

}  // namespace

// ---------------------------------------------------------------- chip-wide

void chip_trace_sample(Machine* m) {
    TraceSample s;
    s.out_pins = static_cast<std::uint8_t>(m->me->pins.load(std::memory_order_relaxed));
    s.in_pins = static_cast<std::uint8_t>(m->peer->pins.load(std::memory_order_relaxed));
    s.mode = mode_of(m->me);
    s.reverse = reverse_of(m->me);
    s.fifo_level = 0;
    if (s.mode == MODE_ECP) {
        Direction* d = s.reverse ? m->in : m->out;
        std::uint32_t ctl = d->ctl.load(std::memory_order_acquire);
        s.fifo_level = s.reverse ? recv_level(d, ctl) : send_level(d, ctl);
    } else if (s.mode == MODE_TEST) {
        s.fifo_level = m->me->test_level;
    }
    trace_sample(m->trace, s);
}

void cable_relink(Cable* cable) {
    for (int e = 0; e < 2; ++e) {
        Direction* d = &cable->dir[e];
        if (wants_link(&cable->chip[e], &cable->chip[1 - e])) activate(d);
        else deactivate(d);
    }
}

void chip_power_on(Cable* cable, int end, const Settings& s) {
    ChipState* c = &cable->chip[end];
    Direction* out = &cable->dir[end];
    Direction* in = &cable->dir[1 - end];
    c->ecr = ECR_POWER_ON & ECR_WRITABLE;
    flush_fifo(cable, end);
    c->base = s.base;
    c->fifo = s.fifo;
    c->nofull = s.nofull;
    c->intr = s.intr;
    c->bidir = s.bidir;
    c->pword = s.pword;
    c->stale = s.stale;
    c->irq_field = s.irq_field;
    c->dma_field = s.dma_field;
    c->dcr = DCR_POWER_ON;
    c->last_read = 0;
    c->test_level = 0;
    c->test_head = 0;
    c->powered = true;
    out->send_depth.store(s.fifo, std::memory_order_relaxed);
    in->recv_depth.store(s.fifo, std::memory_order_relaxed);
    if (s.stale > 0) {
        // Left over from a transfer cut short before a warm boot: the port
        // still in ECP mode, forward, with bytes in its FIFO.
        std::uint64_t w = out->w.load(std::memory_order_relaxed);
        for (int i = 0; i < s.stale; ++i)
            out->ring[(w + static_cast<std::uint64_t>(i)) & kRingMask].v = static_cast<std::uint8_t>(0x5A + 0x3B * i);
        out->w.store(w + static_cast<std::uint64_t>(s.stale), std::memory_order_release);
        c->ecr = ECR_STALE_POWER_ON & ECR_WRITABLE;
    }
    update_pins(c);
    cable_relink(cable);
    notify_other_end(cable, end);
}

void chip_set_receive_path(Cable* cable, int end, const Settings& s) {
    Direction* d = &cable->dir[1 - end];
    std::uint32_t ctl = d->ctl.load(std::memory_order_relaxed);
    bool slow = s.byte_ns || s.corrupt > 0 || s.drop > 0 || s.stray > 0;
    if (ctl & CTL_SLOW) advance(d, now_ns());
    else d->x.store(crossing_point(d, ctl), std::memory_order_release);
    d->byte_ns = s.byte_ns;
    d->corrupt = s.corrupt;
    d->drop = s.drop;
    d->stray = s.stray;
    seed_random(d->rng, s.seed);
    d->fate_drawn = false;
    d->free_at_ns = now_ns();
    d->ctl.store((ctl & CTL_ACTIVE) | (slow ? CTL_SLOW : 0), std::memory_order_seq_cst);
}

std::uint8_t chip_ecr_value(Cable* cable, int end) {
    Machine m;
    m.cable = cable;
    m.end = end;
    m.me = &cable->chip[end];
    m.peer = &cable->chip[1 - end];
    m.out = &cable->dir[end];
    m.in = &cable->dir[1 - end];
    return ecr_now(&m);
}

namespace {
// A field the owning program may be writing as the tool reads it.
template <class T>
T peek(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
}  // namespace

void chip_describe(const Cable* cable, int end, EndView& view) {
    const ChipState& me = cable->chip[end];
    const Direction& out = cable->dir[end];
    const Direction& in = cable->dir[1 - end];
    view.powered = peek(me.powered);
    view.base = peek(me.base);
    view.fifo = peek(me.fifo);
    view.pins = static_cast<std::uint8_t>(me.pins.load(std::memory_order_acquire));
    view.in_pins = static_cast<std::uint8_t>(cable->chip[1 - end].pins.load(std::memory_order_acquire));
    view.dcr = peek(me.dcr);
    const std::uint8_t ecr = peek(me.ecr);
    const int mode = ecr >> ECR_MODE_SHIFT;
    view.reverse = mode != MODE_SPP && (view.dcr & DCR_REVERSE);
    view.fifo_level = 0;
    if (mode == MODE_ECP) {
        const Direction& d = view.reverse ? in : out;
        const std::uint32_t ctl = d.ctl.load(std::memory_order_acquire);
        view.fifo_level = view.reverse ? recv_level(&d, ctl) : send_level(&d, ctl);
    } else if (mode == MODE_TEST) {
        view.fifo_level = peek(me.test_level);
    }
    std::uint8_t bits = 0;
    if (view.fifo_level == 0) bits = ECR_EMPTY;
    else if (view.fifo_level >= view.fifo && !peek(me.nofull)) bits = ECR_FULL;
    view.ecr = view.powered ? static_cast<std::uint8_t>(ecr | bits) : 0;
    // Positions start at kPositionStart when the cable is made and only
    // grow: what crossed out of this chip, what landed in it.
    view.sent = crossing_point(&out, out.ctl.load(std::memory_order_acquire)) - kPositionStart;
    view.corrupted = peek(in.corrupted);
    view.dropped = peek(in.dropped);
    view.strays = peek(in.strays);
    view.received = crossing_point(&in, in.ctl.load(std::memory_order_acquire)) - kPositionStart - view.dropped +
                    view.strays;
}

// ---------------------------------------------------------------- dispatch

namespace {

// The next byte of a run already under way on a fast link, without trace or
// bus timing: what a FIFO transfer does sixteen times a load. The run began
// in the full path below, which checked the mode, the direction and the
// link; only the program's own access can change the first two, and that
// ends the run (settle_before). True when it handled the access.
[[gnu::always_inline]] inline bool fast_fifo_read(Machine* m, std::uint8_t& value) {
    if (signed_gap(m->x_limit, m->r_local) <= 0) return false;  // known bytes read: the full path looks again
    value = take_byte(m);
    m->me->last_read = value;
    return true;
}

[[gnu::always_inline]] inline bool fast_fifo_write(Machine* m, std::uint8_t value) {
    Direction* d = m->out;
    if (d->ctl.load(std::memory_order_acquire) != CTL_ACTIVE) return false;  // the link stopped: full path
    const std::int64_t depth = m->me->fifo;
    const std::uint64_t room_end = m->r_seen + static_cast<std::uint64_t>(d->recv_depth.load(std::memory_order_relaxed));
    // Sender's FIFO = [crossing, w); crossing = min(w, r + receiver depth).
    if (signed_gap(m->w_local, room_end) >= depth || signed_gap(m->w_local, m->r_seen) < 0) return false;
    put_byte(m, value);
    return true;
}

}  // namespace


namespace {

// Every access but the bytes of a run and the status of an untraced,
// untimed port. Out of line, so that the hot paths in io_read and io_write
// stay small.
[[gnu::noinline]] std::uint8_t read_register(Machine* m, std::uint16_t port) {
    Access access(m);
    std::uint16_t offset = static_cast<std::uint16_t>(port - m->base);
    settle_before(m, offset);
    switch (offset) {
    case REG_DSR:
        return dsr_of(static_cast<std::uint8_t>(m->peer->pins.load(std::memory_order_acquire)));
    case REG_DCR:
        return m->me->dcr;
    case REG_FIFO:
        return read_fifo_register(m);
    case REG_CNFGB:
        if (mode_of(m->me) != MODE_CONFIG) return 0xFF;
        return static_cast<std::uint8_t>((m->me->intr ? CNFGB_INTR_LINE : 0) |
                                         ((m->me->irq_field << CNFGB_IRQ_SHIFT) & CNFGB_IRQ_MASK) |
                                         (m->me->dma_field & CNFGB_DMA_MASK));
    case REG_ECR:
        return ecr_now(m);
    default:
        return 0xFF;
    }
}

[[gnu::noinline]] void write_register(Machine* m, std::uint16_t port, std::uint8_t value) {
    Access access(m);
    std::uint16_t offset = static_cast<std::uint16_t>(port - m->base);
    settle_before(m, offset);
    switch (offset) {
    case REG_DCR:
        write_dcr(m, value);
        return;
    case REG_FIFO:
        write_fifo_register(m, value);
        return;
    case REG_ECR:
        write_ecr(m, value);
        return;
    default:
        return;  // DSR is read-only; cnfgB is not written by anyone here
    }
}

}  // namespace

std::uint8_t io_read(Machine* m, std::uint16_t port) {
    if (!m || !m->plugged) return 0xFF;
    if (plain(m)) {
        if (m->receiving && port == m->base + REG_FIFO) {
            std::uint8_t value;
            if (fast_fifo_read(m, value)) return value;
        } else if (port == m->base + REG_ECR && !g_holding) {
            return ecr_now(m);  // what a FIFO transfer polls
        }
    }
    return read_register(m, port);
}

void io_write(Machine* m, std::uint16_t port, std::uint8_t value) {
    if (!m || !m->plugged) return;
    if (m->sending && port == m->base + REG_FIFO && plain(m) && fast_fifo_write(m, value)) return;
    write_register(m, port, value);
}

// The string ends the run: its bytes are on their way when it returns.
void io_write_string(Machine* m, std::uint16_t port, const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) io_write(m, port, bytes[i]);
    if (m && m->plugged && g_holding == m) publish(m);
}

int machine_end(const Machine* m) { return m->end; }

void machine_publish(Machine* m) {
    if (m && m->plugged) publish(m);
    if (m && m->plugged && m->notice_due) give_notice(m);
}

void machine_settle() {
    if (g_holding) publish(g_holding);
    if (g_unnoticed) give_notice(g_unnoticed);
}

namespace {

// The futex word is shared between processes: no private-futex flag.
long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

bool link_is_slow(const Direction* d) {
    return (d->ctl.load(std::memory_order_relaxed) & (CTL_ACTIVE | CTL_SLOW)) == (CTL_ACTIVE | CTL_SLOW);
}

}  // namespace

void notify_other_end(Cable* cable, int end) {
    Waker& w = cable->waker[1 - end];
    // The bump and the look at `sleeping` are ordered by the read-modify-
    // write; the sleeper orders its `sleeping` store before the futex's own
    // look at `changes`. So either it sees the bump, or this sees it asleep.
    w.changes.fetch_add(1, std::memory_order_seq_cst);
    if (w.sleeping.load(std::memory_order_seq_cst)) futex(&w.changes, FUTEX_WAKE, INT_MAX, nullptr);
}

void machine_wait(Machine* m, long max_ns) {
    if (!m || !m->plugged) return;
    machine_settle();
    // Bytes on a paced or faulty link cross with time, not with a change
    // the other program makes; wake in time to see the next one.
    constexpr long kSlowLinkNs = 250'000;
    if ((link_is_slow(m->in) || link_is_slow(m->out)) && max_ns > kSlowLinkNs) max_ns = kSlowLinkNs;
    Waker& w = m->cable->waker[m->end];
    timespec timeout{max_ns / 1'000'000'000, max_ns % 1'000'000'000};
    w.sleeping.store(1, std::memory_order_seq_cst);
    // Returns at once when something changed since this program last looked.
    futex(&w.changes, FUTEX_WAIT, m->changes_seen, &timeout);
    w.sleeping.store(0, std::memory_order_relaxed);
    m->changes_seen = w.changes.load(std::memory_order_acquire);
}

}  // namespace sim
