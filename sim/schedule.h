// The virtual world's schedule: who runs next, for how long, when time
// jumps, when an end is stalled, when the world rests or stands still (the
// rules are in world.h). Plain code on plain values: a function of the
// world's state and its seeded generator to a decision, with no system
// call and no shared memory, so that it can be tested as tables of states.
// The hand-over that carries a decision out between processes is
// world.cpp's.
#pragma once

#include <cstdint>

#include "sim/world.h"

namespace sim {

// A virtual time `b` after `a`, kWorldNever at the most.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kWorldNever - b ? kWorldNever : a + b; }

// The world's generator: splitmix64, the one source of chance in a world.
struct Generator {
    std::uint64_t state = 0;
    std::uint64_t draw();
};

// One end as the schedule sees it (the turn's fields of a WorldEnd).
struct ScheduleEnd {
    EndState state = EndState::absent;
    Woke woke = Woke::time;
    bool looking = false;
    std::uint64_t clock_ns = 0;
    std::uint64_t at_ns = kWorldNever;
    std::uint64_t key_wake_ns = kWorldNever;
    std::uint64_t stall_at_ns = kWorldNever, stall_until_ns = kWorldNever;
    std::uint64_t turns = 0, stalls = 0, stall_ns = 0, last_stall_ns = 0;
};

// The world as the schedule sees it.
struct ScheduleState {
    ScheduleEnd end[kWorldEnds];
    std::uint64_t barrier_ns = kWorldNever;
    std::uint64_t stall_gap_ns = 0;  // 0: no stalls drawn
    std::uint64_t quantum_ns = 0;
    std::uint64_t latest_ns = 0;     // the furthest clock of an end that left
    Generator gen;
};

// Who gives up the turn, and what else the schedule must know of the
// participants besides their records.
struct Handover {
    int caller = 0;          // the participant giving up the turn (an end, or kWorldObserver)
    bool may_keep = false;   // it is an end that was running and may keep a turn in progress
    std::uint32_t wants = 0; // participants asking for the turn (bits)
    bool broken = false;     // a participant died
};

struct Decision {
    enum class Next {
        nobody,  // the world is broken: nothing runs again
        asked,   // `to` asked for the turn and gets it as it is
        run,     // end `to` runs from its clock up to `limit_ns`
        rest,    // every end is held at the barrier or waits past it
        still,   // no end can ever wake
    };
    Next next = Next::nobody;
    int to = -1;
    std::uint64_t limit_ns = 0;
};

// The caller has set its own record (ready at a time, waiting, or absent);
// decides who runs next and updates the ends' records to match (the
// runner's clock moved to its ready time, stalls entered and drawn, the
// quantum of a new turn). Asks first: a participant that asked for the
// turn gets it, and nothing else changes.
Decision schedule(ScheduleState& s, const Handover& h);

// When the end would run next; kWorldNever when nothing can wake it.
std::uint64_t ready_ns(const ScheduleEnd& e);
// How far `holder`, running, may charge before the schedule must be asked
// again: a quantum past the other end's ready time (none past it while
// the other waits to look again), short of its own next stall and of the
// barrier.
std::uint64_t charge_limit(const ScheduleState& s, int holder);
// A waiting end becomes ready at `at_ns`, for `why`.
void make_ready(ScheduleEnd& e, std::uint64_t at_ns, Woke why);
// The other end changed something at `now_ns`: `e`, if it waits for a
// change and nothing woke it before then, is made ready then (or at its
// own clock, if that is later). True when it was.
bool change_wakes(ScheduleEnd& e, std::uint64_t now_ns);
// The furthest any end has run: where a program coming from outside (one
// joining, a key typed on a terminal) finds the world.
std::uint64_t latest_clock(const ScheduleState& s);
// The end leaves the world (or is taken out): its clock stays the
// furthest the world has got, if it was.
void leave(ScheduleState& s, int end);

}  // namespace sim
