// The virtual world's schedule, in this process alone: tables of world
// states and the decision each must give, and whole runs of two scripted
// ends driven through it as world.cpp drives it. These catch a schedule
// that picks the wrong end, lets time go back or skips a wake, keeps a turn
// past its quantum, lets a clock through the barrier, stalls an end where
// the seed did not put a stall, or counts stalls by hand-overs instead of
// by virtual time. How the decisions are carried out between processes is
// world_test's.
#include "sim/schedule.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace sim;

namespace {

constexpr std::uint64_t kUs = 1'000;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kS = 1'000'000'000;
constexpr std::uint64_t kQuantumMinNs = 20 * kUs, kQuantumMaxNs = 60 * kUs;
using Next = Decision::Next;

ScheduleEnd ready(std::uint64_t at, std::uint64_t clock = 0) {
    ScheduleEnd e;
    e.state = EndState::ready;
    e.clock_ns = clock;
    e.at_ns = at;
    return e;
}

ScheduleEnd running(std::uint64_t clock) {
    ScheduleEnd e;
    e.state = EndState::running;
    e.clock_ns = clock;
    return e;
}

ScheduleEnd waiting(EndState how, std::uint64_t clock, std::uint64_t until, std::uint64_t key = kWorldNever) {
    ScheduleEnd e;
    e.state = how;
    e.clock_ns = clock;
    e.at_ns = until;
    e.key_wake_ns = key;
    return e;
}

ScheduleEnd absent(std::uint64_t clock = 0) {
    ScheduleEnd e;
    e.clock_ns = clock;
    return e;
}

ScheduleEnd stalled(ScheduleEnd e, std::uint64_t from, std::uint64_t until) {
    e.stall_at_ns = from;
    e.stall_until_ns = until;
    return e;
}

ScheduleEnd looking(ScheduleEnd e) {
    e.looking = true;
    return e;
}

// ---------------------------------------------------------------- one decision

struct DecisionRow {
    const char* name;
    ScheduleEnd end0, end1;
    std::uint64_t barrier_ns;
    Handover h;
    std::uint64_t quantum_ns;  // of the turn in progress
    Next next;
    int to;
    std::uint64_t clock_ns;  // run: the runner's clock after
    Woke woke;               // run: why it goes on
    bool new_turn;           // run: a quantum drawn
};

const Handover kByEnd0 = {0, false, 0, false};
const Handover kKeptBy0 = {0, true, 0, false};
const Handover kByObserver = {kWorldObserver, false, 0, false};

const DecisionRow kDecisions[] = {
    {"the earliest ready end runs", ready(5 * kMs), ready(3 * kMs), kWorldNever, kByEnd0, 0, Next::run, 1, 3 * kMs,
     Woke::time, true},
    {"time jumps to the earliest wake", waiting(EndState::wait_time, 1 * kMs, 5 * kMs),
     waiting(EndState::wait_change, 2 * kMs, 3 * kMs), kWorldNever, kByEnd0, 0, Next::run, 1, 3 * kMs, Woke::time,
     true},
    {"a key before the deadline wakes it", waiting(EndState::wait_change, 0, 10 * kMs, 4 * kMs),
     waiting(EndState::wait_time, 0, 9 * kMs), kWorldNever, kByEnd0, 0, Next::run, 0, 4 * kMs, Woke::key, true},
    {"a key at the deadline is the key's", waiting(EndState::wait_time, 0, 4 * kMs, 4 * kMs), absent(), kWorldNever,
     kByEnd0, 0, Next::run, 0, 4 * kMs, Woke::key, true},
    {"nothing but a key wakes it", waiting(EndState::wait_none, 0, kWorldNever, 7 * kMs), absent(), kWorldNever,
     kByEnd0, 0, Next::run, 0, 7 * kMs, Woke::key, true},
    {"the runner keeps its turn within the quantum", ready(40 * kUs, 35 * kUs), ready(20 * kUs), kWorldNever,
     kKeptBy0, 20 * kUs, Next::run, 0, 40 * kUs, Woke::time, false},
    {"past the quantum the other runs", ready(41 * kUs, 35 * kUs), ready(20 * kUs), kWorldNever, kKeptBy0, 20 * kUs,
     Next::run, 1, 20 * kUs, Woke::time, true},
    {"no quantum past an end that waits to look again", ready(21 * kUs, 20 * kUs), looking(ready(20 * kUs)),
     kWorldNever, kKeptBy0, 20 * kUs, Next::run, 1, 20 * kUs, Woke::time, true},
    {"up to the looker's time exactly", ready(20 * kUs, 19 * kUs), looking(ready(20 * kUs)), kWorldNever, kKeptBy0,
     20 * kUs, Next::run, 0, 20 * kUs, Woke::time, false},
    {"a waiter does not keep the turn", waiting(EndState::wait_time, 0, 30 * kUs), ready(20 * kUs), kWorldNever,
     kByEnd0, 20 * kUs, Next::run, 1, 20 * kUs, Woke::time, true},
    {"the observer keeps no turn", ready(30 * kUs), ready(20 * kUs), kWorldNever, {kWorldObserver, true, 0, false},
     20 * kUs, Next::run, 1, 20 * kUs, Woke::time, true},
    {"an end that left is not waited for", ready(7 * kMs), absent(9 * kS), kWorldNever, kByEnd0, 0, Next::run, 0,
     7 * kMs, Woke::time, true},
    {"ready before the barrier runs", ready(9 * kMs), ready(12 * kMs), 10 * kMs, kByObserver, 0, Next::run, 0,
     9 * kMs, Woke::time, true},
    {"held at the barrier: at rest", ready(10 * kMs), waiting(EndState::wait_time, 0, 11 * kMs), 10 * kMs,
     kByEnd0, 0, Next::rest, -1, 0, Woke::time, false},
    {"the runner keeps no turn at the barrier", ready(10 * kMs, 9 * kMs), waiting(EndState::wait_none, 0, kWorldNever),
     10 * kMs, kKeptBy0, 20 * kUs, Next::rest, -1, 0, Woke::time, false},
    {"two waiting for each other stand still", waiting(EndState::wait_change, 0, kWorldNever),
     waiting(EndState::wait_none, 0, kWorldNever), kWorldNever, kByEnd0, 0, Next::still, -1, 0, Woke::time, false},
    {"still, even held at a barrier", waiting(EndState::wait_none, 0, kWorldNever), absent(), 10 * kMs, kByEnd0, 0,
     Next::still, -1, 0, Woke::time, false},
    {"nobody there: still", absent(), absent(), kWorldNever, kByObserver, 0, Next::still, -1, 0, Woke::time, false},
    {"a request for the turn comes first", ready(1 * kMs), ready(2 * kMs), kWorldNever, {0, true, 1u << 2, false}, 0,
     Next::asked, kWorldObserver, 0, Woke::time, false},
    {"the lowest request first", ready(1 * kMs), ready(2 * kMs), kWorldNever, {kWorldObserver, false, 0b111, false},
     0, Next::asked, 0, 0, Woke::time, false},
    {"one's own request is no request", ready(1 * kMs), ready(2 * kMs), kWorldNever, {1, false, 1u << 1, false}, 0,
     Next::run, 0, 1 * kMs, Woke::time, true},
    {"a dead participant: nobody runs again", ready(1 * kMs), ready(2 * kMs), kWorldNever, {0, true, 1u << 2, true},
     0, Next::nobody, -1, 0, Woke::time, false},
};

class ScheduleDecides : public ::testing::TestWithParam<DecisionRow> {};

TEST_P(ScheduleDecides, AsItsRulesSay) {
    const DecisionRow& row = GetParam();
    ScheduleState s;
    s.end[0] = row.end0;
    s.end[1] = row.end1;
    s.barrier_ns = row.barrier_ns;
    s.quantum_ns = row.quantum_ns;
    s.gen.state = 42;
    const ScheduleState before = s;
    const Decision d = schedule(s, row.h);
    ASSERT_EQ(d.next, row.next);
    EXPECT_EQ(d.to, row.to);
    if (row.next != Next::run) {
        // Nothing changes: no clock moves, nothing is drawn.
        EXPECT_EQ(s.gen.state, before.gen.state);
        for (int e = 0; e < kWorldEnds; ++e) {
            EXPECT_EQ(s.end[e].state, before.end[e].state) << e;
            EXPECT_EQ(s.end[e].clock_ns, before.end[e].clock_ns) << e;
        }
        return;
    }
    const ScheduleEnd& runner = s.end[row.to];
    const ScheduleEnd& other = s.end[1 - row.to];
    EXPECT_EQ(runner.state, EndState::running);
    EXPECT_EQ(runner.clock_ns, row.clock_ns);
    EXPECT_EQ(runner.woke, row.woke);
    EXPECT_EQ(runner.turns, before.end[row.to].turns + (row.new_turn ? 1 : 0));
    EXPECT_EQ(other.state, before.end[1 - row.to].state) << "the other's record is the same";
    EXPECT_EQ(other.clock_ns, before.end[1 - row.to].clock_ns);
    if (row.new_turn) {
        EXPECT_GE(s.quantum_ns, kQuantumMinNs);
        EXPECT_LT(s.quantum_ns, kQuantumMaxNs);
    } else {
        EXPECT_EQ(s.quantum_ns, before.quantum_ns) << "a turn kept keeps its quantum";
    }
    EXPECT_EQ(d.limit_ns, charge_limit(s, row.to));
}

INSTANTIATE_TEST_SUITE_P(Table, ScheduleDecides, ::testing::ValuesIn(kDecisions), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
});

TEST(ScheduleTie, IsDrawnFromTheGeneratorAndTheSameGeneratorDrawsTheSame) {
    int wins[kWorldEnds] = {};
    for (std::uint64_t seed = 1; seed <= 64; ++seed) {
        ScheduleState s;
        s.end[0] = ready(5 * kMs);
        s.end[1] = ready(5 * kMs);
        s.gen.state = seed;
        ScheduleState again = s;
        const Decision d = schedule(s, kByObserver);
        ASSERT_EQ(d.next, Next::run);
        ++wins[d.to];
        EXPECT_EQ(schedule(again, kByObserver).to, d.to) << "seed " << seed;
        EXPECT_EQ(again.quantum_ns, s.quantum_ns) << "seed " << seed;
        EXPECT_EQ(s.end[d.to].clock_ns, 5 * kMs);
    }
    EXPECT_GT(wins[0], 16);
    EXPECT_GT(wins[1], 16);
}

// ---------------------------------------------------------------- how far the runner may go

TEST(ScheduleLimit, AQuantumPastTheOtherShortOfItsStallAndOfTheBarrier) {
    struct Row {
        const char* what;
        ScheduleEnd other;
        std::uint64_t own_stall_at, barrier, quantum, limit;
    };
    const Row rows[] = {
        {"a quantum past the other's ready time", ready(100 * kUs), kWorldNever, kWorldNever, 30 * kUs, 130 * kUs},
        {"the other waiting: its wake", waiting(EndState::wait_time, 0, 5 * kMs), kWorldNever, kWorldNever, 30 * kUs,
         5 * kMs + 30 * kUs},
        {"none past a looker", looking(ready(100 * kUs)), kWorldNever, kWorldNever, 30 * kUs, 100 * kUs},
        {"short of its own stall", ready(100 * kUs), 110 * kUs, kWorldNever, 30 * kUs, 110 * kUs - 1},
        {"a stall at 0", ready(100 * kUs), 0, kWorldNever, 30 * kUs, 0},
        {"short of the barrier", ready(100 * kUs), kWorldNever, 120 * kUs, 30 * kUs, 120 * kUs - 1},
        {"a barrier at 0", ready(0), kWorldNever, 0, 30 * kUs, 0},
        {"alone: up to the end of time", absent(), kWorldNever, kWorldNever, 30 * kUs, kWorldNever - 1},
        {"alone, with a barrier", absent(), kWorldNever, 1 * kS, 30 * kUs, 1 * kS - 1},
        {"no overflow near the end of time", ready(kWorldNever - 10), kWorldNever, kWorldNever, 30 * kUs,
         kWorldNever - 1},
    };
    for (const Row& r : rows) {
        ScheduleState s;
        s.end[0] = running(0);
        s.end[0].stall_at_ns = r.own_stall_at;
        s.end[1] = r.other;
        s.barrier_ns = r.barrier;
        s.quantum_ns = r.quantum;
        EXPECT_EQ(charge_limit(s, 0), r.limit) << r.what;
    }
}

// ---------------------------------------------------------------- a change

TEST(ScheduleChange, WakesAWaiterAtTheChangersTimeUnlessSomethingCameFirst) {
    struct Row {
        const char* what;
        ScheduleEnd waiter;
        std::uint64_t now;
        bool wakes;
        std::uint64_t at;
    };
    const Row rows[] = {
        {"at the changer's time", waiting(EndState::wait_change, 2 * kMs, 10 * kMs), 5 * kMs, true, 5 * kMs},
        {"at its own clock, if that is later", waiting(EndState::wait_change, 2 * kMs, 10 * kMs), 1 * kMs, true,
         2 * kMs},
        {"at its deadline exactly, still a change", waiting(EndState::wait_change, 0, 10 * kMs), 10 * kMs, true,
         10 * kMs},
        {"its deadline came first", waiting(EndState::wait_change, 0, 10 * kMs), 10 * kMs + 1, false, 0},
        {"its key came first", waiting(EndState::wait_change, 0, 10 * kMs, 3 * kMs), 4 * kMs, false, 0},
        {"no deadline at all", waiting(EndState::wait_change, 0, kWorldNever), 86'400 * kS, true, 86'400 * kS},
        {"it waits for a time only", waiting(EndState::wait_time, 0, 10 * kMs), 5 * kMs, false, 0},
        {"it waits for a key only", waiting(EndState::wait_none, 0, kWorldNever), 5 * kMs, false, 0},
        {"it is ready already", ready(3 * kMs), 1 * kMs, false, 0},
    };
    for (const Row& r : rows) {
        ScheduleEnd e = r.waiter;
        EXPECT_EQ(change_wakes(e, r.now), r.wakes) << r.what;
        if (!r.wakes) continue;
        EXPECT_EQ(e.state, EndState::ready) << r.what;
        EXPECT_EQ(e.at_ns, r.at) << r.what;
        EXPECT_EQ(e.woke, Woke::change) << r.what;
    }
}

// ---------------------------------------------------------------- stalls

TEST(ScheduleStall, AnEndThatWouldGoOnInsideItsStallGoesOnAtItsEnd) {
    struct Row {
        const char* what;
        ScheduleEnd end0;
        std::uint64_t gap;
        int runs;                // who runs
        std::uint64_t at;        // at what time
        std::uint64_t stalls;    // end 0's stalls after
        std::uint64_t stall_ns;  // and their time
        std::uint64_t end0_at;   // end 0 goes on then
        Woke end0_woke;
    };
    const Row rows[] = {
        {"the other runs meanwhile", stalled(ready(10 * kMs), 5 * kMs, 50 * kMs), 0, 1, 20 * kMs, 1, 45 * kMs,
         50 * kMs, Woke::time},
        {"a waiter keeps why it woke", stalled(waiting(EndState::wait_time, 0, 10 * kMs, 8 * kMs), 5 * kMs, 50 * kMs),
         0, 1, 20 * kMs, 1, 45 * kMs, 50 * kMs, Woke::key},
        {"a stall from its ready time on", stalled(ready(10 * kMs), 10 * kMs, 15 * kMs), 0, 0, 15 * kMs, 1, 5 * kMs,
         15 * kMs, Woke::time},
        {"one that passed while it waited is not seen", stalled(ready(15 * kMs), 5 * kMs, 12 * kMs), 0, 0, 15 * kMs,
         0, 0, 15 * kMs, Woke::time},
        {"one ending at its ready time is over", stalled(ready(10 * kMs), 5 * kMs, 10 * kMs), 0, 0, 10 * kMs, 0, 0,
         10 * kMs, Woke::time},
        {"one still to come holds nothing now", stalled(ready(10 * kMs), 11 * kMs, 50 * kMs), 0, 0, 10 * kMs, 0, 0,
         10 * kMs, Woke::time},
    };
    for (const Row& r : rows) {
        ScheduleState s;
        s.end[0] = r.end0;
        s.end[1] = ready(20 * kMs);
        s.stall_gap_ns = r.gap;
        const Decision d = schedule(s, kByObserver);
        ASSERT_EQ(d.next, Next::run) << r.what;
        EXPECT_EQ(d.to, r.runs) << r.what;
        EXPECT_EQ(s.end[d.to].clock_ns, r.at) << r.what;
        EXPECT_EQ(s.end[0].stalls, r.stalls) << r.what;
        EXPECT_EQ(s.end[0].stall_ns, r.stall_ns) << r.what;
        if (r.stalls) {
            EXPECT_EQ(s.end[0].last_stall_ns, r.stall_ns) << r.what;
        }
        EXPECT_EQ(ready_ns(s.end[0]), r.end0_at) << r.what;
        EXPECT_EQ(s.end[0].woke, r.end0_woke) << r.what;
        if (r.stalls || r.end0.stall_until_ns <= r.end0.at_ns) {
            EXPECT_EQ(s.end[0].stall_at_ns, kWorldNever) << r.what << ": without a stall rate, none follows";
        }
    }
}

TEST(ScheduleStall, TheFirstIsDrawnAtAnEndsFirstTurnAGapAfterIt) {
    // A mean gap of 1 ms: the stall begins 1 ns to 2 ms after the end's
    // ready time and lasts 1 to 300 ms; a stall already placed stands.
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        ScheduleState s;
        s.end[0] = ready(7 * kMs);
        s.stall_gap_ns = 1 * kMs;
        s.gen.state = seed;
        ASSERT_EQ(schedule(s, kByObserver).next, Next::run);
        const ScheduleEnd& e = s.end[0];
        ASSERT_GT(e.stall_at_ns, 7 * kMs) << seed;
        EXPECT_LE(e.stall_at_ns, 9 * kMs) << seed;
        EXPECT_GE(e.stall_until_ns - e.stall_at_ns, 1 * kMs) << seed;
        EXPECT_LE(e.stall_until_ns - e.stall_at_ns, 300 * kMs) << seed;
        EXPECT_EQ(e.stalls, 0u);
    }
    ScheduleState placed;
    placed.end[0] = stalled(ready(7 * kMs), 100 * kMs, 200 * kMs);
    placed.stall_gap_ns = 1 * kMs;
    ASSERT_EQ(schedule(placed, kByObserver).next, Next::run);
    EXPECT_EQ(placed.end[0].stall_at_ns, 100 * kMs);
    EXPECT_EQ(placed.end[0].stall_until_ns, 200 * kMs);
}

// ---------------------------------------------------------------- whole runs

// Two scripted ends on the schedule alone, called as world.cpp calls it:
// a charge within the limit moves the clock, one past it gives the turn
// back ready at its end; a wait and a leave give it up; a change may wake
// the other. Each end's script is a step function, run whenever that end
// holds the turn; a call that gave the turn away has returned by the time
// its end runs again (its clock, and a wait's `woke`, are then the call's
// result).
class TwoEnds {
public:
    using Script = std::function<void(TwoEnds&, int end)>;

    TwoEnds(std::uint64_t seed, std::uint64_t stall_gap_ns) {
        s_.gen.state = seed;
        s_.stall_gap_ns = stall_gap_ns;
    }
    // Both join at 0, and the world goes on once both have (the observer's
    // barrier at 0 moved to never). Runs until the world stands still;
    // false if it came to rest or broke instead, or ran `max_steps` steps.
    bool run(const Script& end0, const Script& end1, long max_steps = 100'000'000) {
        for (ScheduleEnd& e : s_.end) e = ready(0);
        d_ = schedule(s_, kByObserver);
        for (long i = 0; d_.next == Next::run; ++i) {
            if (i == max_steps) return false;
            const int e = d_.to;
            (e == 0 ? end0 : end1)(*this, e);
        }
        return d_.next == Next::still;
    }

    std::uint64_t now(int end) const { return s_.end[end].clock_ns; }
    Woke woke(int end) const { return s_.end[end].woke; }
    const ScheduleEnd& record(int end) const { return s_.end[end]; }

    void charge(int end, std::uint64_t ns) {
        const std::uint64_t target = s_.end[end].clock_ns + ns;
        if (target <= d_.limit_ns) {
            s_.end[end].clock_ns = target;
            return;
        }
        make_ready(s_.end[end], target, Woke::time);
        pass(end, true);
    }
    void changed(int end) {
        if (change_wakes(s_.end[1 - end], s_.end[end].clock_ns)) d_.limit_ns = charge_limit(s_, end);
    }
    // A wait for a time (or, with `on_change`, the other's change); a
    // deadline not after its clock returns at once.
    void wait(int end, std::uint64_t until_ns, bool on_change) {
        ScheduleEnd& e = s_.end[end];
        if (until_ns <= e.clock_ns) return;
        e.at_ns = until_ns;
        e.key_wake_ns = kWorldNever;
        e.state = on_change ? EndState::wait_change : until_ns == kWorldNever ? EndState::wait_none : EndState::wait_time;
        pass(end, false);
    }
    void leave_world(int end) {
        leave(s_, end);
        pass(end, false);
    }

private:
    void pass(int end, bool may_keep) { d_ = schedule(s_, {end, may_keep, 0, false}); }
    ScheduleState s_;
    Decision d_;
};

TEST(ScheduleRun, WhenBothWaitTimeJumpsToEachWakeInTurn) {
    // End 0 waits to 5 ms then 12 ms, end 1 to 3 ms then 8 ms: the world's
    // one order is 3 (end 1), 5 (end 0), 8 (end 1), 12 (end 0).
    TwoEnds world(3, 0);
    std::vector<std::pair<int, std::uint64_t>> order;
    const std::uint64_t waits[kWorldEnds][2] = {{5 * kMs, 12 * kMs}, {3 * kMs, 8 * kMs}};
    int done[kWorldEnds] = {};
    auto script = [&](TwoEnds& w, int end) {
        if (done[end] > 0) {
            order.emplace_back(end, w.now(end));
            EXPECT_EQ(w.woke(end), Woke::time);
        }
        if (done[end] == 2) return w.leave_world(end);
        w.wait(end, waits[end][done[end]++], false);
    };
    ASSERT_TRUE(world.run(script, script));
    const std::vector<std::pair<int, std::uint64_t>> expect = {
        {1, 3 * kMs}, {0, 5 * kMs}, {1, 8 * kMs}, {0, 12 * kMs}};
    EXPECT_EQ(order, expect);
}

TEST(ScheduleRun, AChangeWakesAWaiterAtTheChangersTimeUnlessItsDeadlineCameFirst) {
    TwoEnds world(4, 0);
    int step[kWorldEnds] = {};
    std::uint64_t woke_at[2] = {};
    Woke why[2] = {};
    auto waiter = [&](TwoEnds& w, int end) {
        switch (step[end]++) {
        case 0: return w.wait(end, 1 * kMs, true);  // its deadline is before the change
        case 1:
            woke_at[0] = w.now(end), why[0] = w.woke(end);
            return w.wait(end, kWorldNever, true);  // the change
        default: woke_at[1] = w.now(end), why[1] = w.woke(end); return w.leave_world(end);
        }
    };
    auto changer = [&](TwoEnds& w, int end) {
        // In small steps, so that the turn passes back and forth on the way.
        const int i = step[end]++;
        if (i < 2000) return w.charge(end, 1000);
        if (i == 2000) return w.charge(end, 7);
        if (i == 2001) return w.changed(end);
        if (i < 2102) return w.charge(end, 1000);
        w.leave_world(end);
    };
    ASSERT_TRUE(world.run(waiter, changer));
    EXPECT_EQ(why[0], Woke::time);
    EXPECT_EQ(woke_at[0], 1 * kMs);
    EXPECT_EQ(why[1], Woke::change);
    EXPECT_EQ(woke_at[1], 2 * kMs + 7);
}

TEST(ScheduleRun, TwoWaitingForEachOtherStandStillUntilAKeyWakesOne) {
    // What the observer does to a world standing still: a key for end 1 at
    // 2 ms, then the turn given back. The one it wakes wakes the other.
    ScheduleState s;
    s.end[0] = waiting(EndState::wait_change, 0, kWorldNever);
    s.end[1] = waiting(EndState::wait_change, 0, kWorldNever);
    ASSERT_EQ(schedule(s, kByEnd0).next, Next::still);
    s.end[1].key_wake_ns = 2 * kMs;
    Decision d = schedule(s, kByObserver);
    ASSERT_EQ(d.next, Next::run);
    EXPECT_EQ(d.to, 1);
    EXPECT_EQ(s.end[1].woke, Woke::key);
    EXPECT_EQ(s.end[1].clock_ns, 2 * kMs);
    ASSERT_TRUE(change_wakes(s.end[0], s.end[1].clock_ns));
    leave(s, 1);
    d = schedule(s, {1, false, 0, false});
    ASSERT_EQ(d.next, Next::run);
    EXPECT_EQ(d.to, 0);
    EXPECT_EQ(s.end[0].woke, Woke::change);
    EXPECT_EQ(s.end[0].clock_ns, 2 * kMs);
    EXPECT_EQ(latest_clock(s), 2 * kMs) << "the end that left keeps where the world got to";
}

// A seeded workload (charges, changes, waits with deadlines, drawn from a
// generator of its own, the same for every world seed) on both ends: the
// order in which their events fall, and every stall each saw.
struct Outcome {
    std::vector<std::pair<int, std::uint64_t>> order;  // (end, clock) of each event
    std::vector<std::uint64_t> stalls[kWorldEnds];
    bool operator==(const Outcome&) const = default;
};

std::uint64_t splitmix(std::uint64_t& s) {
    Generator g{s};
    const std::uint64_t v = g.draw();
    s = g.state;
    return v;
}

Outcome run_workload(std::uint64_t seed, std::uint64_t stall_gap_ns, int steps = 2000) {
    TwoEnds world(seed, stall_gap_ns);
    Outcome out;
    std::uint64_t rng[kWorldEnds] = {1000, 1001};
    int done[kWorldEnds] = {};
    std::uint64_t stalls_seen[kWorldEnds] = {};
    auto script = [&](TwoEnds& w, int end) {
        if (done[end] > 0) out.order.emplace_back(end, w.now(end));
        if (w.record(end).stalls != stalls_seen[end]) {
            stalls_seen[end] = w.record(end).stalls;
            out.stalls[end].push_back(w.record(end).last_stall_ns);
        }
        if (done[end]++ == steps) return w.leave_world(end);
        const std::uint64_t u = splitmix(rng[end]) % 100;
        if (u < 85) return w.charge(end, 500 + splitmix(rng[end]) % 4000);
        if (u < 93) return w.changed(end);
        const bool on_change = u >= 97;
        w.wait(end, w.now(end) + 1 + splitmix(rng[end]) % (on_change ? 50'000 : 20'000), on_change);
    };
    EXPECT_TRUE(world.run(script, script));
    return out;
}

TEST(ScheduleRun, TheSameSeedGivesTheSameRunAndAnotherSeedAnother) {
    const Outcome one = run_workload(7, 0);
    EXPECT_EQ(one.order.size(), 2u * 2000);
    EXPECT_TRUE(run_workload(7, 0) == one);
    EXPECT_FALSE(run_workload(8, 0) == one);
    EXPECT_TRUE(one.stalls[0].empty() && one.stalls[1].empty()) << "no stall without a stall rate";
}

TEST(ScheduleRun, StallsAreTheSeedsAndLastOneToThreeHundredMs) {
    // A stall about every millisecond of virtual time: some ten on each end.
    const Outcome one = run_workload(21, 1 * kMs);
    std::size_t stalls = 0;
    for (int e = 0; e < kWorldEnds; ++e) {
        for (std::uint64_t ns : one.stalls[e]) {
            EXPECT_GE(ns, 1 * kMs);
            EXPECT_LE(ns, 300 * kMs);
        }
        stalls += one.stalls[e].size();
    }
    EXPECT_GT(stalls, 10u);
    EXPECT_TRUE(run_workload(21, 1 * kMs) == one);
    const Outcome other = run_workload(22, 1 * kMs);
    EXPECT_FALSE(other.stalls[0] == one.stalls[0] && other.stalls[1] == one.stalls[1]);
}

TEST(ScheduleRun, StallsComeWithVirtualTimeNotWithHandovers) {
    // A host preempts a program by the time it runs, not by how often it
    // talks to its peer: stall=0.1 is one stall (of 150 ms on average)
    // after about 10 ms of running, 60 or so in 10 s, whether the turn
    // passes every access (a FIFO's ping-pong) or every 100 ms.
    for (const int every : {1, 100'000}) {
        SCOPED_TRACE(every);
        TwoEnds world(5, 10 * kMs);
        std::uint64_t i[kWorldEnds] = {};
        bool charged[kWorldEnds] = {};
        auto script = [&](TwoEnds& w, int end) {
            if (w.now(end) >= 10 * kS) return w.leave_world(end);
            if (!charged[end]) {
                charged[end] = true;
                return w.charge(end, 1000);
            }
            charged[end] = false;
            if (i[end]++ % static_cast<std::uint64_t>(every) != 0) return;
            w.changed(end);
            w.wait(end, w.now(end) + kMs, true);
        };
        ASSERT_TRUE(world.run(script, script));
        for (int e = 0; e < kWorldEnds; ++e) {
            const ScheduleEnd& r = world.record(e);
            EXPECT_GE(r.stalls, 40u) << e;
            EXPECT_LE(r.stalls, 90u) << e;
            // Stalled most of the time (150 of every 160 ms), never all of it.
            EXPECT_GT(r.stall_ns, r.clock_ns / 2) << e;
            EXPECT_LT(r.stall_ns, r.clock_ns) << e;
        }
    }
}

}  // namespace
