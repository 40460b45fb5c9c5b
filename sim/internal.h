// Internal to the sim library: the layout of a cable's shared-memory object,
// one program's Machine handle, and what the library's files call of each
// other (chip.cpp, link.cpp, fifo_run.cpp, registers.cpp, futex_wait.cpp,
// cable.cpp, random.cpp).
//
// The cable holds both chips (their registers survive their programs) and,
// for each direction, one byte ring that models the sending chip's FIFO and
// the receiving chip's FIFO together. Positions are 64-bit counters that never
// wrap in practice; a position p lives in ring[p & kRingMask].
//
//   R ........ X ........ W
//   | receiver | sender   |      receiver's FIFO = [R, X), sender's = [X, W)
//
// W is written by the sending program, R by the receiving one. X, the
// crossing point, is implicit while the link is up:
//  - fast (no pacing, no faults): every byte that fits has crossed,
//    X = min(W, R + receiver depth);
//  - paced only (the receiver set byte_ns): the line runs on a clock. The
//    byte at line_base + n has crossed at line_origin + (n + 1) * byte_ns if
//    the sender had it and the receiver had room, so X = min(line_base +
//    (now - line_origin) / byte_ns, W, R + receiver depth). The byte at X,
//    if the sender has it, is on the wire: out of the sender's FIFO, in
//    neither. A line that rests (nothing to send, or a byte on the wire
//    overdue for want of room at the far end) is set going again by the
//    access that ends the rest, which moves line_origin on (restart_line).
//    Neither program takes the mutex, and only the two accesses that end a
//    rest write to the shared clock: every other poll only reads.
// Otherwise X is stored, and changes only under the cable's mutex: when the
// link stops (a mode switch, a direction change, a power-on), and on a faulty
// link, where bytes move across one by one (advance) and every access to that
// direction takes the mutex.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/monotonic.h"
#include "sim/chip.h"
#include "sim/random.h"
#include "sim/settings.h"

namespace sim {

struct Trace;
struct EndView;

constexpr std::uint32_t kCableMagic = 0x50454350;  // "PECP"
constexpr std::uint32_t kCableVersion = 7;
constexpr std::size_t kRingSize = 4096;  // > two full FIFOs of 1024 plus the slack of a race
constexpr std::uint64_t kRingMask = kRingSize - 1;
constexpr std::uint64_t kPositionStart = std::uint64_t{1} << 32;  // room to step back for a stray byte

// Direction control word bits.
constexpr std::uint32_t CTL_ACTIVE = 1;  // sender in ECP forward and receiver in ECP reverse
constexpr std::uint32_t CTL_SLOW = 2;    // receiver paces or injects faults: bytes cross with time
constexpr std::uint32_t CTL_FAULTY = 4;  // receiver injects faults: bytes cross, and change, under the mutex only

// One chip: its registers and what it drives. Written by its own program
// (and by whoever powers it on); `pins` is read by the other program on
// every status read.
struct alignas(64) ChipState {
    std::atomic<std::uint32_t> pins;  // PIN_* levels this chip drives
    alignas(64) std::uint8_t dcr;     // DCR bits 5..0 as stored
    std::uint8_t ecr;                 // ECR bits 7..2 (mode and interrupt bits)
    std::uint8_t last_read;           // what a read of an empty FIFO returns again
    std::uint8_t data;                // the data register's latch (modes 000/001)
    bool powered;                     // a machine was plugged in here at least once
    PortHardware hw;                  // what this chip was built as
    // Test mode (110): the FIFO fills and drains by the CPU only.
    std::int32_t test_level;
    std::uint32_t test_head;
    std::uint8_t test_fifo[1024];
    // In ECP mode forward the lines carry the last byte that crossed, or the
    // latch while none has since the mode was entered: out->x stood here then.
    std::uint64_t lines_from;
    long pid;  // the last program that plugged in (for the cable tool)
};

// Bytes on their way from chip `from` to the other one.
struct alignas(64) Direction {
    alignas(64) std::atomic<std::uint64_t> w;    // next position the sender writes
    alignas(64) std::atomic<std::uint64_t> r;    // next position the receiver reads
    alignas(64) std::atomic<std::uint32_t> ctl;  // CTL_* bits
    std::atomic<std::int32_t> send_depth;        // sending chip's FIFO depth
    std::atomic<std::int32_t> recv_depth;        // receiving chip's FIFO depth
    std::atomic<std::uint64_t> x;                // stored crossing point
    // Pacing and faults of the receiving machine (slow links only).
    std::uint64_t byte_ns;       // 0: bytes cross as soon as they fit
    // The clock of a link that is only paced: set with the link, moved on by
    // the access that ends a rest (see above).
    std::atomic<std::uint64_t> line_base;    // a position ...
    std::atomic<std::uint64_t> line_origin;  // ... and when its byte began to cross
    std::atomic<std::uint64_t> free_at_ns;  // a faulty link: when the line can finish its next byte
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
};

// How a program that has nothing to do but poll sleeps until the other end
// changes something it could see (a futex on `changes`). Each change that
// the other program makes (its pins, its mode, the bytes it publishes) bumps
// `changes` and wakes the sleeper if there is one.
struct alignas(64) Waker {
    std::atomic<std::uint32_t> changes;   // bumped by the other end
    std::atomic<std::uint32_t> sleeping;  // this end's program is in the futex
};

struct Cable {
    std::uint32_t magic;
    std::uint32_t version;
    pthread_mutex_t mutex;  // robust, process-shared, recursive: rare events, slow links
    ChipState chip[2];
    Direction dir[2];       // dir[e]: from end e to end 1 - e
    Waker waker[2];         // waker[e]: for the program at end e
};

// One program's handle on its end of a cable (process memory).
struct Machine {
    Cable* cable = nullptr;
    int fd = -1;
    int end = 0;
    bool plugged = false;
    std::uint16_t base = 0;
    std::uint64_t io_ns = 0;
    std::uint64_t bus_free_ns = 0;  // with io_ns: when the last access's bus cycle is over
    ChipState* me = nullptr;
    ChipState* peer = nullptr;
    Direction* out = nullptr;  // bytes this chip sends
    Direction* in = nullptr;   // bytes this chip receives
    Trace* trace = nullptr;
    char object_name[96] = {};
    // A run of FIFO accesses on a fast link works on private copies of the
    // ring positions, and publishes them after each FIFO's worth of bytes,
    // at the end of a string output, and before any other access this
    // program makes to either end of any cable (a status or control read, a
    // mode change, leaving). Publishing every byte would move a cache line
    // between the two processors per byte, and a poll on the other side
    // would keep stealing it. Between two FIFO accesses of a run the program
    // looks at nothing, so it cannot tell; the other end sees the bytes at
    // the writer's next look at its port at the latest, and a program that
    // goes on to poll only its keyboard lets them go through the idle
    // pacing (machine_settle, machine_wait).
    bool sending = false;        // w_local is the sender's position, not yet published
    bool receiving = false;      // r_local is the receiver's position, not yet published
    int run = 0;                 // FIFO accesses since the last publication
    std::uint64_t w_local = 0;
    std::uint64_t r_seen = 0;    // the receiver's position as last loaded (it only grows)
    std::uint64_t r_local = 0;
    std::uint32_t changes_seen = 0;  // waker[end].changes when this program last looked
    bool wake_due = false;           // bytes moved that the other end was not woken for yet
    int unwoken = 0;                 // publications since the other end was last woken
    std::uint64_t x_limit = 0;   // bytes before this have crossed (as last computed; on a
                                 // paced link, a sending run's too)
};

// ---------------------------------------------------------------- shared helpers

inline int mode_of(const ChipState* c) { return c->ecr >> ECP_ECR_MODE_SHIFT; }
// The direction bit does nothing in mode 000: a standard port only drives.
inline bool reverse_of(const ChipState* c) { return mode_of(c) != ECP_MODE_SPP && (c->dcr & ECP_DCR_REVERSE); }

// How far `later` is ahead of `earlier` on the never-wrapping positions.
inline std::int64_t signed_gap(std::uint64_t later, std::uint64_t earlier) {
    return static_cast<std::int64_t>(later - earlier);
}

// ---- cable.cpp
void cable_lock(Cable* cable);
void cable_unlock(Cable* cable);
// Nanoseconds of CLOCK_MONOTONIC, unsigned for the byte timing's sums.
inline std::uint64_t now_ns() { return static_cast<std::uint64_t>(monotonic_ns()); }

// Holds the cable's mutex for a scope: rare events and every access of a
// slow link.
class CableLock {
public:
    explicit CableLock(Cable* cable) : cable_(cable) { cable_lock(cable_); }
    ~CableLock() { cable_unlock(cable_); }
    CableLock(const CableLock&) = delete;
    CableLock& operator=(const CableLock&) = delete;

private:
    Cable* cable_;
};

// ---- chip.cpp: the chip as a whole
// Power-on reset of chip `end` as the hardware `s` describes; mutex held.
void chip_power_on(Cable* cable, int end, const Settings& s);
// Puts the pins the DCR and mode call for on the cable; true when a pin changed.
bool update_pins(ChipState* chip);
// What chip `end` drives on the data lines, or -1 when it lets go of them.
int data_driven(const Cable* cable, int end);
// What a read of the data lines at chip `end` returns: its own drive, the
// other chip's, or DATA_OPEN.
std::uint8_t data_lines(const Cable* cable, int end);
// Where the lines of a chip entering ECP mode forward stand; mutex held.
void mark_lines(Cable* cable, int end);
// Writes the port's current pins, mode, FIFO level, serviceIntr and (after
// any access but a FIFO byte's) its data lines to its trace.
void chip_trace_sample(Machine* machine, bool fifo_byte);
// What the cable tool shows of chip `end` (all but `plugged` and `pid`),
// from a cable it may only read: no lock, no store, no byte moved. On a
// faulty link the bytes that are due but not yet moved are not counted.
void chip_describe(const Cable* cable, int end, EndView& view);

// ---- link.cpp: bytes crossing the cable
// The positions and the clock of a paced link as one look saw them. W and R
// are loaded first: an access that ends a rest moves the clock on before it
// publishes its byte, so a look that sees the byte sees the clock it set,
// and a look that does not sees the rest still standing. The clock is loaded
// before `now` is read, so no restart it shows is later than `now`.
struct PacedLook {
    std::uint64_t w, r, origin, base, now;
};
inline PacedLook paced_look(const Direction* d) {
    PacedLook k;
    k.w = d->w.load(std::memory_order_acquire);
    k.r = d->r.load(std::memory_order_acquire);
    k.origin = d->line_origin.load(std::memory_order_acquire);
    k.base = d->line_base.load(std::memory_order_acquire);
    k.now = now_ns();
    return k;
}
// Where the line's clock puts the crossing point of a paced link.
inline std::uint64_t paced_crossing_at(const Direction* d, const PacedLook& k) {
    if (signed_gap(k.w, k.r) <= 0) return k.r;  // a flush raced a read: nothing in flight
    const std::uint64_t bound =
        std::min(k.w, k.r + static_cast<std::uint64_t>(d->recv_depth.load(std::memory_order_relaxed)));
    const std::int64_t room = signed_gap(bound, k.base);
    if (room <= 0 || d->byte_ns == 0) return bound;
    const std::uint64_t ran = k.now > k.origin ? (k.now - k.origin) / d->byte_ns : 0;
    return k.base + std::min(ran, static_cast<std::uint64_t>(room));
}
inline std::uint64_t paced_crossing(const Direction* d) { return paced_crossing_at(d, paced_look(d)); }
// Where the crossing point of `d` stands: on a fast active link every byte
// that fits in the receiver has crossed, on a paced one what the line's
// clock allows; otherwise it is stored.
inline std::uint64_t crossing_point(const Direction* d, std::uint32_t ctl) {
    if (!(ctl & CTL_ACTIVE) || (ctl & CTL_FAULTY)) return d->x.load(std::memory_order_acquire);
    if (ctl & CTL_SLOW) return paced_crossing(d);
    std::uint64_t w = d->w.load(std::memory_order_acquire);
    std::uint64_t r = d->r.load(std::memory_order_acquire);
    if (signed_gap(w, r) <= 0) return r;  // a flush raced a read: nothing in flight
    return std::min(w, r + static_cast<std::uint64_t>(d->recv_depth.load(std::memory_order_relaxed)));
}
// A paced line that rested is set going by the access under way (a byte
// written with nothing left to send, a byte read from a full FIFO): its next
// byte takes byte_ns from `at`, when the program made the access (before the
// simulation's work for it). `sender`: the access is the sender's.
void restart_line(Direction* d, bool sender, std::uint64_t at);
// Bytes in the sending chip's FIFO and in the receiving chip's.
// On a paced link the byte after the last that crossed is on the wire, out
// of the sender's FIFO, whenever the sender has one: it lands when its
// byte_ns is over and the receiver has room.
inline bool paced(std::uint32_t ctl) { return (ctl & (CTL_ACTIVE | CTL_SLOW | CTL_FAULTY)) == (CTL_ACTIVE | CTL_SLOW); }
inline std::int64_t paced_send_level(std::uint64_t w, std::uint64_t x) {
    const std::int64_t n = signed_gap(w, x);
    return n > 0 ? n - 1 : 0;
}
inline int send_level(const Direction* d, std::uint32_t ctl) {
    const std::uint64_t x = crossing_point(d, ctl);
    const std::uint64_t w = d->w.load(std::memory_order_relaxed);
    const std::int64_t n = paced(ctl) ? paced_send_level(w, x) : signed_gap(w, x);
    return static_cast<int>(std::clamp<std::int64_t>(n, 0, d->send_depth.load(std::memory_order_relaxed)));
}
inline int recv_level(const Direction* d, std::uint32_t ctl) {
    std::int64_t n = signed_gap(crossing_point(d, ctl), d->r.load(std::memory_order_relaxed));
    return static_cast<int>(std::clamp<std::int64_t>(n, 0, d->recv_depth.load(std::memory_order_relaxed)));
}
// The direction whose bytes the machine's ECP FIFO holds now.
inline Direction* fifo_direction(Machine* m) { return reverse_of(m->me) ? m->in : m->out; }
// Bytes in the machine's FIFO in its current mode and direction (on a faulty
// link, as they stood at the last advance).
inline int fifo_level(Machine* m) {
    const int mode = mode_of(m->me);
    if (mode == ECP_MODE_TEST) return m->me->test_level;
    if (mode != ECP_MODE_ECP) return 0;
    Direction* d = fifo_direction(m);
    std::uint32_t ctl = d->ctl.load(std::memory_order_acquire);
    return reverse_of(m->me) ? recv_level(d, ctl) : send_level(d, ctl);
}
// Moves the bytes of a faulty link that have crossed by `now`; mutex held.
void advance(Direction* d, std::uint64_t now);
// True when advance(d, now) could move a byte: the link is up, a byte waits
// in the sender's FIFO, the receiver's has room for it, and the line has had
// its byte_ns. A look without the mutex, for a status poll, which need not
// advance a line that moves nothing: a stall needs no mark from it either,
// since the access that ends one (a write to an empty line, a read of a full
// FIFO) advances the link under the mutex first. A look that races a change
// only makes the poll see the level one access late.
inline bool byte_due(const Direction* d, std::uint64_t now) {
    if (!(d->ctl.load(std::memory_order_acquire) & CTL_ACTIVE)) return false;
    const std::uint64_t w = d->w.load(std::memory_order_acquire);
    const std::uint64_t r = d->r.load(std::memory_order_acquire);
    const std::uint64_t x = d->x.load(std::memory_order_acquire);
    if (signed_gap(w, x) <= 0 || signed_gap(x, r) >= d->recv_depth.load(std::memory_order_relaxed)) return false;
    return d->free_at_ns.load(std::memory_order_relaxed) + d->byte_ns <= now;
}
// Empties chip `end`'s FIFO, in whatever role it holds bytes; mutex held.
void flush_fifo(Cable* cable, int end);
// Recomputes both directions' link state after a change; mutex held.
void cable_relink(Cable* cable);
// Takes the receiving machine's pacing and faults for the direction into
// `end`; mutex held.
void chip_set_receive_path(Cable* cable, int end, const Settings& s);

// ---- registers.cpp: one access by I/O address
// The ECR as a read shows it, without side effects on the idle pacing.
// Sets serviceIntr when the chip's threshold is met (the service interrupt).
std::uint8_t ecr_now(Machine* machine);
// The service interrupt at a FIFO level of `level`: serviceIntr set when due.
void check_service(Machine* machine, int level);

// ---- fifo_run.cpp (and fifo_run.h): runs of FIFO accesses
// Publishes what a run of FIFO accesses has kept private (before leaving).
void machine_publish(Machine* machine);

// ---- futex_wait.cpp
// Tells the program at the other end of `end` that something it may be
// polling changed (see Waker). Async-signal-safe.
void notify_other_end(Cable* cable, int end);

}  // namespace sim
