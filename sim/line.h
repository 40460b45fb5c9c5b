// Internal to the sim library: one direction of the cable, the bytes on
// their way from one chip to the other, and the one rule for which of them
// have crossed.
//
// The line holds one byte ring that models the sending chip's FIFO and the
// receiving chip's FIFO together. Positions are 64-bit counters that never
// wrap in practice; a position p lives in ring[p & kRingMask].
//
//   R ........ X ........ W
//   | receiver | sender   |      receiver's FIFO = [R, X), sender's = [X, W)
//
// W is written by the sending program, R by the receiving one. X, the
// crossing point, follows from them by one rule (Line::crossing):
//
//   X = min(W, R + receiver depth, what the line lets through)
//
// A line that runs lets through everything at once (a fast line), or what
// its clock has run since it last set out (a paced line: the byte at
// line_base + n crosses at line_origin + (n + 1) * byte_ns). On a paced
// line the byte at X, when the sender has it, is on the wire: out of the
// sender's FIFO, in neither, and on the data lines. A stopped line (a mode
// switch, a direction change, a power-on) holds X where it stopped. A
// faulty line holds X too, and moves it on under the cable's mutex, byte by
// byte as each lands (advance, link.cpp), through the fault shim.
//
// Invariants: R <= X <= W; X - R <= receiver depth; X never moves back
// while the line runs; W - X <= sender depth (the sender refuses a byte
// into a full FIFO), plus one on a paced line stopped with a byte on the
// wire, which the sender holds again. Only W and R move on a fast or paced
// line, and neither program takes the mutex for them; a paced line's clock
// is moved on only by the two accesses that end a rest (restart_line).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/monotonic.h"
#include "sim/random.h"
#include "sim/world.h"

namespace sim {

constexpr std::size_t kRingSize = 4096;  // > two full FIFOs of 1024 plus the slack of a race
constexpr std::uint64_t kRingMask = kRingSize - 1;
constexpr std::uint64_t kPositionStart = std::uint64_t{1} << 32;  // room to step back for a stray byte

// Line control word bits.
constexpr std::uint32_t CTL_ACTIVE = 1;  // sender in ECP forward and receiver in ECP reverse
constexpr std::uint32_t CTL_SLOW = 2;    // receiver paces or injects faults: bytes cross with time
constexpr std::uint32_t CTL_FAULTY = 4;  // receiver injects faults: bytes cross, and change, under the mutex only

// How far `later` is ahead of `earlier` on the never-wrapping positions.
inline std::int64_t signed_gap(std::uint64_t later, std::uint64_t earlier) {
    return static_cast<std::int64_t>(later - earlier);
}

// The host's monotonic clock as the simulated machine reads it, moved by
// g_host_offset_ns (0 but in a test of what the host's clock must not
// change: set_host_clock_offset_for_test in machine.h). A test build of the
// library (sim_test_clock) takes it from the test instead, which steps it
// (line_now): the line, the bus cycle and the trace all read that.
extern std::int64_t g_host_offset_ns;
#ifdef PECP_SIM_TEST_CLOCK
std::uint64_t line_now();
inline std::uint64_t host_now_ns() { return line_now(); }
#else
inline std::uint64_t host_now_ns() { return static_cast<std::uint64_t>(monotonic_ns() + g_host_offset_ns); }
#endif

// The clock of one cable as one process reads it, in nanoseconds: the one
// place the simulated machine reads the time (a paced or faulty line, the
// bus cycle, the trace). On a cable of the real clock, the host's. On a
// cable of the virtual clock, its world's: an end's own clock for the
// program that has joined the world as that end (and still on its way out
// after leaving it); the world's time seen from outside for any other
// reader: the observer's barrier (a test runner's hand on a dead end's
// port), or the furthest an end has run (the cable tool, a program that
// has not joined yet). Process memory: a Machine holds its own.
struct CableClock {
    const World* world = nullptr;  // the cable's world; nullptr: the host's clock
    int end = -1;                  // the end whose clock this is; -1: outside the world
    std::uint64_t now() const {
#ifdef PECP_SIM_TEST_CLOCK
        return line_now();
#else
        if (world) [[unlikely]]
            return end >= 0 ? world->end[end].clock_ns.load() : world_outside_now(*world);
        return host_now_ns();
#endif
    }
};

// A running line whose clock limits it, and faults do not.
inline bool paced(std::uint32_t ctl) { return (ctl & (CTL_ACTIVE | CTL_SLOW | CTL_FAULTY)) == (CTL_ACTIVE | CTL_SLOW); }
// A line whose X is stored rather than follows from W and R: stopped, or faulty.
inline bool holds_x(std::uint32_t ctl) { return !(ctl & CTL_ACTIVE) || (ctl & CTL_FAULTY); }

// Where X would stand if the line let everything through: every byte the
// sender has that fits in the receiver. W at or behind R is a flush that
// raced a read: nothing in flight.
inline std::uint64_t reach(std::uint64_t w, std::uint64_t r, std::int64_t recv_depth) {
    if (signed_gap(w, r) <= 0) return r;
    return std::min(w, r + static_cast<std::uint64_t>(recv_depth));
}

// What one look at a line saw. W and R are loaded first: an access that ends
// a rest moves the clock on before it publishes its byte, so a look that
// sees the byte sees the clock it set, and a look that does not sees the rest
// still standing. The clock is loaded before `now` is read, so no restart it
// shows is later than `now`. A line that holds X is looked at X first: a
// faulty line's move stores R before X, so a look never sees more landed
// than has.
struct LineLook {
    std::uint32_t ctl = 0;
    std::uint64_t w = 0, r = 0;                   // written, read
    std::uint64_t base = 0, origin = 0, now = 0;  // a paced line's clock (paced lines only)
    std::uint64_t x = 0;                          // the crossing point
    // The byte at X is on the wire: out of the sender's FIFO, in neither.
    bool wire() const { return paced(ctl) && signed_gap(w, x) > 0; }
    // Bytes the sender's FIFO holds (the byte on the wire is not one of them).
    std::int64_t sender_holds() const { return signed_gap(w, x) - (wire() ? 1 : 0); }
    // Bytes the receiver's FIFO holds.
    std::int64_t receiver_holds() const { return signed_gap(x, r); }
};

// Bytes on their way from chip `from` to the other one. Who writes each
// field and what guards it (see Cable in internal.h for the terms):
struct alignas(64) Line {
    // Lock-free: W and R are each stored by one program (release) and
    // loaded by the other (acquire); a byte's slot is written before the W
    // that publishes it, and read before the R that frees it. On a faulty
    // line the shim also moves R, under the mutex, as a byte is dropped or
    // a stray one lands (land_byte), and a flush moves W and R back to X,
    // under the mutex.
    alignas(64) std::atomic<std::uint64_t> w;    // the sending program: next position it writes
    alignas(64) std::atomic<std::uint64_t> r;    // the receiving program: next position it reads
    alignas(64) std::atomic<std::uint32_t> ctl;  // the mutex: CTL_* bits (read lock-free, acquire)
    std::atomic<std::int32_t> send_depth;        // the mutex (power-on): sending chip's FIFO depth
    std::atomic<std::int32_t> recv_depth;        // the mutex (power-on): receiving chip's FIFO depth
    std::atomic<std::uint64_t> x;                // the mutex: stored crossing point (read lock-free, acquire)
    // Pacing and faults of the receiving machine (slow lines only).
    std::atomic<std::uint64_t> byte_ns;          // the mutex; read lock-free by crossing(): 0, bytes cross
                                                 // as soon as they fit
    // The clock of a line that is only paced: set under the mutex as the
    // link comes up, moved on lock-free by the access that ends a rest
    // (restart_line: a compare-and-swap of the origin, base loaded after it).
    std::atomic<std::uint64_t> line_base;    // a position ...
    std::atomic<std::uint64_t> line_origin;  // ... and when its byte began to cross
    std::atomic<std::uint64_t> free_at_ns;   // the mutex: a faulty line: when it can finish its next byte
                                             // (read lock-free by a poll, byte_due)
    // The fault shim's state: the mutex only.
    double corrupt, drop, stray; // probabilities per arriving byte
    RandomState rng;             // the receiver's fault generator
    bool fate_drawn;             // the next byte's fate has been drawn ...
    bool fate_stray, fate_drop, fate_corrupt;
    std::uint8_t fate_value;     // ... stray value / corrupted bit
    // The mutex; the cable tool reads them through peek. Faults injected so
    // far on bytes into the receiving chip.
    std::uint64_t corrupted, dropped, strays;
    // One byte per 4-byte slot: a 16-byte load fills a cache line of its
    // own, so the sender writing the next load and the receiver reading the
    // last one do not fight over a line. Guarded by W and R (above).
    // `command`: written at ecpAFifo, crosses with nAutoFd low.
    struct Slot { std::uint8_t v; bool command; std::uint8_t pad[2]; };
    alignas(64) Slot ring[kRingSize];

    // The rule: where X stands for the positions and clock of look `k`
    // (its ctl, w, r, and on a paced line its clock). A fast path may pass
    // positions of its own (a run's, or an older R, which can only put X
    // behind where it stands).
    [[gnu::always_inline]] std::uint64_t crossing(const LineLook& k) const {
        if (holds_x(k.ctl)) return x.load(std::memory_order_acquire);
        const std::uint64_t bound = reach(k.w, k.r, recv_depth.load(std::memory_order_relaxed));
        const std::uint64_t per_byte = byte_ns.load(std::memory_order_relaxed);
        if (!(k.ctl & CTL_SLOW) || per_byte == 0 || signed_gap(bound, k.base) <= 0) return bound;
        const std::uint64_t ran = k.now > k.origin ? (k.now - k.origin) / per_byte : 0;
        return k.base + std::min(ran, bound - k.base);
    }

    // One look at the line as it stands now, control word `ctl`, on the
    // reader's clock.
    LineLook look(std::uint32_t ctl_word, const CableClock& clock) const {
        LineLook k;
        k.ctl = ctl_word;
        if (holds_x(k.ctl)) {
            k.x = crossing(k);
            k.w = w.load(std::memory_order_acquire);
            k.r = r.load(std::memory_order_acquire);
            return k;
        }
        k.w = w.load(std::memory_order_acquire);
        k.r = r.load(std::memory_order_acquire);
        if (paced(k.ctl)) {
            k.origin = line_origin.load(std::memory_order_acquire);
            k.base = line_base.load(std::memory_order_acquire);
            k.now = clock.now();
        }
        k.x = crossing(k);
        return k;
    }
    LineLook look(const CableClock& clock) const { return look(ctl.load(std::memory_order_acquire), clock); }

    // Bytes in the sending chip's FIFO and in the receiving chip's, as a
    // register shows them.
    int send_level(const LineLook& k) const {
        return static_cast<int>(std::clamp<std::int64_t>(k.sender_holds(), 0, send_depth.load(std::memory_order_relaxed)));
    }
    int recv_level(const LineLook& k) const {
        return static_cast<int>(std::clamp<std::int64_t>(k.receiver_holds(), 0, recv_depth.load(std::memory_order_relaxed)));
    }
};

}  // namespace sim
