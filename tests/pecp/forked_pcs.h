// Simulated PCs for the link library's tests: each PC is a forked child
// that plugs into a simulated cable of its own test (PECP_SIM from the row's
// settings), runs a body against the real platform layer, and sends one
// trivially copyable report record back through a pipe. The parent only
// starts the machines, relays their sync points, and asserts on the reports.
//
// The machines run on one of two clocks. On the host's real clock each is a
// process of its own, as two PCs are, and a test sees the cable's real-time
// behaviour. In one simulated world (clock=virtual) they run one at a time
// on virtual clocks, the parent as the world's observer: what happens is a
// function of the world's seed (PECP_TEST_WORLD, as the system tests take
// it) and never of the host's speed or load, a wait costs no wall time, and
// a failed test prints where each machine's run ended and the command that
// replays it exactly.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/support.h"

namespace pcs {

// ---- inside a machine (child process)

// Blocks until every machine of the run that is still running has reached a
// sync point as well. Returns false when the others have finished. In a
// world the machines meet at a virtual time, a function of the schedule.
bool sync_point();

// Polls `ready` for up to `seconds`: of wall-clock time on the real clock,
// of the machine's virtual time in a world, where a poll that sees nothing
// new waits for the other machine's next change (or the deadline), so a
// long deadline costs no wall time.
bool poll_for(const std::function<bool()>& ready, double seconds);

// The port's registers, read and written directly (as another driver would).
std::uint8_t reg_in(std::uint16_t offset);
void reg_out(std::uint16_t offset, std::uint8_t value);

// Probe, then the resting state both programs start from. Returns the flags.
int bring_up();

// ---- in the test (parent process)

// The clock the machines of a run go by.
enum class Clock {
    real,   // the host's, each machine a process on its own
    world,  // one simulated world of the test's seed (at most two machines)
};

struct Setup {
    std::string sim;  // PECP_SIM settings without the cable
    std::function<void(void* report)> body;
};

// A cable name for the running test: suite, test name, `tag` and the pid.
inline std::string cable_name(const std::string& tag = "") { return test_support::cable_name(tag); }

// Runs the machines at once on `cable`; fills each `reports[i]` (of `size`
// bytes) from machine i. False, with a test failure added, when a machine
// died, hung or sent no report.
bool run_raw(const std::string& cable, const std::vector<Setup>& machines,
             const std::vector<void*>& reports, std::size_t size, Clock clock = Clock::real);

// True when the test's world stalls its machines now and then, as a loaded
// host does (PECP_TEST_WORLD stall=P): a figure that follows from the
// link's own timing then holds only as a bound.
bool world_stalls();

template <class Report>
struct Pc {
    std::string sim;
    std::function<void(Report&)> body;
};

// Every machine reports a Report; reports[i] comes from machines[i].
template <class Report>
std::vector<Report> run(const std::string& cable, const std::vector<Pc<Report>>& machines,
                        Clock clock = Clock::real) {
    static_assert(std::is_trivially_copyable_v<Report>);
    std::vector<Report> reports(machines.size());
    std::vector<Setup> setups;
    std::vector<void*> slots;
    for (std::size_t i = 0; i < machines.size(); ++i) {
        auto body = machines[i].body;
        setups.push_back({machines[i].sim, [body](void* r) { body(*static_cast<Report*>(r)); }});
        slots.push_back(&reports[i]);
    }
    if (!run_raw(cable, setups, slots, sizeof(Report), clock)) reports.assign(machines.size(), Report{});
    return reports;
}

}  // namespace pcs
