// The simulated world: the programs on one cable run on virtual clocks, one
// at a time, in an order that is a function of a seed and of what the
// programs do, never of the host's speed or load.
//
// A World is a fixed-size record meant to live in the cable's shared
// memory: trivially destructible, made only of lock-free atomics, with no
// pointers, so that every process that maps it sees the same thing. Three
// participants meet in it: end 0 and end 1 (the two programs of the cable)
// and an observer (the test runner), which may hold the world at a virtual
// barrier time, post keys and look at the programs while nothing runs.
//
// The turn. Exactly one participant holds the turn at a time; the others
// block (a short spin, then a process-shared futex) until it is given to
// them. Whoever holds the turn decides who runs next, from the shared state
// and the world's seeded generator alone:
//  - each end has a ready time: its clock when it is ready, its wake time
//    when it waits (the earlier of its deadline and its next key), never
//    when it waits with nothing that can wake it;
//  - the turn goes to the end with the earliest ready time, a tie decided
//    by the seed; when every end waits, time jumps to the earliest wake;
//  - a running end keeps the turn while its clock is not more than a
//    quantum past the other end's ready time; the quantum is drawn from
//    the seed at each new turn, 20 to 60 microseconds of virtual time;
//  - an end that looked at the cable and saw nothing new while the other
//    is behind it (world_look_again) is held at its clock until the other
//    has run up to it, with no quantum past it: the other may yet change
//    what it looked at, at an earlier time, and the look is made again,
//    as a poll on a real machine sees a change at once;
//  - with a stall rate P, each end is stalled now and then for 1 to 300 ms
//    of virtual time, as a loaded host preempts a program: stalls come on
//    average 1/P ms of virtual time apart (from the end of one to the start
//    of the next), both drawn from the seed. A stall is a span of the end's
//    time, whatever the programs do in it: an end that would go on inside
//    one (a wake, a change seen, the next access) goes on at its end, and
//    one that waited through it never sees it. (Stalls per turn would come
//    at the rate the two programs hand the turn to each other, hundreds per
//    block in the FIFO's ping-pong: no host preempts a program more often
//    because it talks to its peer more often.) The observer may place one
//    as well (world_hold): a machine busy elsewhere for a span it chooses.
//  - no end's clock passes the barrier: an end whose ready time has reached
//    it is held there; once every end is held or waits past it, the world is
//    at rest and the observer may take the turn;
//  - when no end can ever wake, the world stands still, and every program
//    in it sleeps in the kernel until something from outside (a key posted,
//    a program joining) gives one of them a time to wake at.
//
// The price of the quantum: the two clocks are up to a quantum apart, and
// a program may see a change the other made up to a quantum of virtual
// time after its own clock (as it may on two real machines, whose clocks
// are not one). A time kept in the cable by one end and read by the other
// (the paced line's origin) must therefore be read as "not yet" when it is
// ahead of the reader's clock, never as a negative span.
//
// A participant that dies is found, never waited for: a blocked participant
// wakes every 100 ms of real time and checks that the processes it depends
// on (the holder of the turn, every end present, the observer while the
// world rests on it) still live, by pid and start time, so a reused pid is not taken
// for the dead program. The world is then broken, naming the dead
// participant, for good; every operation answers so, and the view shows it.
//
// How a program's time sources will use it (under clock=virtual):
//  - each port access calls world_charge(io_ns) before it touches the chip,
//    so the access happens at the clock the charge returns with;
//  - the tick counter, microsecond delays, the paced line's clock, the
//    lone-Esc timer and the trace's timestamps read world_now();
//  - a polling loop that saw nothing new (the same status, no key, the
//    same tick) calls world_wait() with the time of the next thing it
//    could see change (the next tick boundary, its deadline, the end of a
//    delay) and wake_on_change when the other program's lines or bytes
//    matter to it; a delay is a wait without wake_on_change;
//  - every change to what the other end can see (a pin, a byte sent or
//    read, a mode) calls world_changed();
//  - the keyboard reads world_key(): a scripted key is seen once the end's
//    clock has reached its time, and a wait wakes at the next key's time.
//    A key typed on a real terminal is posted by the program itself, while
//    it holds its turn, at its own clock (so it is not reproducible, as a
//    typist is not): the keyboard reads what the terminal has whenever the
//    program looks, and gives its waits the terminal as `outside_fd`, so
//    that a key typed while the world stands still wakes it.
//
// Units: virtual nanoseconds everywhere, kWorldNever for "no such time".
// No exceptions; an operation that cannot go on because the world is broken
// says so in its result, and the caller reports it.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace sim {

inline constexpr int kWorldEnds = 2;
inline constexpr int kWorldObserver = 2;  // participant number of the observer
inline constexpr int kWorldParticipants = 3;
inline constexpr std::uint64_t kWorldNever = ~std::uint64_t{0};
inline constexpr int kWorldKeys = 32;  // scripted keys one end can have queued

// What an end is doing.
enum class EndState : std::uint32_t {
    absent = 0,   // no program has joined as this end, or it left
    ready,        // may run from its ready time on, once given the turn
    running,      // holds the turn
    wait_time,    // waits until a time (or its next key)
    wait_change,  // waits for a change by the other end, or a time, whichever first
    wait_none,    // waits with no wake at all but a key
};

// What the world as a whole is doing.
enum class WorldState : std::uint32_t {
    running = 0,  // an end holds the turn
    at_rest,      // every end is held at the barrier or waits past it
    still,        // no end can ever wake: time stands still
    broken,       // a participant died; nothing runs again
};

// Why a wait ended.
enum class Woke : std::uint32_t {
    time = 0,  // its deadline came
    change,    // the other end changed something
    key,       // its next key came due
    broken,    // the world is broken: report it and stop
};

// Who guards what. Every field below says which of three guards keeps it:
//  - the turn: written only by the participant holding the turn, and read
//    by it. The hand-over orders these fields: the giver stores the turn
//    word (sequentially consistent) after its writes, and the taker loads
//    it (acquire or stronger) before its reads, so their own loads and
//    stores need no ordering (TurnField). They are atomics all the same,
//    because the view (the cable tool, a test) reads them without the
//    turn, each a value from some recent moment.
//  - world_init: written once before anyone joins, and published by the
//    magic word's release store; read by anyone after its acquire load.
//  - a lock-free protocol: the turn word and the requests for it, the
//    status, the wake words, and each participant's pid and start time.
//    These are the only fields whose accesses spell out an ordering.

// A field guarded by the turn: see above.
template <class T>
class TurnField {
public:
    T load() const { return v_.load(std::memory_order_relaxed); }
    void store(T v) { v_.store(v, std::memory_order_relaxed); }
    void add(T d) { store(load() + d); }  // one writer: no read-modify-write needed

private:
    std::atomic<T> v_;
};

// One end's record: all of it guarded by the turn. (The end's own program
// writes it as it joins, holding the turn; when the world is broken, as it
// leaves, its state alone without it: nothing runs again.)
struct alignas(64) WorldEnd {
    TurnField<EndState> state;
    TurnField<Woke> woke;                  // why its last wait ended
    TurnField<bool> looking;               // ready to look at the cable: the other stops at its time
    TurnField<std::uint64_t> clock_ns;     // the time it has reached
    TurnField<std::uint64_t> at_ns;        // ready: when it goes on; waiting: its deadline
    TurnField<std::uint64_t> key_wake_ns;  // waiting: the time of its next key, if any
    TurnField<std::uint64_t> changes;      // world_changed() calls it made
    TurnField<std::uint64_t> turns;        // turns it was given
    TurnField<std::uint64_t> stall_at_ns, stall_until_ns;  // its next stall; kWorldNever: none
    TurnField<std::uint64_t> stalls, stall_ns, last_stall_ns;
    TurnField<std::uint32_t> key_head, key_tail;  // queue positions (key_tail - key_head keys)
    TurnField<std::uint64_t> key_at_ns[kWorldKeys];
    TurnField<std::uint32_t> key_code[kWorldKeys];
};

// One participant's wake-up word and who it is: a lock-free protocol.
struct alignas(64) WorldWaker {
    // Futex word: bumped by whoever gives this participant the turn or
    // breaks the world; read by the participant before it sleeps on it.
    std::atomic<std::uint32_t> wake;
    // It is (about to be) asleep on `wake`: written by the participant
    // alone, read by its wakers (wake_sleepers in futex.h orders the two).
    std::atomic<std::uint32_t> sleeping;
    // Its process, 0 for none: written by the participant itself as it
    // joins (after `start`, with release), cleared by the holder of the
    // turn when its end leaves or is taken out; read without the turn by
    // anyone checking that those it waits on live.
    std::atomic<std::int32_t> pid;
    std::atomic<std::uint64_t> start;  // its process's start time (clock ticks since boot); as `pid`
};

struct World {
    std::atomic<std::uint32_t> magic;            // world_init, last (release); readers acquire
    // WorldState | (dead participant + 1) << 8. Lock-free: the holder of
    // the turn sets the state; anyone who finds a dead participant sets
    // broken, for good, over whatever it was (compare-exchange).
    std::atomic<std::uint32_t> status;
    std::atomic<std::uint64_t> seed;             // world_init
    std::atomic<std::uint64_t> stall_gap_ns;     // world_init: mean time between stalls; 0: none
    std::atomic<double> stall_p;                 // world_init: the stall rate asked for, per ms
    TurnField<std::uint64_t> random;             // turn: the generator's state (splitmix64)
    TurnField<std::uint64_t> barrier_ns;         // turn: the observer moves it as it gives the turn back
    TurnField<std::uint64_t> latest_ns;          // turn: the furthest clock of an end that left
    TurnField<std::uint64_t> quantum_ns;         // turn: of the turn in progress
    // Read on every charge by the running end: a line of its own.
    alignas(64) TurnField<std::uint64_t> limit_ns;  // turn: the running end may charge up to here
    // Lock-free: the participant holding the turn, or none. The holder
    // gives it (a store); anyone takes it while nobody holds it (a
    // compare-exchange). Its orderings are the hand-over's.
    std::atomic<std::uint32_t> turn;
    // Lock-free: participants asking for the turn (bits). Each sets and
    // clears its own bit; the holder looks at them as it gives the turn,
    // and the running end at each charge.
    std::atomic<std::uint32_t> wants;
    WorldWaker waker[kWorldParticipants];
    WorldEnd end[kWorldEnds];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<double>::is_always_lock_free && std::atomic<std::int32_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free && std::atomic<EndState>::is_always_lock_free &&
                  std::atomic<Woke>::is_always_lock_free,
              "a World is shared between processes: its atomics must not hide a lock");
static_assert(std::is_trivially_destructible_v<World> && std::is_standard_layout_v<World>,
              "a World lives in shared memory and is never destroyed");

// ---------------------------------------------------------------- setting up

// Lays out a fresh world before anyone joins (not while anyone is in it).
// `stall_p` in [0, 1]: stalls per millisecond of virtual time (0: none).
// `barrier_ns`: where the world holds at first (kWorldNever: nowhere); a
// runner that starts programs holds it at 0 until they have all joined, so
// that their order of arrival changes nothing.
void world_init(World& world, std::uint64_t seed, double stall_p, std::uint64_t barrier_ns = kWorldNever);
// True once world_init has laid the record out.
bool world_valid(const World& world);

// The calling program joins as `end` (0 or 1) at the latest clock in the
// world (the furthest an end has run) and goes on `join_ns` after it; the
// world runs the others up to that time first. Returns once it holds the turn, false when the end is taken
// or the world is broken. One program per end (the cable's end lock sees
// to it): the turn is known by end number. Joining is reproducible when the world is at rest
// or stands still as the program arrives (a runner's barrier sees to it).
[[nodiscard]] bool world_join(World& world, int end, std::uint64_t join_ns);
// The calling program leaves `end`; the others go on. Takes the turn first
// if need be (it waits for the holder's next charge or wait). Async-signal-
// safe, for a program's way out; nothing of the world may be called after.
void world_leave(World& world, int end);

// ---------------------------------------------------------------- the running end

// The running end's clock moves on by `ns` (a port access calls it with
// io_ns before the access). It may give up the turn and get it back at
// that time (or later, by a stall). False when the world is broken.
[[nodiscard]] bool world_charge(World& world, int end, std::uint64_t ns);
// The end gives up the turn until `until_ns` (kWorldNever: no deadline),
// its next key's time, or, with `wake_on_change`, the other end's next
// change, whichever comes first, and comes back with its clock at that
// time (plus a stall, if one is drawn). A deadline not after its clock
// returns at once. A key already due when it starts does not wake it.
// `outside_fd` (a terminal, or -1): while the world stands still, input
// there ends the wait at the latest clock in the world, as Woke::key; the
// caller reads what it has there before waiting (input left unread would
// end every such wait at once), and one that hangs up is watched no more.
[[nodiscard]] Woke world_wait(World& world, int end, std::uint64_t until_ns, bool wake_on_change,
                              int outside_fd = -1);
// The running end saw nothing new where it looked, at its clock. When the
// other end is behind it (it may still change, at an earlier time, what
// this end looked at), the end gives up the turn until the other has run
// up to its clock, no quantum past it, and returns Woke::change: look
// again. Woke::time when the other cannot change anything before this
// end's clock (it is not behind); Woke::broken when the world is.
[[nodiscard]] Woke world_look_again(World& world, int end);
// The running end changed something the other end can see: an other end
// waiting for a change wakes at this end's clock (unless its own deadline
// or key comes first).
void world_changed(World& world, int end);
// The end's virtual clock.
std::uint64_t world_now(const World& world, int end);
// The world's time for a process that is none of its ends (the observer,
// the cable tool, a program not joined yet): the barrier, where the
// observer holds the world, else the furthest clock an end has reached.
std::uint64_t world_outside_now(const World& world);
// The end's first queued key once its clock has reached the key's time:
// its code, taken from the queue with `take`; -1 when none is due. For the
// end's own program, while it runs.
int world_key(World& world, int end, bool take);
// Queues key `code` for `end` at `at_ns`. The caller holds the turn (the
// observer between world_await_rest and world_resume, or an end's own
// program while it runs). False when the queue is full or `at_ns` is
// earlier than the last key queued for that end (keys come in time order).
bool world_post_key(World& world, int end, std::uint64_t at_ns, std::uint32_t code);

// ---------------------------------------------------------------- the observer

// Blocks until at least `ends` ends have joined and the world is at rest or
// stands still, then takes the turn and returns that state; returns broken
// when it is broken, and running (without the turn) when `max_wall_ms` of
// real time pass first. With the turn, the observer may read the view and
// the programs' consoles, and post keys, knowing that nothing runs.
WorldState world_await_rest(World& world, int ends, long max_wall_ms);
// The observer moves the barrier to `barrier_ns` and gives the turn back.
void world_resume(World& world, std::uint64_t barrier_ns);

// The observer, holding the turn, takes `end` out of the world as if its
// program had left, so that the program can then be killed where it stands
// (a PC switched off) without breaking the world: its port keeps its state
// on the cable, and the other end goes on alone. The program must not run
// again in this world; kill it before giving the turn back.
void world_evict(World& world, int end);

// The observer, holding the turn, changed something `end`'s port shows
// the other end (a hand on the port of a program that is gone): an other
// end waiting for a change wakes at the world's barrier, as for a change
// the end's program made then.
void world_changed_at_rest(World& world, int end);

// The observer, holding the turn, makes `end` sit out the virtual time
// from the world's barrier to `until_ns` while the other end goes on, as a
// machine busy elsewhere does nothing on its port: a stall placed by the
// test instead of drawn, with a stall's rules (whatever would make the end
// go on inside it, it goes on at its end). A stall drawn for the end and
// not yet begun gives way to it. False, and nothing held, when the end is
// absent, the world has no barrier, or `until_ns` is not after it.
bool world_hold(World& world, int end, std::uint64_t until_ns);

// ---------------------------------------------------------------- the view

struct WorldEndView {
    EndState state = EndState::absent;
    std::uint64_t clock_ns = 0;
    std::uint64_t wake_ns = kWorldNever;      // waiting: its deadline; ready: when it goes on
    std::uint64_t key_wake_ns = kWorldNever;  // waiting: its next key's time
    long pid = 0;
    std::uint64_t changes = 0, turns = 0;
    std::uint64_t stalls = 0, stall_ns = 0, last_stall_ns = 0;
    int keys_queued = 0;
    bool holds_turn = false;
};

struct WorldView {
    std::uint64_t seed = 0;
    WorldState state = WorldState::still;
    int dead = -1;  // broken: the participant that died (an end, or kWorldObserver)
    int turn = -1;  // who holds the turn, -1 for none
    std::uint64_t barrier_ns = kWorldNever;
    double stall_p = 0;
    WorldEndView end[kWorldEnds];
};

// A look at the world that disturbs nothing (only loads). While it runs,
// the fields may come from slightly different moments. False when the
// record was never laid out.
bool world_view(const World& world, WorldView& view);
// Lower-case names for the cable tool: "running", "waiting for a change", ...
const char* world_state_name(WorldState state);
const char* end_state_name(EndState state);

}  // namespace sim
