// The virtual world's schedule (see schedule.h, and world.h for its rules).
#include "sim/schedule.h"

#include "sim/random.h"

namespace sim {
namespace {

// A turn's quantum: how far the running end may go past the other's ready
// time. Short against a poll of the other's lines (tens of port accesses at
// an ISA bus cycle each), long against the cost of passing the turn.
constexpr std::uint64_t kQuantumBaseNs = 20'000;
constexpr std::uint64_t kQuantumJitterNs = 40'000;
constexpr std::uint64_t kStallMinNs = 1'000'000;
constexpr std::uint64_t kStallMaxNs = 300'000'000;

// Why a waiting end would wake at its ready time (ready ends keep theirs).
Woke reason(const ScheduleEnd& e) {
    if (e.state == EndState::ready || e.state == EndState::running) return e.woke;
    return e.key_wake_ns <= e.at_ns || e.state == EndState::wait_none ? Woke::key : Woke::time;
}

// Draws the end's next stall: it begins a gap after `from`, uniformly from
// 1 ns to twice the mean gap, and lasts 1 to 300 ms.
void next_stall(ScheduleState& s, ScheduleEnd& e, std::uint64_t from) {
    if (s.stall_gap_ns == 0) return;
    e.stall_at_ns = sat_add(from, 1 + s.gen.draw() % (2 * s.stall_gap_ns));
    e.stall_until_ns = sat_add(e.stall_at_ns, kStallMinNs + s.gen.draw() % (kStallMaxNs - kStallMinNs + 1));
}

// The end's stall is over at `from`: the next is drawn, or, without a
// stall rate, there is none until the observer places one.
void after_stall(ScheduleState& s, ScheduleEnd& e, std::uint64_t from) {
    if (s.stall_gap_ns != 0) {
        next_stall(s, e, from);
        return;
    }
    e.stall_at_ns = kWorldNever;
    e.stall_until_ns = kWorldNever;
}

// How far an end may run past `other`'s ready time: the turn's quantum, or
// nothing while `other` waits to look at the cable at that time.
std::uint64_t slack_ns(const ScheduleState& s, const ScheduleEnd& other) { return other.looking ? 0 : s.quantum_ns; }

// The end that runs next, of those ready before the barrier at `r`: the
// caller while its turn lasts, else the earliest, a tie drawn.
int pick(ScheduleState& s, const std::uint64_t (&r)[kWorldEnds], int caller, bool may_keep, bool& new_turn) {
    new_turn = true;
    if (may_keep && caller < kWorldEnds && r[caller] < s.barrier_ns &&
        r[caller] <= sat_add(r[1 - caller], slack_ns(s, s.end[1 - caller]))) {
        new_turn = false;
        return caller;
    }
    if (r[0] != r[1]) return r[0] < r[1] ? 0 : 1;
    return static_cast<int>(s.gen.draw() & 1);
}

// The end that would go on at `at`: true when that is inside its stall,
// which it then sits out (it is made ready at the stall's end). A stall
// that passed while it waited is passed, unseen.
bool enter_stall(ScheduleState& s, ScheduleEnd& e, std::uint64_t at) {
    if (s.stall_gap_ns != 0 && e.stall_at_ns == kWorldNever) next_stall(s, e, at);
    if (e.stall_at_ns == kWorldNever || at < e.stall_at_ns) return false;
    if (at >= e.stall_until_ns) {
        after_stall(s, e, at);
        return false;
    }
    const std::uint64_t until = e.stall_until_ns;
    const std::uint64_t stall = until - e.stall_at_ns;
    e.stalls += 1;
    e.stall_ns += stall;
    e.last_stall_ns = stall;
    make_ready(e, until, reason(e));
    after_stall(s, e, until);
    return true;
}

}  // namespace

std::uint64_t Generator::draw() {
    state += kSplitmix64Step;
    return splitmix64_mix(state);
}

std::uint64_t ready_ns(const ScheduleEnd& e) {
    switch (e.state) {
    case EndState::absent: return kWorldNever;
    case EndState::ready: return e.at_ns;
    case EndState::running: return e.clock_ns;
    case EndState::wait_time:
    case EndState::wait_change: return e.at_ns < e.key_wake_ns ? e.at_ns : e.key_wake_ns;
    case EndState::wait_none: return e.key_wake_ns;
    }
    return kWorldNever;
}

std::uint64_t charge_limit(const ScheduleState& s, int holder) {
    const ScheduleEnd& other = s.end[1 - holder];
    std::uint64_t limit = sat_add(ready_ns(other), slack_ns(s, other));
    const std::uint64_t stall = s.end[holder].stall_at_ns;
    if (limit >= stall) limit = stall == 0 ? 0 : stall - 1;
    if (s.barrier_ns != kWorldNever && limit >= s.barrier_ns) limit = s.barrier_ns == 0 ? 0 : s.barrier_ns - 1;
    return limit;
}

void make_ready(ScheduleEnd& e, std::uint64_t at_ns, Woke why) {
    e.woke = why;
    e.at_ns = at_ns;
    e.state = EndState::ready;
}

bool change_wakes(ScheduleEnd& e, std::uint64_t now_ns) {
    if (e.state != EndState::wait_change) return false;
    // A deadline or key before this change has woken it first.
    if (now_ns > ready_ns(e)) return false;
    make_ready(e, now_ns > e.clock_ns ? now_ns : e.clock_ns, Woke::change);
    return true;
}

std::uint64_t latest_clock(const ScheduleState& s) {
    std::uint64_t latest = s.latest_ns;
    for (const ScheduleEnd& e : s.end)
        if (e.state != EndState::absent && e.clock_ns > latest) latest = e.clock_ns;
    return latest;
}

void leave(ScheduleState& s, int end) {
    ScheduleEnd& e = s.end[end];
    if (e.clock_ns > s.latest_ns) s.latest_ns = e.clock_ns;
    e.state = EndState::absent;
}

Decision schedule(ScheduleState& s, const Handover& h) {
    if (h.broken) return {};
    const std::uint32_t wants = h.wants & ~(1u << h.caller);
    if (wants) {
        int p = 0;
        while (!(wants & (1u << p))) ++p;
        return {Decision::Next::asked, p, 0};
    }
    bool may_keep = h.may_keep;
    for (;;) {
        const std::uint64_t r[kWorldEnds] = {ready_ns(s.end[0]), ready_ns(s.end[1])};
        const std::uint64_t earliest = r[0] < r[1] ? r[0] : r[1];
        if (earliest == kWorldNever) return {Decision::Next::still, -1, 0};
        if (earliest >= s.barrier_ns) return {Decision::Next::rest, -1, 0};
        bool new_turn = true;
        const int best = pick(s, r, h.caller, may_keep, new_turn);
        ScheduleEnd& e = s.end[best];
        if (enter_stall(s, e, r[best])) {
            may_keep = false;
            continue;  // the other end may run meanwhile
        }
        if (e.state != EndState::ready && e.state != EndState::running) e.woke = reason(e);
        e.clock_ns = r[best];
        e.state = EndState::running;
        if (new_turn) {
            s.quantum_ns = kQuantumBaseNs + s.gen.draw() % kQuantumJitterNs;
            e.turns += 1;
        }
        return {Decision::Next::run, best, charge_limit(s, best)};
    }
}

}  // namespace sim
