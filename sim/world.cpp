// The simulated world's scheduler: who runs next on the virtual clock, and
// how the turn passes between processes (see world.h for the rules).
//
// Every decision is taken by the holder of the turn, which alone writes the
// ends' records; the turn word's store publishes them to the next holder.
// The only writes from outside are requests for the turn (`wants`), a
// participant's pid, and the broken state, which anyone who finds a dead
// participant sets.
#include "sim/futex.h"
#include "sim/random.h"
#include "sim/world.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

#include "common/monotonic.h"

namespace sim {
namespace {

constexpr std::uint32_t kWorldMagic = 0x574F524C;  // "WORL"
constexpr std::uint32_t kNobody = 0xFFFFFFFFu;
// A turn's quantum: how far the running end may go past the other's ready
// time. Short against a poll of the other's lines (tens of port accesses at
// an ISA bus cycle each), long against the cost of passing the turn.
constexpr std::uint64_t kQuantumBaseNs = 20'000;
constexpr std::uint64_t kQuantumJitterNs = 40'000;
constexpr std::uint64_t kStallMinNs = 1'000'000;
constexpr std::uint64_t kStallMaxNs = 300'000'000;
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
constexpr long kLivenessNs = 100'000'000;
// Real time between two looks at the turn while watching a terminal in a
// world that stands still (a key typed there, or a program joining).
constexpr int kWatchMs = 10;

std::uint32_t bit(int participant) { return 1u << participant; }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kWorldNever - b ? kWorldNever : a + b; }

// splitmix64: a new 64-bit draw from the world's generator (holder only).
std::uint64_t draw(World& w) {
    const std::uint64_t z = w.random.load(std::memory_order_relaxed) + kSplitmix64Step;
    w.random.store(z, std::memory_order_relaxed);
    return splitmix64_mix(z);
}

WorldState phase(std::uint32_t status) { return static_cast<WorldState>(status & 0xFF); }
bool is_broken(const World& w) { return phase(w.status.load(std::memory_order_acquire)) == WorldState::broken; }

EndState state_of(const WorldEnd& e) { return static_cast<EndState>(e.state.load(std::memory_order_relaxed)); }
void set_state(WorldEnd& e, EndState s) { e.state.store(static_cast<std::uint32_t>(s), std::memory_order_relaxed); }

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

// ---------------------------------------------------------------- is it alive

// The process's state letter and start time from /proc/PID/stat, read with
// async-signal-safe calls only. False when it cannot be read.
bool proc_stat(long pid, char& state, std::uint64_t& start) {
    char path[40] = "/proc/";
    char digits[24];
    int n = 0;
    for (long p = pid; p > 0 && n < 20; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
    int len = 6;
    while (n > 0) path[len++] = digits[--n];
    const char tail[] = "/stat";
    for (char c : tail) path[len++] = c;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (got <= 0) return false;
    // "pid (comm) S ppid ...": the name may hold anything, so count fields
    // from its closing parenthesis, the last one in the line.
    int close_paren = -1;
    for (int i = 0; i < got; ++i)
        if (buf[i] == ')') close_paren = i;
    if (close_paren < 0 || close_paren + 2 >= got) return false;
    state = buf[close_paren + 2];
    // Field 3 is the state; the start time is field 22.
    int field = 3;
    std::uint64_t value = 0;
    for (int i = close_paren + 2; i < got; ++i) {
        if (buf[i] == ' ') {
            if (++field > 22) break;
            value = 0;
        } else if (field == 22 && buf[i] >= '0' && buf[i] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(buf[i] - '0');
        }
    }
    if (field < 22) return false;
    start = value;
    return true;
}

std::uint64_t own_start() {
    char state = 0;
    std::uint64_t start = 0;
    return proc_stat(getpid(), state, start) ? start : 0;
}

bool alive(const WorldWaker& k) {
    const long pid = k.pid.load(std::memory_order_relaxed);
    if (pid <= 0) return true;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    char state = 0;
    std::uint64_t start = 0;
    if (!proc_stat(pid, state, start)) return errno != ENOENT;  // no /proc to look at: trust kill
    if (state == 'Z' || state == 'X') return false;             // dead, not yet reaped
    const std::uint64_t known = k.start.load(std::memory_order_relaxed);
    return known == 0 || known == start;                         // else the pid was reused
}

void register_self(World& w, int participant) {
    w.waker[participant].start.store(own_start(), std::memory_order_relaxed);
    w.waker[participant].pid.store(static_cast<std::int32_t>(getpid()), std::memory_order_release);
}

int present_ends(const World& w) {
    int n = 0;
    for (const WorldEnd& e : w.end) n += state_of(e) != EndState::absent;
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
        const bool depends = turn == static_cast<std::uint32_t>(p) ||
                             (p < kWorldEnds ? state_of(w.end[p]) != EndState::absent : resting);
        if (depends && !alive(w.waker[p])) {
            mark_broken(w, p);
            return;
        }
    }
}

// Sleeps on `me`'s word, seen at `seen`, for up to the liveness interval;
// looks at the others' lives when that interval has passed.
void nap(World& w, int me, std::uint32_t seen, std::int64_t& next_check_ns) {
    WorldWaker& k = w.waker[me];
    const std::int64_t now = monotonic_ns();
    if (now >= next_check_ns) {
        check_liveness(w, me);
        next_check_ns = now + kLivenessNs;
    }
    const std::int64_t left = next_check_ns - now;
    timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    futex(&k.wake, FUTEX_WAIT, seen, &timeout);
    k.sleeping.store(0, std::memory_order_relaxed);
}

// Blocks until `me` holds the turn. False when the world broke meanwhile.
bool block(World& w, int me) {
    for (int i = 0; i < kSpins; ++i) {
        if (is_broken(w)) return false;
        if (w.turn.load(std::memory_order_acquire) == static_cast<std::uint32_t>(me)) return true;
        cpu_relax();
    }
    WorldWaker& k = w.waker[me];
    std::int64_t next_check = monotonic_ns() + kLivenessNs;
    for (;;) {
        k.sleeping.store(1, std::memory_order_seq_cst);
        const std::uint32_t seen = k.wake.load(std::memory_order_seq_cst);
        if (is_broken(w)) break;
        if (w.turn.load(std::memory_order_seq_cst) == static_cast<std::uint32_t>(me)) break;
        nap(w, me, seen, next_check);
    }
    k.sleeping.store(0, std::memory_order_relaxed);
    return !is_broken(w);
}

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
    w.turn.store(static_cast<std::uint32_t>(participant), std::memory_order_seq_cst);
    wake(w, participant);
}

// Takes the turn for `me`: at once when nobody holds it, else by asking the
// holder, who gives it at its next charge or wait. False when the world
// broke meanwhile.
bool acquire(World& w, int me) {
    WorldWaker& k = w.waker[me];
    std::int64_t next_check = monotonic_ns() + kLivenessNs;
    bool asked = false;
    for (;;) {
        k.sleeping.store(1, std::memory_order_seq_cst);
        const std::uint32_t seen = k.wake.load(std::memory_order_seq_cst);
        std::uint32_t turn = w.turn.load(std::memory_order_seq_cst);
        if (!is_broken(w) && turn == kNobody)
            w.turn.compare_exchange_strong(turn, static_cast<std::uint32_t>(me), std::memory_order_acq_rel);
        if (is_broken(w) || w.turn.load(std::memory_order_acquire) == static_cast<std::uint32_t>(me)) break;
        if (!asked) {
            w.wants.fetch_or(bit(me), std::memory_order_seq_cst);
            asked = true;
            continue;  // look at the turn once more before sleeping
        }
        nap(w, me, seen, next_check);
    }
    k.sleeping.store(0, std::memory_order_relaxed);
    w.wants.fetch_and(~bit(me), std::memory_order_relaxed);
    return !is_broken(w) && w.turn.load(std::memory_order_acquire) == static_cast<std::uint32_t>(me);
}

// ---------------------------------------------------------------- the schedule

// The time of the end's first queued key, if it is still to come.
std::uint64_t key_to_come(const WorldEnd& e, std::uint64_t clock) {
    const std::uint32_t head = e.key_head.load(std::memory_order_relaxed);
    if (head == e.key_tail.load(std::memory_order_relaxed)) return kWorldNever;
    const std::uint64_t at = e.key_at_ns[head % kWorldKeys].load(std::memory_order_relaxed);
    return at > clock ? at : kWorldNever;
}

// When the end would run next.
std::uint64_t ready_ns(const WorldEnd& e) {
    const std::uint64_t at = e.at_ns.load(std::memory_order_relaxed);
    const std::uint64_t key = e.key_wake_ns.load(std::memory_order_relaxed);
    switch (state_of(e)) {
    case EndState::absent: return kWorldNever;
    case EndState::ready: return at;
    case EndState::running: return e.clock_ns.load(std::memory_order_relaxed);
    case EndState::wait_time:
    case EndState::wait_change: return at < key ? at : key;
    case EndState::wait_none: return key;
    }
    return kWorldNever;
}

// Why a waiting end would wake at its ready time (ready ends keep theirs).
Woke reason(const WorldEnd& e) {
    const EndState s = state_of(e);
    if (s == EndState::ready || s == EndState::running) return static_cast<Woke>(e.woke.load(std::memory_order_relaxed));
    return e.key_wake_ns.load(std::memory_order_relaxed) <= e.at_ns.load(std::memory_order_relaxed) ||
                   s == EndState::wait_none
               ? Woke::key
               : Woke::time;
}

// Draws the end's next stall (holder only): it begins a gap after `from`,
// uniformly from 1 ns to twice the mean gap, and lasts 1 to 300 ms.
void next_stall(World& w, WorldEnd& e, std::uint64_t from) {
    const std::uint64_t gap = w.stall_gap_ns.load(std::memory_order_relaxed);
    if (gap == 0) return;
    const std::uint64_t start = sat_add(from, 1 + draw(w) % (2 * gap));
    e.stall_at_ns.store(start, std::memory_order_relaxed);
    e.stall_until_ns.store(sat_add(start, kStallMinNs + draw(w) % (kStallMaxNs - kStallMinNs + 1)),
                           std::memory_order_relaxed);
}

// The end's stall is over at `from`: the next is drawn, or, without a
// stall rate, there is none until the observer places one.
void after_stall(World& w, WorldEnd& e, std::uint64_t from) {
    if (w.stall_gap_ns.load(std::memory_order_relaxed) != 0) {
        next_stall(w, e, from);
        return;
    }
    e.stall_at_ns.store(kWorldNever, std::memory_order_relaxed);
    e.stall_until_ns.store(kWorldNever, std::memory_order_relaxed);
}

// A waiting end becomes ready at `at`, for `why`.
void make_ready(WorldEnd& e, std::uint64_t at, Woke why) {
    e.woke.store(static_cast<std::uint32_t>(why), std::memory_order_relaxed);
    e.at_ns.store(at, std::memory_order_relaxed);
    set_state(e, EndState::ready);
}

// How far an end may run past `other`'s ready time: the turn's quantum, or
// nothing while `other` waits to look at the cable at that time.
std::uint64_t slack_ns(const World& w, const WorldEnd& other) {
    return other.looking.load(std::memory_order_relaxed) ? 0 : w.quantum_ns.load(std::memory_order_relaxed);
}

// How far `holder` may charge before it must look at the schedule again:
// a quantum past the other end's ready time, short of the barrier, and
// short of its own next stall.
void refresh_limit(World& w, int holder) {
    const std::uint64_t other = ready_ns(w.end[1 - holder]);
    std::uint64_t limit = sat_add(other, slack_ns(w, w.end[1 - holder]));
    const std::uint64_t stall = w.end[holder].stall_at_ns.load(std::memory_order_relaxed);
    if (limit >= stall) limit = stall == 0 ? 0 : stall - 1;
    const std::uint64_t barrier = w.barrier_ns.load(std::memory_order_relaxed);
    if (barrier != kWorldNever && limit >= barrier) limit = barrier == 0 ? 0 : barrier - 1;
    w.limit_ns.store(limit, std::memory_order_relaxed);
}

// The holder `caller` has set its own record (ready at a time, or waiting,
// or absent) and gives the turn to whoever runs next: a participant that
// asked for it, else the end with the earliest ready time. `may_keep`: the
// caller is an end that was running and may keep a turn in progress.
void pass_turn(World& w, int caller, bool may_keep) {
    if (is_broken(w)) return;
    const std::uint32_t wants = w.wants.load(std::memory_order_seq_cst) & ~bit(caller);
    if (wants) {
        int p = 0;
        while (!(wants & bit(p))) ++p;
        w.wants.fetch_and(~bit(p), std::memory_order_relaxed);
        give(w, p);
        return;
    }
    const std::uint64_t gap = w.stall_gap_ns.load(std::memory_order_relaxed);
    const std::uint64_t barrier = w.barrier_ns.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t r[kWorldEnds] = {ready_ns(w.end[0]), ready_ns(w.end[1])};
        const std::uint64_t earliest = r[0] < r[1] ? r[0] : r[1];
        if (earliest >= barrier || earliest == kWorldNever) {
            // Nothing may run: held at the barrier, or nothing can wake.
            const bool still = earliest == kWorldNever;
            set_phase(w, still ? WorldState::still : WorldState::at_rest);
            release_turn(w);
            wake(w, kWorldObserver);
            // An end that watches a terminal watches it from now on.
            if (still)
                for (int e = 0; e < kWorldEnds; ++e)
                    if (e != caller) wake(w, e);
            return;
        }
        int best;
        bool new_turn = true;
        if (may_keep && caller < kWorldEnds && r[caller] < barrier &&
            r[caller] <= sat_add(r[1 - caller], slack_ns(w, w.end[1 - caller]))) {
            best = caller;
            new_turn = false;
        } else if (r[0] != r[1]) {
            best = r[0] < r[1] ? 0 : 1;
        } else {
            best = static_cast<int>(draw(w) & 1);
        }
        WorldEnd& e = w.end[best];
        if (gap != 0 && e.stall_at_ns.load(std::memory_order_relaxed) == kWorldNever) next_stall(w, e, r[best]);
        const std::uint64_t at = e.stall_at_ns.load(std::memory_order_relaxed);
        if (at != kWorldNever && r[best] >= at) {
            const std::uint64_t until = e.stall_until_ns.load(std::memory_order_relaxed);
            if (r[best] < until) {
                // It would go on inside the stall: it goes on when the stall ends.
                const std::uint64_t stall = until - at;
                e.stalls.fetch_add(1, std::memory_order_relaxed);
                e.stall_ns.fetch_add(stall, std::memory_order_relaxed);
                e.last_stall_ns.store(stall, std::memory_order_relaxed);
                make_ready(e, until, reason(e));
                after_stall(w, e, until);
                may_keep = false;
                continue;  // the other end may run meanwhile
            }
            // The stall passed while it waited, unseen.
            after_stall(w, e, r[best]);
        }
        if (state_of(e) != EndState::ready && state_of(e) != EndState::running)
            e.woke.store(static_cast<std::uint32_t>(reason(e)), std::memory_order_relaxed);
        e.clock_ns.store(r[best], std::memory_order_relaxed);
        set_state(e, EndState::running);
        if (new_turn) {
            w.quantum_ns.store(kQuantumBaseNs + draw(w) % kQuantumJitterNs, std::memory_order_relaxed);
            e.turns.fetch_add(1, std::memory_order_relaxed);
        }
        set_phase(w, WorldState::running);
        refresh_limit(w, best);
        give(w, best);
        return;
    }
}

// The furthest any end has run: where a program coming from outside (one
// joining, a key typed on a terminal) finds the world.
std::uint64_t latest_clock(const World& w) {
    std::uint64_t latest = w.latest_ns.load(std::memory_order_relaxed);
    for (const WorldEnd& e : w.end)
        if (state_of(e) != EndState::absent && e.clock_ns.load(std::memory_order_relaxed) > latest)
            latest = e.clock_ns.load(std::memory_order_relaxed);
    return latest;
}

// Blocks as block() does. While the world stands still, it also watches
// `fd` (a terminal): input there wakes `me` at the latest clock in the
// world, as for a key. A descriptor that hangs up is watched no more.
bool block_watching(World& w, int me, int fd) {
    WorldWaker& k = w.waker[me];
    std::int64_t next_check = monotonic_ns() + kLivenessNs;
    while (fd >= 0) {
        k.sleeping.store(1, std::memory_order_seq_cst);
        const std::uint32_t seen = k.wake.load(std::memory_order_seq_cst);
        if (is_broken(w) || w.turn.load(std::memory_order_seq_cst) == static_cast<std::uint32_t>(me)) break;
        if (phase(w.status.load(std::memory_order_acquire)) != WorldState::still) {
            nap(w, me, seen, next_check);
            continue;
        }
        k.sleeping.store(0, std::memory_order_relaxed);
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, kWatchMs) <= 0) {
            if (monotonic_ns() >= next_check) {
                check_liveness(w, me);
                next_check = monotonic_ns() + kLivenessNs;
            }
            continue;
        }
        if (!(watch.revents & POLLIN)) break;  // hung up: no key comes from it again
        std::uint32_t nobody = kNobody;
        if (!w.turn.compare_exchange_strong(nobody, static_cast<std::uint32_t>(me), std::memory_order_acq_rel)) continue;
        if (phase(w.status.load(std::memory_order_acquire)) == WorldState::still) {
            make_ready(w.end[me], latest_clock(w), Woke::key);
            pass_turn(w, me, false);
        } else {
            release_turn(w);  // it started again as the turn was taken
        }
    }
    k.sleeping.store(0, std::memory_order_relaxed);
    return block(w, me);
}

}  // namespace

// ---------------------------------------------------------------- setting up

void world_init(World& w, std::uint64_t seed, double stall_p, std::uint64_t barrier_ns) {
    new (&w) World();
    w.seed.store(seed, std::memory_order_relaxed);
    w.random.store(seed, std::memory_order_relaxed);
    // Stalls come a mean gap of 1/P ms of virtual time apart (uniformly
    // from nothing to twice that, in integers, the same on every machine).
    std::uint64_t gap = 0;
    if (stall_p > 0) gap = static_cast<std::uint64_t>(1e6 / (stall_p < 1 ? stall_p : 1.0));
    w.stall_gap_ns.store(gap, std::memory_order_relaxed);
    w.stall_p.store(stall_p, std::memory_order_relaxed);
    w.barrier_ns.store(barrier_ns, std::memory_order_relaxed);
    w.status.store(static_cast<std::uint32_t>(WorldState::still), std::memory_order_relaxed);
    w.turn.store(kNobody, std::memory_order_relaxed);
    for (WorldEnd& e : w.end) {
        e.at_ns.store(kWorldNever, std::memory_order_relaxed);
        e.key_wake_ns.store(kWorldNever, std::memory_order_relaxed);
        e.stall_at_ns.store(kWorldNever, std::memory_order_relaxed);
        e.stall_until_ns.store(kWorldNever, std::memory_order_relaxed);
    }
    w.magic.store(kWorldMagic, std::memory_order_release);
}

bool world_valid(const World& w) { return w.magic.load(std::memory_order_acquire) == kWorldMagic; }

bool world_join(World& w, int end, std::uint64_t join_ns) {
    if (end < 0 || end >= kWorldEnds || !world_valid(w)) return false;
    // The participant number is the end's: a second program for a taken end
    // would pass for the first one.
    if (state_of(w.end[end]) != EndState::absent) return false;
    if (!acquire(w, end)) return false;
    WorldEnd& e = w.end[end];
    if (state_of(e) != EndState::absent) {  // taken: the world goes on without this program
        pass_turn(w, end, false);
        return false;
    }
    register_self(w, end);
    const std::uint64_t latest = latest_clock(w);
    // Its clock is where the world has got; it goes on after its delay. (A
    // joiner's delay is not time the world has reached: a second program
    // that joins while the first still waits to start finds the same time.)
    e.clock_ns.store(latest, std::memory_order_relaxed);
    e.key_wake_ns.store(kWorldNever, std::memory_order_relaxed);
    const std::uint64_t start = sat_add(latest, join_ns);
    // Its first stall is drawn at its first turn: programs that join a world
    // held at a barrier arrive in the host's order, which must change nothing.
    e.stall_at_ns.store(kWorldNever, std::memory_order_relaxed);
    e.stall_until_ns.store(kWorldNever, std::memory_order_relaxed);
    make_ready(e, start, Woke::time);
    wake(w, kWorldObserver);
    pass_turn(w, end, false);
    return block(w, end);
}

void world_leave(World& w, int end) {
    if (end < 0 || end >= kWorldEnds || !world_valid(w)) return;
    WorldEnd& e = w.end[end];
    const bool holding = w.turn.load(std::memory_order_acquire) == static_cast<std::uint32_t>(end);
    if (holding || acquire(w, end)) {
        const std::uint64_t clock = e.clock_ns.load(std::memory_order_relaxed);
        if (clock > w.latest_ns.load(std::memory_order_relaxed)) w.latest_ns.store(clock, std::memory_order_relaxed);
    }
    set_state(e, EndState::absent);
    w.waker[end].pid.store(0, std::memory_order_relaxed);
    wake(w, kWorldObserver);
    if (!is_broken(w)) pass_turn(w, end, false);
}

// ---------------------------------------------------------------- the running end

bool world_charge(World& w, int end, std::uint64_t ns) {
    WorldEnd& e = w.end[end];
    const std::uint64_t target = sat_add(e.clock_ns.load(std::memory_order_relaxed), ns);
    if (target <= w.limit_ns.load(std::memory_order_relaxed) && w.wants.load(std::memory_order_relaxed) == 0) {
        e.clock_ns.store(target, std::memory_order_relaxed);
        return true;
    }
    if (is_broken(w)) return false;
    make_ready(e, target, Woke::time);
    pass_turn(w, end, true);
    return block(w, end);
}

Woke world_wait(World& w, int end, std::uint64_t until_ns, bool wake_on_change, int outside_fd) {
    if (is_broken(w)) return Woke::broken;
    WorldEnd& e = w.end[end];
    const std::uint64_t clock = e.clock_ns.load(std::memory_order_relaxed);
    if (until_ns <= clock) return Woke::time;
    e.at_ns.store(until_ns, std::memory_order_relaxed);
    e.key_wake_ns.store(key_to_come(e, clock), std::memory_order_relaxed);
    set_state(e, wake_on_change             ? EndState::wait_change
                 : until_ns == kWorldNever ? EndState::wait_none
                                           : EndState::wait_time);
    pass_turn(w, end, false);
    if (!block_watching(w, end, outside_fd)) return Woke::broken;
    e.key_wake_ns.store(kWorldNever, std::memory_order_relaxed);
    return static_cast<Woke>(e.woke.load(std::memory_order_relaxed));
}

Woke world_look_again(World& w, int end) {
    if (is_broken(w)) return Woke::broken;
    WorldEnd& e = w.end[end];
    const std::uint64_t clock = e.clock_ns.load(std::memory_order_relaxed);
    if (ready_ns(w.end[1 - end]) >= clock) return Woke::time;
    e.looking.store(1, std::memory_order_relaxed);
    make_ready(e, clock, Woke::change);
    pass_turn(w, end, false);
    const bool ok = block(w, end);
    e.looking.store(0, std::memory_order_relaxed);
    return ok ? Woke::change : Woke::broken;
}

namespace {

// `end` changed something at `now`: the other end, if it waits for a
// change, is made ready then. True when it was.
bool wake_for_change(World& w, int end, std::uint64_t now) {
    w.end[end].changes.fetch_add(1, std::memory_order_relaxed);
    WorldEnd& other = w.end[1 - end];
    if (state_of(other) != EndState::wait_change) return false;
    // A deadline or key before this change has woken it first.
    if (now > ready_ns(other)) return false;
    const std::uint64_t its_clock = other.clock_ns.load(std::memory_order_relaxed);
    make_ready(other, now > its_clock ? now : its_clock, Woke::change);
    return true;
}

}  // namespace

void world_changed(World& w, int end) {
    if (wake_for_change(w, end, w.end[end].clock_ns.load(std::memory_order_relaxed))) refresh_limit(w, end);
}

std::uint64_t world_now(const World& w, int end) { return w.end[end].clock_ns.load(std::memory_order_relaxed); }

std::uint64_t world_outside_now(const World& w) {
    const std::uint64_t barrier = w.barrier_ns.load(std::memory_order_acquire);
    return barrier != kWorldNever ? barrier : latest_clock(w);
}

int world_key(World& w, int end, bool take) {
    WorldEnd& e = w.end[end];
    const std::uint32_t head = e.key_head.load(std::memory_order_relaxed);
    if (head == e.key_tail.load(std::memory_order_relaxed)) return -1;
    if (e.key_at_ns[head % kWorldKeys].load(std::memory_order_relaxed) > e.clock_ns.load(std::memory_order_relaxed))
        return -1;
    const int code = static_cast<int>(e.key_code[head % kWorldKeys].load(std::memory_order_relaxed));
    if (take) e.key_head.store(head + 1, std::memory_order_relaxed);
    return code;
}

bool world_post_key(World& w, int end, std::uint64_t at_ns, std::uint32_t code) {
    if (end < 0 || end >= kWorldEnds) return false;
    WorldEnd& e = w.end[end];
    const std::uint32_t head = e.key_head.load(std::memory_order_relaxed);
    const std::uint32_t tail = e.key_tail.load(std::memory_order_relaxed);
    if (tail - head >= static_cast<std::uint32_t>(kWorldKeys)) return false;
    if (tail != head && at_ns < e.key_at_ns[(tail - 1) % kWorldKeys].load(std::memory_order_relaxed)) return false;
    e.key_at_ns[tail % kWorldKeys].store(at_ns, std::memory_order_relaxed);
    e.key_code[tail % kWorldKeys].store(code, std::memory_order_relaxed);
    e.key_tail.store(tail + 1, std::memory_order_relaxed);
    const EndState s = state_of(e);
    if (head == tail && (s == EndState::wait_time || s == EndState::wait_change || s == EndState::wait_none)) {
        // The first key of a waiting end: it wakes then, or at once if that is past.
        const std::uint64_t clock = e.clock_ns.load(std::memory_order_relaxed);
        e.key_wake_ns.store(at_ns > clock ? at_ns : clock, std::memory_order_relaxed);
    }
    const std::uint32_t turn = w.turn.load(std::memory_order_relaxed);
    if (turn < static_cast<std::uint32_t>(kWorldEnds) && turn != static_cast<std::uint32_t>(end))
        refresh_limit(w, static_cast<int>(turn));
    return true;
}

// ---------------------------------------------------------------- the observer

WorldState world_await_rest(World& w, int ends, long max_wall_ms) {
    if (!world_valid(w)) return WorldState::broken;
    register_self(w, kWorldObserver);
    WorldWaker& k = w.waker[kWorldObserver];
    const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(max_wall_ms) * 1'000'000;
    std::int64_t next_check = monotonic_ns() + kLivenessNs;
    auto resting = [&] {
        const WorldState s = phase(w.status.load(std::memory_order_acquire));
        return (s == WorldState::at_rest || s == WorldState::still) && present_ends(w) >= ends;
    };
    for (;;) {
        k.sleeping.store(1, std::memory_order_seq_cst);
        const std::uint32_t seen = k.wake.load(std::memory_order_seq_cst);
        if (is_broken(w)) break;
        std::uint32_t turn = kNobody;
        if (resting() && w.turn.compare_exchange_strong(turn, kWorldObserver, std::memory_order_acq_rel)) {
            if (resting()) {
                k.sleeping.store(0, std::memory_order_relaxed);
                return phase(w.status.load(std::memory_order_acquire));
            }
            release_turn(w);  // it changed as the turn was taken
        }
        if (monotonic_ns() >= deadline) {
            k.sleeping.store(0, std::memory_order_relaxed);
            return WorldState::running;
        }
        if (next_check > deadline) next_check = deadline;
        nap(w, kWorldObserver, seen, next_check);
    }
    k.sleeping.store(0, std::memory_order_relaxed);
    return WorldState::broken;
}

void world_resume(World& w, std::uint64_t barrier_ns) {
    w.barrier_ns.store(barrier_ns, std::memory_order_relaxed);
    pass_turn(w, kWorldObserver, false);
}

void world_evict(World& w, int end) {
    if (end < 0 || end >= kWorldEnds || !world_valid(w)) return;
    WorldEnd& e = w.end[end];
    if (state_of(e) == EndState::absent) return;
    const std::uint64_t clock = e.clock_ns.load(std::memory_order_relaxed);
    if (clock > w.latest_ns.load(std::memory_order_relaxed)) w.latest_ns.store(clock, std::memory_order_relaxed);
    set_state(e, EndState::absent);
    w.waker[end].pid.store(0, std::memory_order_relaxed);
}

void world_changed_at_rest(World& w, int end) {
    if (end < 0 || end >= kWorldEnds || !world_valid(w)) return;
    const std::uint64_t barrier = w.barrier_ns.load(std::memory_order_relaxed);
    (void)wake_for_change(w, end, barrier != kWorldNever ? barrier : latest_clock(w));
}

bool world_hold(World& w, int end, std::uint64_t until_ns) {
    if (end < 0 || end >= kWorldEnds || !world_valid(w)) return false;
    WorldEnd& e = w.end[end];
    const std::uint64_t from = w.barrier_ns.load(std::memory_order_relaxed);
    if (state_of(e) == EndState::absent || from == kWorldNever || until_ns <= from) return false;
    e.stall_at_ns.store(from, std::memory_order_relaxed);
    e.stall_until_ns.store(until_ns, std::memory_order_relaxed);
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
    v.barrier_ns = w.barrier_ns.load(std::memory_order_relaxed);
    v.stall_p = w.stall_p.load(std::memory_order_relaxed);
    for (int i = 0; i < kWorldEnds; ++i) {
        const WorldEnd& e = w.end[i];
        WorldEndView& ev = v.end[i];
        ev.state = state_of(e);
        ev.clock_ns = e.clock_ns.load(std::memory_order_relaxed);
        ev.wake_ns = ev.state == EndState::running || ev.state == EndState::absent ? kWorldNever
                                                                                   : e.at_ns.load(std::memory_order_relaxed);
        ev.key_wake_ns = ev.state == EndState::wait_time || ev.state == EndState::wait_change || ev.state == EndState::wait_none
                             ? e.key_wake_ns.load(std::memory_order_relaxed)
                             : kWorldNever;
        ev.pid = w.waker[i].pid.load(std::memory_order_relaxed);
        ev.changes = e.changes.load(std::memory_order_relaxed);
        ev.turns = e.turns.load(std::memory_order_relaxed);
        ev.stalls = e.stalls.load(std::memory_order_relaxed);
        ev.stall_ns = e.stall_ns.load(std::memory_order_relaxed);
        ev.last_stall_ns = e.last_stall_ns.load(std::memory_order_relaxed);
        ev.keys_queued =
            static_cast<int>(e.key_tail.load(std::memory_order_relaxed) - e.key_head.load(std::memory_order_relaxed));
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
