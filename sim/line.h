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

// The world this program runs in under clock=virtual (sim/world.h), and
// the end it holds there; no world on the real clock. Set once the program
// has joined; `joined` is cleared as it leaves, the world when its handle
// is freed (what it does on its way out, its trace's last samples among
// it, still reads the clock it left with). Every time source of the
// simulated machine asks this first: one predictable branch on the real
// clock.
struct VirtualRun {
    World* world = nullptr;
    int end = 0;
    bool joined = false;
};
extern VirtualRun g_virtual;
inline bool on_virtual_clock() { return g_virtual.world != nullptr; }
// The running program's virtual clock, in nanoseconds.
inline std::uint64_t virtual_now() {
    return g_virtual.world->end[g_virtual.end].clock_ns.load();
}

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

// The time on every line's clock, in nanoseconds: the one place a paced or
// faulty line reads it: the host's monotonic clock, or under clock=virtual
// the running program's virtual clock. A test build of the library
// (PECP_SIM_TEST_CLOCK) takes it from the test, which steps it.
#ifdef PECP_SIM_TEST_CLOCK
std::uint64_t line_now();
#else
inline std::uint64_t line_now() {
    if (on_virtual_clock()) [[unlikely]]
        return virtual_now();
    return static_cast<std::uint64_t>(monotonic_ns());
}
#endif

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

// Bytes on their way from chip `from` to the other one.
struct alignas(64) Line {
    alignas(64) std::atomic<std::uint64_t> w;    // next position the sender writes
    alignas(64) std::atomic<std::uint64_t> r;    // next position the receiver reads
    alignas(64) std::atomic<std::uint32_t> ctl;  // CTL_* bits
    std::atomic<std::int32_t> send_depth;        // sending chip's FIFO depth
    std::atomic<std::int32_t> recv_depth;        // receiving chip's FIFO depth
    std::atomic<std::uint64_t> x;                // stored crossing point
    // Pacing and faults of the receiving machine (slow lines only).
    std::uint64_t byte_ns;       // 0: bytes cross as soon as they fit
    // The clock of a line that is only paced: set with the link, moved on by
    // the access that ends a rest (restart_line).
    std::atomic<std::uint64_t> line_base;    // a position ...
    std::atomic<std::uint64_t> line_origin;  // ... and when its byte began to cross
    std::atomic<std::uint64_t> free_at_ns;  // a faulty line: when it can finish its next byte
    double corrupt, drop, stray; // probabilities per arriving byte
    RandomState rng;             // the receiver's fault generator
    bool fate_drawn;             // the next byte's fate has been drawn ...
    bool fate_stray, fate_drop, fate_corrupt;
    std::uint8_t fate_value;     // ... stray value / corrupted bit
    // Faults injected so far on bytes into the receiving chip (for the cable tool).
    std::uint64_t corrupted, dropped, strays;
    // One byte per 4-byte slot: a 16-byte load fills a cache line of its
    // own, so the sender writing the next load and the receiver reading the
    // last one do not fight over a line.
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
        if (!(k.ctl & CTL_SLOW) || byte_ns == 0 || signed_gap(bound, k.base) <= 0) return bound;
        const std::uint64_t ran = k.now > k.origin ? (k.now - k.origin) / byte_ns : 0;
        return k.base + std::min(ran, bound - k.base);
    }

    // One look at the line as it stands now, control word `ctl`.
    LineLook look(std::uint32_t ctl_word) const {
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
            k.now = line_now();
        }
        k.x = crossing(k);
        return k;
    }
    LineLook look() const { return look(ctl.load(std::memory_order_acquire)); }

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
