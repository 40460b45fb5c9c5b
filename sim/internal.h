// Internal to the sim library: the layout of a cable's shared-memory object,
// one program's Machine handle, and what the library's files call of each
// other (chip.cpp, link.cpp, fifo_run.cpp, registers.cpp, futex_wait.cpp,
// cable.cpp and the other cable files, random.cpp).
//
// The cable holds both chips (their registers survive their programs) and,
// for each direction, one line (line.h): the bytes on their way, and the
// rule for which of them have crossed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "common/monotonic.h"
#include "sim/chip.h"
#include "sim/line.h"
#include "sim/settings.h"

namespace sim {

struct Trace;
struct EndView;

constexpr std::uint32_t kCableMagic = 0x50454350;  // "PECP"
constexpr std::uint32_t kCableVersion = 9;

// Who guards what in the cable's shared memory. Each field below says who
// writes it and what keeps its readers right:
//  - one writer: only one program stores it; the others, and the cable
//    tool, read it without a lock, through peek (a relaxed atomic_ref
//    load), and the writer stores it through poke where it may be read so;
//  - the mutex: stored under the cable's mutex only; a reader without the
//    mutex reads an atomic, or through peek;
//  - lock-free: a protocol of its own, spelled out where the field is
//    (release stores and acquire loads of a line's positions, the clock's
//    compare-and-swap).
// On the virtual clock the turn orders every access besides, but the same
// code runs on the real clock, so nothing here leans on the turn alone.
template <class T>
inline T peek(const T& field) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <class T>
inline void poke(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// One chip: its registers and what it drives. Its own program is the one
// writer of every field (and whoever powers it on, under the mutex, or the
// observer's hand on a dead end's port); the other program reads the lines
// (`pins`, and through peek `powered`, `ecr`, `dcr`, `data`, `lines_from`),
// the cable tool reads them all through peek.
struct alignas(64) ChipState {
    std::atomic<std::uint32_t> pins;  // one writer: PIN_* levels this chip drives (release, acquire)
    alignas(64) std::uint8_t dcr;     // one writer: DCR bits 5..0 as stored
    std::uint8_t ecr;                 // one writer: ECR bits 7..2 (mode and interrupt bits)
    std::uint8_t last_read;           // its program only: what a read of an empty FIFO returns again
    std::uint8_t data;                // one writer: the data register's latch (modes 000/001)
    bool powered;                     // the mutex: a machine was plugged in here at least once
    PortHardware hw;                  // the mutex (power-on): what this chip was built as
    // Test mode (110): the FIFO fills and drains by the CPU only.
    std::int32_t test_level;          // one writer (the tool reads it)
    std::uint32_t test_head;          // its program only
    std::uint8_t test_fifo[1024];     // its program only
    // In ECP mode forward the lines carry the last byte that crossed, or the
    // latch while none has since the mode was entered: out->x stood here then.
    std::uint64_t lines_from;         // the mutex (a mode or direction change)
    long pid;                         // the mutex (plug-in): the last program that plugged in
};

// How a program that has nothing to do but poll sleeps until the other end
// changes something it could see (a futex on `changes`). Each change that
// the other program makes (its pins, its mode, the bytes it publishes) bumps
// `changes` and wakes the sleeper if there is one. Lock-free: a Dekker pair
// (wake_sleepers in futex.h).
struct alignas(64) Waker {
    std::atomic<std::uint32_t> changes;   // bumped by the other end
    std::atomic<std::uint32_t> sleeping;  // this end's program is in the futex
};

// The cable: laid out once by the program (or observer) that makes it,
// under the plug-in lock, before anyone else maps it; `magic` and `version`
// are not written again. A cable of the virtual clock is one whose world
// was laid out (on_virtual_clock).
struct Cable {
    std::uint32_t magic;
    std::uint32_t version;
    pthread_mutex_t mutex;  // robust, process-shared, recursive: rare events, slow links
    ChipState chip[2];
    Line line[2];           // line[e]: from end e to end 1 - e
    Waker waker[2];         // waker[e]: for the program at end e
    World world;            // both programs' virtual clocks (clock=virtual only): the turn guards it
};

// True when the cable was made under clock=virtual: its world is laid out.
inline bool on_virtual_clock(const Cable* c) { return world_valid(c->world); }

// One direction's run of FIFO accesses: the positions it keeps to itself
// between publications (process memory). The one place a byte enters the
// ring (put_byte) or leaves it (take_byte): fast and paced lines in runs
// of many bytes, a faulty line one byte at a time under the cable's mutex.
struct RunCursor {
    bool open = false;        // `pos` is the run's own, not yet published
    int count = 0;            // accesses since the run last published
    std::uint64_t pos = 0;    // a sending run's W, a receiving run's R
    std::uint64_t limit = 0;  // receiving: bytes before it have crossed; sending on a paced
                              // line: X as the run began (bytes only add; X only moves on)
    std::uint64_t seen = 0;   // sending on a fast line: the receiver's R as last loaded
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
    Line* out = nullptr;  // bytes this chip sends
    Line* in = nullptr;   // bytes this chip receives
    Trace* trace = nullptr;
    CableClock clock;  // the cable's clock as this program reads it: the world's until it joins
    char object_name[96] = {};
    // A run of FIFO accesses works on private copies of the ring positions
    // (RunCursor, fifo_run.h), and publishes them after each FIFO's worth
    // of bytes, at the end of a string output, and before any other access
    // this program makes to either end of any cable (a status or control
    // read, a mode change, leaving). Publishing every byte would move a
    // cache line between the two processors per byte, and a poll on the
    // other side would keep stealing it. Between two FIFO accesses of a run
    // the program looks at nothing, so it cannot tell; the other end sees
    // the bytes at the writer's next look at its port at the latest, and a
    // program that goes on to poll only its keyboard lets them go through
    // the idle pacing (machine_settle, machine_wait). At most one of the
    // two is open: a change of direction publishes first.
    RunCursor send;  // bytes this chip puts into `out`: its W
    RunCursor recv;  // bytes it takes from `in`: its R
    std::uint32_t changes_seen = 0;  // waker[end].changes when this program last looked
    bool wake_due = false;           // bytes moved that the other end was not woken for yet
    int unwoken = 0;                 // publications since the other end was last woken
    // The virtual clock's own, last, so that the real clock's fields keep
    // their places.
    World* world = nullptr;  // clock=virtual: the cable's world, which this program has joined
    // clock=virtual: the register of the last access, and whether its read
    // is to be made again in the same bus cycle (it looked before the other
    // program, behind it, had caught up: see machine_look_again).
    std::uint16_t last_offset = 0;
    bool read_again = false;
};

// Points `m` at end `end` of `cable`: its chip and the other's, the line it
// sends on and the one it receives from.
inline void attach_end(Machine& m, Cable* cable, int end) {
    m.cable = cable;
    m.end = end;
    m.me = &cable->chip[end];
    m.peer = &cable->chip[1 - end];
    m.out = &cable->line[end];
    m.in = &cable->line[1 - end];
}

// ---------------------------------------------------------------- shared helpers

inline int mode_of(const ChipState* c) { return c->ecr >> ECP_ECR_MODE_SHIFT; }
inline bool reverse_of(const ChipState* c) { return reverse_in(mode_of(c), c->dcr); }

// The clock of cable `c` for a reader that is none of its ends: the cable
// tool, a program before it joins, the observer's hand on a port.
inline CableClock outside_clock(const Cable* c) { return {on_virtual_clock(c) ? &c->world : nullptr, -1}; }

// ---- cable.cpp
void cable_lock(Cable* cable);
void cable_unlock(Cable* cable);

// ---- the virtual clock (cable_world.cpp)
// The world cannot go on (a participant died): the platform's handler says
// so and ends the program; never returns.
[[noreturn]] void world_broke(Machine* machine);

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
void chip_power_on(Cable* cable, int end, const Settings& s, const CableClock& clock);
// Puts the pins the DCR and mode call for on the cable; true when a pin changed.
bool update_pins(ChipState* chip);
// What chip `end` drives on the data lines, or -1 when it lets go of them.
int data_driven(const Cable* cable, int end, const CableClock& clock);
// The same as a reader that is none of the cable's ends sees it.
inline int data_driven(const Cable* cable, int end) { return data_driven(cable, end, outside_clock(cable)); }
// What a read of the data lines at chip `end` returns: its own drive, the
// other chip's, or DATA_OPEN.
std::uint8_t data_lines(const Cable* cable, int end, const CableClock& clock);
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
// A paced line that rested is set going by the access under way (a byte
// written with nothing left to send, a byte read from a full FIFO): its next
// byte takes byte_ns from `at`, when the program made the access (before the
// simulation's work for it). `sender`: the access is the sender's.
void restart_line(Line* d, bool sender, std::uint64_t at, const CableClock& clock);
// The line whose bytes the machine's ECP FIFO holds now.
inline Line* fifo_line(Machine* m) { return reverse_of(m->me) ? m->in : m->out; }
// Bytes in the machine's FIFO in its current mode and direction (on a faulty
// line, as they stood at the last advance).
inline int fifo_level(Machine* m) {
    const int mode = mode_of(m->me);
    if (mode == ECP_MODE_TEST) return m->me->test_level;  // its own program's field
    if (mode != ECP_MODE_ECP) return 0;
    const Line* d = fifo_line(m);
    const LineLook k = d->look(m->clock);
    return reverse_of(m->me) ? d->recv_level(k) : d->send_level(k);
}
// Moves the bytes of a faulty line that have landed by `now`, each through
// the fault shim; mutex held.
void advance(Line* d, std::uint64_t now);
// When advance() could next move a byte of line `d`: the link is up, a
// byte waits in the sender's FIFO, the receiver's has room for it, and the
// line has had its byte_ns since the byte before. kWorldNever while any of
// the first three is missing. A look without the mutex: one that races a
// change is one access early or late.
inline std::uint64_t byte_due_ns(const Line* d) {
    if (!(d->ctl.load(std::memory_order_acquire) & CTL_ACTIVE)) return kWorldNever;
    const std::uint64_t w = d->w.load(std::memory_order_acquire);
    const std::uint64_t r = d->r.load(std::memory_order_acquire);
    const std::uint64_t x = d->x.load(std::memory_order_acquire);
    if (signed_gap(reach(w, r, d->recv_depth.load(std::memory_order_relaxed)), x) <= 0) return kWorldNever;
    return d->free_at_ns.load(std::memory_order_relaxed) + d->byte_ns.load(std::memory_order_relaxed);
}
// True when advance(d, now) could move a byte: for a status poll, which
// need not advance a line that moves nothing. A stall needs no mark from
// it either, since the access that ends one (a write to an empty line, a
// read of a full FIFO) advances the line under the mutex first. A look that
// races a change only makes the poll see the level one access late.
inline bool byte_due(const Line* d, std::uint64_t now) { return byte_due_ns(d) <= now; }
// When the next byte of line `d` crosses with time alone, on the clock of
// the program that looks: on a paced line the byte at X crosses at
// line_origin + (X - line_base + 1) * byte_ns, on a faulty one a byte_ns
// after the byte before it. kWorldNever when none will without an access
// by one of the programs (no byte to send, no room for it, a line that is
// down, a fast one): that access is a change the other end is woken for.
inline std::uint64_t next_crossing_ns(const Line* d, const CableClock& clock) {
    const std::uint32_t ctl = d->ctl.load(std::memory_order_acquire);
    const std::uint64_t byte_ns = d->byte_ns.load(std::memory_order_relaxed);
    if (!(ctl & CTL_ACTIVE) || !(ctl & CTL_SLOW) || byte_ns == 0) return kWorldNever;
    if (ctl & CTL_FAULTY) return byte_due_ns(d);
    const LineLook k = d->look(ctl, clock);
    if (signed_gap(reach(k.w, k.r, d->recv_depth.load(std::memory_order_relaxed)), k.x) <= 0 ||
        signed_gap(k.x, k.base) < 0)
        return kWorldNever;
    return k.origin + (k.x - k.base + 1) * byte_ns;
}
// Empties chip `end`'s FIFO, in whatever role it holds bytes; mutex held.
void flush_fifo(Cable* cable, int end, const CableClock& clock);
// Recomputes both directions' link state after a change; mutex held. The
// functions of the link that take a `clock` stop or start a line at the
// time on it: the caller's clock of the cable.
void cable_relink(Cable* cable, const CableClock& clock);
// Takes the receiving machine's pacing and faults for the direction into
// `end`; mutex held.
void chip_set_receive_path(Cable* cable, int end, const Settings& s, const CableClock& clock);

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
void wake_other_end(Cable* cable, int end);
// The same for a change machine `m` made, and, when its program has joined
// a world, tells the world (the other end may wait there for it).
void notify_other_end(Machine* m);

}  // namespace sim
