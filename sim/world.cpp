// The simulated world's mechanism: how the turn passes between processes
// and how a participant sleeps until it comes (see world.h for the rules).
// Who runs next is the schedule's (schedule.h), decided from the ends'
// records alone; this file loads them for it, stores what it decided, and
// carries the decision out.
//
// Every decision is taken by the holder of the turn, which alone writes the
// ends' records (their fields are the turn's, world.h); the turn word's
// store publishes them to the next holder. The only writes from outside are
// requests for the turn (`wants`), a participant's pid, and the broken
// state, which anyone who finds a dead participant sets.
#include "sim/world.h"

#include <linux/futex.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <new>

#include "common/monotonic.h"
#include "sim/futex.h"
#include "sim/liveness.h"
#include "sim/schedule.h"

namespace sim {
namespace {

constexpr std::uint32_t kWorldMagic = 0x574F524C;  // "WORL"
constexpr std::uint32_t kNobody = 0xFFFFFFFFu;
// Spins on the turn word before sleeping: some 50 us (22 ns a pause on the
// machine this was measured on), longer than the other program's turn in
// a transfer takes (a quantum's worth of accesses, 20 to 60), so that the
// turn comes back to a program still spinning rather than to one asleep,
// whose waking by the kernel was far slower and less predictable on the
// shared virtual machine this was measured on: a 4 MB session at
// io_ns=1000 took 0.9 to 9.7 s of wall time with a 6 us spin, 0.3 to
// 0.6 s with this one. A program that waits longer sleeps on the futex.
constexpr int kSpins = 2048;
// Real time between two looks at whether the processes waited on still live.
constexpr std::int64_t kLivenessNs = 100'000'000;
// Real time between two looks at the turn while watching a terminal in a
// world that stands still (a key typed there, or a program joining).
constexpr int kWatchMs = 10;
constexpr std::int64_t kNoDeadline = INT64_MAX;

std::uint32_t bit(int participant) { return 1u << participant; }
std::uint32_t as_turn(int participant) { return static_cast<std::uint32_t>(participant); }

WorldState phase(std::uint32_t status) { return static_cast<WorldState>(status & 0xFF); }
WorldState phase_of(const World& w) { return phase(w.status.load(std::memory_order_acquire)); }
bool is_broken(const World& w) { return phase_of(w) == WorldState::broken; }

// Anyone may break the world; only the holder sets the other states, and
// never over a broken one.
void set_phase(World& w, WorldState s) {
    std::uint32_t cur = w.status.load(std::memory_order_relaxed);
    while (phase(cur) != WorldState::broken &&
           !w.status.compare_exchange_weak(cur, static_cast<std::uint32_t>(s), std::memory_order_release)) {
    }
}

void wake(World& w, int participant) {
    WorldWaker& k = w.waker[participant];
    wake_sleepers(k.wake, k.sleeping);
}

void mark_broken(World& w, int dead) {
    std::uint32_t cur = w.status.load(std::memory_order_relaxed);
    const std::uint32_t broken = static_cast<std::uint32_t>(WorldState::broken) | static_cast<std::uint32_t>(dead + 1) << 8;
    while (phase(cur) != WorldState::broken && !w.status.compare_exchange_weak(cur, broken, std::memory_order_acq_rel)) {
    }
    for (int p = 0; p < kWorldParticipants; ++p) wake(w, p);
}

// ---------------------------------------------------------------- the schedule's view of the record

// Calls f(record field, schedule field) for each of an end's fields that
// the schedule sees: the one list of them, for loading and for storing.
template <class Record, class End, class F>
void each_field(Record& r, End& e, F f) {
    f(r.state, e.state);
    f(r.woke, e.woke);
    f(r.looking, e.looking);
    f(r.clock_ns, e.clock_ns);
    f(r.at_ns, e.at_ns);
    f(r.key_wake_ns, e.key_wake_ns);
    f(r.stall_at_ns, e.stall_at_ns);
    f(r.stall_until_ns, e.stall_until_ns);
    f(r.turns, e.turns);
    f(r.stalls, e.stalls);
    f(r.stall_ns, e.stall_ns);
    f(r.last_stall_ns, e.last_stall_ns);
}

// Stores only what changed: a line of the other end's record that a
// decision left as it was stays in the other's cache.
template <class T>
void put(TurnField<T>& field, T value) {
    if (field.load() != value) field.store(value);
}

ScheduleEnd load_end(const WorldEnd& r) {
    ScheduleEnd e;
    each_field(r, e, [](const auto& field, auto& value) { value = field.load(); });
    return e;
}

void store_end(WorldEnd& r, const ScheduleEnd& e) {
    each_field(r, e, [](auto& field, const auto& value) { put(field, value); });
}

// The turn's fields of the whole record, for its holder.
ScheduleState load_state(const World& w) {
    ScheduleState s;
    for (int e = 0; e < kWorldEnds; ++e) s.end[e] = load_end(w.end[e]);
    s.barrier_ns = w.barrier_ns.load();
    s.stall_gap_ns = w.stall_gap_ns.load(std::memory_order_relaxed);
    s.quantum_ns = w.quantum_ns.load();
    s.latest_ns = w.latest_ns.load();
    s.gen.state = w.random.load();
    return s;
}

void store_state(World& w, const ScheduleState& s) {
    for (int e = 0; e < kWorldEnds; ++e) store_end(w.end[e], s.end[e]);
    put(w.barrier_ns, s.barrier_ns);
    put(w.quantum_ns, s.quantum_ns);
    put(w.latest_ns, s.latest_ns);
    put(w.random, s.gen.state);
}

// ---------------------------------------------------------------- is it alive

bool alive(const WorldWaker& k) {
    const long pid = k.pid.load(std::memory_order_relaxed);
    return pid <= 0 || process_alive(pid, k.start.load(std::memory_order_relaxed));
}

void register_self(World& w, int participant) {
    w.waker[participant].start.store(own_process_start(), std::memory_order_relaxed);
    w.waker[participant].pid.store(static_cast<std::int32_t>(getpid()), std::memory_order_release);
}

int present_ends(const World& w) {
    int n = 0;
    for (const WorldEnd& e : w.end) n += e.state.load() != EndState::absent;
    return n;
}

// The participants that `me` depends on: the holder of the turn, every end
// present (a dead one would hold the world back sooner or later), and the
// observer while it holds the world at rest. Breaks the world on the first
// dead one.
void check_liveness(World& w, int me) {
    const std::uint32_t turn = w.turn.load(std::memory_order_acquire);
    const bool resting = phase(w.status.load(std::memory_order_relaxed)) == WorldState::at_rest;
    for (int p = 0; p < kWorldParticipants; ++p) {
        if (p == me) continue;
        const bool depends =
            turn == as_turn(p) || (p < kWorldEnds ? w.end[p].state.load() != EndState::absent : resting);
        if (depends && !alive(w.waker[p])) {
            mark_broken(w, p);
            return;
        }
    }
}

// Checks the others' lives once the interval since the last look has passed.
void check_liveness_if_due(World& w, int me, std::int64_t& next_check_ns) {
    const std::int64_t now = monotonic_ns();
    if (now < next_check_ns) return;
    check_liveness(w, me);
    next_check_ns = now + kLivenessNs;
}

// ---------------------------------------------------------------- the hand-over

// Gives the turn to nobody, and to whoever asked for it meanwhile a chance
// to take it: a request made as the turn went free is seen here, or the
// requester sees the turn free (both sides write, then read the other).
void release_turn(World& w) {
    w.turn.store(kNobody, std::memory_order_seq_cst);
    const std::uint32_t wants = w.wants.load(std::memory_order_seq_cst);
    for (int p = 0; p < kWorldParticipants; ++p)
        if (wants & bit(p)) wake(w, p);
}

void give(World& w, int participant) {
    w.turn.store(as_turn(participant), std::memory_order_seq_cst);
    wake(w, participant);
}

bool holds_turn(const World& w, int me) { return w.turn.load(std::memory_order_seq_cst) == as_turn(me); }

// The holder `caller` has set its own record in `s` (ready at a time, or
// waiting, or absent): the schedule decides who runs next, its records are
// stored, and the turn goes there. `may_keep`: the caller is an end that
// was running and may keep a turn in progress.
void pass_turn(World& w, ScheduleState& s, int caller, bool may_keep) {
    Handover h;
    h.caller = caller;
    h.may_keep = may_keep;
    h.broken = is_broken(w);
    if (!h.broken) h.wants = w.wants.load(std::memory_order_seq_cst);
    const Decision d = schedule(s, h);
    store_state(w, s);
    switch (d.next) {
    case Decision::Next::nobody: return;
    case Decision::Next::asked:
        w.wants.fetch_and(~bit(d.to), std::memory_order_relaxed);
        give(w, d.to);
        return;
    case Decision::Next::rest:
    case Decision::Next::still:
        set_phase(w, d.next == Decision::Next::still ? WorldState::still : WorldState::at_rest);
        release_turn(w);
        wake(w, kWorldObserver);
        // An end that watches a terminal watches it from now on.
        if (d.next == Decision::Next::still)
            for (int e = 0; e < kWorldEnds; ++e)
                if (e != caller) wake(w, e);
        return;
    case Decision::Next::run:
        set_phase(w, WorldState::running);
        w.limit_ns.store(d.limit_ns);
        give(w, d.to);
        return;
    }
}

// Input on a terminal watched while the world stands still: `me` takes the
// turn, if nobody holds it, and wakes for a key at the latest clock in the
// world, if it still stands still.
void wake_for_input(World& w, int me) {
    std::uint32_t nobody = kNobody;
    if (!w.turn.compare_exchange_strong(nobody, as_turn(me), std::memory_order_acq_rel)) return;
    if (phase_of(w) != WorldState::still) {
        release_turn(w);  // it started again as the turn was taken
        return;
    }
    ScheduleState s = load_state(w);
    make_ready(s.end[me], latest_clock(s), Woke::key);
    pass_turn(w, s, me, false);
}

// What a participant waiting in the world does after a look.
enum class Then { stop, look_again, sleep };

// How it waits between two looks.
struct Pause {
    int spins = 0;                      // looks made spinning before the first sleep
    std::int64_t until_ns = kNoDeadline;  // real time: no sleep lasts past it
    int watch_fd = -1;                  // a terminal, watched while the world stands still
};

// Sleeps on `me`'s wake word, seen at `seen`, until it is bumped, the
// next look at the others' lives is due, or real time `until_ns`.
void nap(World& w, int me, std::uint32_t seen, std::int64_t& next_check_ns, std::int64_t until_ns) {
    WorldWaker& k = w.waker[me];
    check_liveness_if_due(w, me, next_check_ns);
    const std::int64_t until = next_check_ns < until_ns ? next_check_ns : until_ns;
    const std::int64_t left = until - monotonic_ns();
    const std::int64_t ns = left > 0 ? left : 0;
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    futex(&k.wake, FUTEX_WAIT, seen, &timeout);
    k.sleeping.store(0, std::memory_order_relaxed);
}

// Watches terminal `fd` a while, as `me` does instead of sleeping while the
// world stands still. Returns the terminal still watched: -1 once it hung
// up (no key comes from it again).
int watch(World& w, int me, int fd, std::int64_t& next_check_ns) {
    w.waker[me].sleeping.store(0, std::memory_order_relaxed);
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, kWatchMs) <= 0) {
        check_liveness_if_due(w, me, next_check_ns);
        return fd;
    }
    if (!(watched.revents & POLLIN)) return -1;
    wake_for_input(w, me);
    return fd;
}

// The world's one sleep loop. `me` looks (`look()`) until a look says
// stop: for its first `how.spins` looks it spins in between; then it
// sleeps on its wake word, waking at least every liveness interval to see
// that those it depends on still live. While the world stands still it
// watches `how.watch_fd` instead, if it has one.
template <class Look>
void wait_in_world(World& w, int me, Pause how, Look look) {
    WorldWaker& k = w.waker[me];
    std::int64_t next_check = 0;
    for (int i = 0;; ++i) {
        const bool spinning = i < how.spins;
        if (!spinning) k.sleeping.store(1, std::memory_order_seq_cst);
        const std::uint32_t seen = spinning ? 0 : k.wake.load(std::memory_order_seq_cst);
        const Then then = look();
        if (then == Then::stop) {
            if (!spinning) k.sleeping.store(0, std::memory_order_relaxed);
            return;
        }
        if (then == Then::look_again) continue;
        if (spinning) {
            cpu_relax();
            continue;
        }
        if (next_check == 0) next_check = monotonic_ns() + kLivenessNs;
        if (how.watch_fd >= 0 && phase_of(w) == WorldState::still)
            how.watch_fd = watch(w, me, how.watch_fd, next_check);
        else
            nap(w, me, seen, next_check, how.until_ns);
    }
}

// Blocks until `me` holds the turn, watching `watch_fd` (or -1) while the
// world stands still. False when the world broke meanwhile.
bool block(World& w, int me, int watch_fd = -1) {
    Pause how;
    how.spins = watch_fd >= 0 ? 0 : kSpins;
    how.watch_fd = watch_fd;
    wait_in_world(w, me, how, [&] { return is_broken(w) || holds_turn(w, me) ? Then::stop : Then::sleep; });
    return !is_broken(w);
}

// Takes the turn for `me`: at once when nobody holds it, else by asking the
// holder, who gives it at its next charge or wait. False when the world
// broke meanwhile.
bool acquire(World& w, int me) {
    bool asked = false;
    wait_in_world(w, me, Pause{}, [&] {
        std::uint32_t turn = w.turn.load(std::memory_order_seq_cst);
        if (!is_broken(w) && turn == kNobody)
            w.turn.compare_exchange_strong(turn, as_turn(me), std::memory_order_acq_rel);
        if (is_broken(w) || holds_turn(w, me)) return Then::stop;
        if (asked) return Then::sleep;
        w.wants.fetch_or(bit(me), std::memory_order_seq_cst);
        asked = true;
        return Then::look_again;  // at the turn once more before sleeping
    });
    w.wants.fetch_and(~bit(me), std::memory_order_relaxed);
    return !is_broken(w) && holds_turn(w, me);
}

// The time of the end's first queued key, if it is still to come.
std::uint64_t key_to_come(const WorldEnd& e, std::uint64_t clock) {
    const std::uint32_t head = e.key_head.load();
    if (head == e.key_tail.load()) return kWorldNever;
    const std::uint64_t at = e.key_at_ns[head % kWorldKeys].load();
    return at > clock ? at : kWorldNever;
}

// `end` changed something at `now`: the other end, if it waits for a
// change, is made ready then. True when it was.
bool wake_for_change(World& w, int end, std::uint64_t now) {
    w.end[end].changes.add(1);
    WorldEnd& rec = w.end[1 - end];
    if (rec.state.load() != EndState::wait_change) return false;
    ScheduleEnd other = load_end(rec);
    if (!change_wakes(other, now)) return false;
    store_end(rec, other);
    return true;
}

// The running end `holder` may charge up to a new limit: the other end's
// ready time or its own stall moved.
void refresh_limit(World& w, int holder) { w.limit_ns.store(charge_limit(load_state(w), holder)); }

}  // namespace

// ---------------------------------------------------------------- setting up

void world_init(World& w, std::uint64_t seed, double stall_p, std::uint64_t barrier_ns) {
    new (&w) World();
    w.seed.store(seed, std::memory_order_relaxed);
    w.random.store(seed);
    // Stalls come a mean gap of 1/P ms of virtual time apart (uniformly
    // from nothing to twice that, in integers, the same on every machine).
    std::uint64_t gap = 0;
    if (stall_p > 0) gap = static_cast<std::uint64_t>(1e6 / (stall_p < 1 ? stall_p : 1.0));
    w.stall_gap_ns.store(gap, std::memory_order_relaxed);
    w.stall_p.store(stall_p, std::memory_order_relaxed);
    w.barrier_ns.store(barrier_ns);
    w.status.store(static_cast<std::uint32_t>(WorldState::still), std::memory_order_relaxed);
    w.turn.store(kNobody, std::memory_order_relaxed);
    for (WorldEnd& e : w.end) store_end(e, ScheduleEnd{});
    w.magic.store(kWorldMagic, std::memory_order_release);
}

bool world_valid(const World& w) { return w.magic.load(std::memory_order_acquire) == kWorldMagic; }

bool world_join(World& w, int end, std::uint64_t join_ns) {
    if (end < 0 || end >= kWorldEnds || !world_valid(w)) return false;
    // The participant number is the end's: a second program for a taken end
    // would pass for the first one.
    if (w.end[end].state.load() != EndState::absent) return false;
    if (!acquire(w, end)) return false;
    ScheduleState s = load_state(w);
    ScheduleEnd& e = s.end[end];
    if (e.state != EndState::absent) {  // taken: the world goes on without this program
        pass_turn(w, s, end, false);
        return false;
    }
    register_self(w, end);
    const std::uint64_t latest = latest_clock(s);
    // Its clock is where the world has got; it goes on after its delay. (A
    // joiner's delay is not time the world has reached: a second program
    // that joins while the first still waits to start finds the same time.)
    e.clock_ns = latest;
    e.key_wake_ns = kWorldNever;
    // Its first stall is drawn at its first turn: programs that join a world
    // held at a barrier arrive in the host's order, which must change nothing.
    e.stall_at_ns = kWorldNever;
    e.stall_until_ns = kWorldNever;
    make_ready(e, sat_add(latest, join_ns), Woke::time);
    wake(w, kWorldObserver);
    pass_turn(w, s, end, false);
    return block(w, end);
}

void world_leave(World& w, int end) {
    if (end < 0 || end >= kWorldEnds || !world_valid(w)) return;
    if (!holds_turn(w, end) && !acquire(w, end)) {
        // Broken: nothing runs again, and only its own state changes.
        w.end[end].state.store(EndState::absent);
        w.waker[end].pid.store(0, std::memory_order_relaxed);
        wake(w, kWorldObserver);
        return;
    }
    ScheduleState s = load_state(w);
    leave(s, end);
    w.waker[end].pid.store(0, std::memory_order_relaxed);
    wake(w, kWorldObserver);
    pass_turn(w, s, end, false);
}

// ---------------------------------------------------------------- the running end

bool world_charge(World& w, int end, std::uint64_t ns) {
    WorldEnd& e = w.end[end];
    const std::uint64_t target = sat_add(e.clock_ns.load(), ns);
    // A request for the turn is seen at the next charge, whenever it lands.
    if (target <= w.limit_ns.load() && w.wants.load(std::memory_order_relaxed) == 0) {
        e.clock_ns.store(target);
        return true;
    }
    if (is_broken(w)) return false;
    ScheduleState s = load_state(w);
    make_ready(s.end[end], target, Woke::time);
    pass_turn(w, s, end, true);
    return block(w, end);
}

Woke world_wait(World& w, int end, std::uint64_t until_ns, bool wake_on_change, int outside_fd) {
    if (is_broken(w)) return Woke::broken;
    WorldEnd& rec = w.end[end];
    const std::uint64_t clock = rec.clock_ns.load();
    if (until_ns <= clock) return Woke::time;
    ScheduleState s = load_state(w);
    ScheduleEnd& e = s.end[end];
    e.at_ns = until_ns;
    e.key_wake_ns = key_to_come(rec, clock);
    e.state = wake_on_change             ? EndState::wait_change
              : until_ns == kWorldNever ? EndState::wait_none
                                        : EndState::wait_time;
    pass_turn(w, s, end, false);
    if (!block(w, end, outside_fd)) return Woke::broken;
    rec.key_wake_ns.store(kWorldNever);
    return rec.woke.load();
}

Woke world_look_again(World& w, int end) {
    if (is_broken(w)) return Woke::broken;
    WorldEnd& rec = w.end[end];
    const std::uint64_t clock = rec.clock_ns.load();
    if (ready_ns(load_end(w.end[1 - end])) >= clock) return Woke::time;
    ScheduleState s = load_state(w);
    s.end[end].looking = true;
    make_ready(s.end[end], clock, Woke::change);
    pass_turn(w, s, end, false);
    const bool ok = block(w, end);
    rec.looking.store(false);
    return ok ? Woke::change : Woke::broken;
}

void world_changed(World& w, int end) {
    if (wake_for_change(w, end, w.end[end].clock_ns.load())) refresh_limit(w, end);
}

std::uint64_t world_now(const World& w, int end) { return w.end[end].clock_ns.load(); }

std::uint64_t world_outside_now(const World& w) {
    // Read from outside the turn: each field on its own is whole (relaxed),
    // which is all a reader outside the world needs of a time.
    const std::uint64_t barrier = w.barrier_ns.load();
    return barrier != kWorldNever ? barrier : latest_clock(load_state(w));
}

int world_key(World& w, int end, bool take) {
    WorldEnd& e = w.end[end];
    const std::uint32_t head = e.key_head.load();
    if (head == e.key_tail.load()) return -1;
    if (e.key_at_ns[head % kWorldKeys].load() > e.clock_ns.load()) return -1;
    const int code = static_cast<int>(e.key_code[head % kWorldKeys].load());
    if (take) e.key_head.store(head + 1);
    return code;
}

bool world_post_key(World& w, int end, std::uint64_t at_ns, std::uint32_t code) {
    if (end < 0 || end >= kWorldEnds) return false;
    WorldEnd& e = w.end[end];
    const std::uint32_t head = e.key_head.load();
    const std::uint32_t tail = e.key_tail.load();
    if (tail - head >= static_cast<std::uint32_t>(kWorldKeys)) return false;
    if (tail != head && at_ns < e.key_at_ns[(tail - 1) % kWorldKeys].load()) return false;
    e.key_at_ns[tail % kWorldKeys].store(at_ns);
    e.key_code[tail % kWorldKeys].store(code);
    e.key_tail.store(tail + 1);
    const EndState s = e.state.load();
    if (head == tail && (s == EndState::wait_time || s == EndState::wait_change || s == EndState::wait_none)) {
        // The first key of a waiting end: it wakes then, or at once if that is past.
        const std::uint64_t clock = e.clock_ns.load();
        e.key_wake_ns.store(at_ns > clock ? at_ns : clock);
    }
    // The caller holds the turn: the word names it.
    const std::uint32_t turn = w.turn.load(std::memory_order_relaxed);
    if (turn < as_turn(kWorldEnds) && turn != as_turn(end)) refresh_limit(w, static_cast<int>(turn));
    return true;
}

// ---------------------------------------------------------------- the observer

WorldState world_await_rest(World& w, int ends, long max_wall_ms) {
    if (!world_valid(w)) return WorldState::broken;
    register_self(w, kWorldObserver);
    Pause how;
    how.until_ns = monotonic_ns() + static_cast<std::int64_t>(max_wall_ms) * 1'000'000;
    auto resting = [&] {
        const WorldState s = phase_of(w);
        return (s == WorldState::at_rest || s == WorldState::still) && present_ends(w) >= ends;
    };
    WorldState result = WorldState::broken;
    wait_in_world(w, kWorldObserver, how, [&] {
        if (is_broken(w)) return Then::stop;
        std::uint32_t turn = kNobody;
        if (resting() && w.turn.compare_exchange_strong(turn, kWorldObserver, std::memory_order_acq_rel)) {
            if (resting()) {
                result = phase_of(w);
                return Then::stop;
            }
            release_turn(w);  // it changed as the turn was taken
        }
        if (monotonic_ns() < how.until_ns) return Then::sleep;
        result = WorldState::running;
        return Then::stop;
    });
    return result;
}

void world_resume(World& w, std::uint64_t barrier_ns) {
    w.barrier_ns.store(barrier_ns);
    ScheduleState s = load_state(w);
    pass_turn(w, s, kWorldObserver, false);
}

void world_evict(World& w, int end) {
    if (end < 0 || end >= kWorldEnds || !world_valid(w)) return;
    if (w.end[end].state.load() == EndState::absent) return;
    ScheduleState s = load_state(w);
    leave(s, end);
    store_state(w, s);
    w.waker[end].pid.store(0, std::memory_order_relaxed);
}

void world_changed_at_rest(World& w, int end) {
    if (end < 0 || end >= kWorldEnds || !world_valid(w)) return;
    const std::uint64_t barrier = w.barrier_ns.load();
    (void)wake_for_change(w, end, barrier != kWorldNever ? barrier : latest_clock(load_state(w)));
}

bool world_hold(World& w, int end, std::uint64_t until_ns) {
    if (end < 0 || end >= kWorldEnds || !world_valid(w)) return false;
    WorldEnd& e = w.end[end];
    const std::uint64_t from = w.barrier_ns.load();
    if (e.state.load() == EndState::absent || from == kWorldNever || until_ns <= from) return false;
    e.stall_at_ns.store(from);
    e.stall_until_ns.store(until_ns);
    return true;
}

// ---------------------------------------------------------------- the view

bool world_view(const World& w, WorldView& v) {
    v = WorldView{};
    if (!world_valid(w)) return false;
    const std::uint32_t status = w.status.load(std::memory_order_acquire);
    v.seed = w.seed.load(std::memory_order_relaxed);
    v.state = phase(status);
    v.dead = v.state == WorldState::broken ? static_cast<int>(status >> 8) - 1 : -1;
    const std::uint32_t turn = w.turn.load(std::memory_order_acquire);
    v.turn = turn < static_cast<std::uint32_t>(kWorldParticipants) ? static_cast<int>(turn) : -1;
    v.barrier_ns = w.barrier_ns.load();
    v.stall_p = w.stall_p.load(std::memory_order_relaxed);
    for (int i = 0; i < kWorldEnds; ++i) {
        const WorldEnd& e = w.end[i];
        WorldEndView& ev = v.end[i];
        ev.state = e.state.load();
        ev.clock_ns = e.clock_ns.load();
        ev.wake_ns = ev.state == EndState::running || ev.state == EndState::absent ? kWorldNever
                                                                                   : e.at_ns.load();
        ev.key_wake_ns = ev.state == EndState::wait_time || ev.state == EndState::wait_change || ev.state == EndState::wait_none
                             ? e.key_wake_ns.load()
                             : kWorldNever;
        ev.pid = w.waker[i].pid.load(std::memory_order_relaxed);
        ev.changes = e.changes.load();
        ev.turns = e.turns.load();
        ev.stalls = e.stalls.load();
        ev.stall_ns = e.stall_ns.load();
        ev.last_stall_ns = e.last_stall_ns.load();
        ev.keys_queued =
            static_cast<int>(e.key_tail.load() - e.key_head.load());
        ev.holds_turn = v.turn == i;
    }
    return true;
}

const char* world_state_name(WorldState s) {
    switch (s) {
    case WorldState::running: return "running";
    case WorldState::at_rest: return "at rest";
    case WorldState::still: return "standing still";
    case WorldState::broken: return "broken";
    }
    return "?";
}

const char* end_state_name(EndState s) {
    switch (s) {
    case EndState::absent: return "absent";
    case EndState::ready: return "ready";
    case EndState::running: return "running";
    case EndState::wait_time: return "waiting for a time";
    case EndState::wait_change: return "waiting for a change";
    case EndState::wait_none: return "waiting for a key";
    }
    return "?";
}

}  // namespace sim
