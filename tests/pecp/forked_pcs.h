// Simulated PCs for the link library's tests: each PC is a forked child
// that plugs into a simulated cable of its own test (PECP_SIM from the row's
// settings), runs a body against the real platform layer, and sends one
// trivially copyable report record back through a pipe. The parent only
// starts the machines, relays their sync points, and asserts on the reports.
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
// sync point as well. Returns false when the others have finished.
bool sync_point();

// Polls `ready` for up to `seconds` of wall-clock time.
bool poll_for(const std::function<bool()>& ready, double seconds);

// The port's registers, read and written directly (as another driver would).
std::uint8_t reg_in(std::uint16_t offset);
void reg_out(std::uint16_t offset, std::uint8_t value);

// Probe, then the resting state both programs start from. Returns the flags.
int bring_up();

// ---- in the test (parent process)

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
             const std::vector<void*>& reports, std::size_t size);

template <class Report>
struct Pc {
    std::string sim;
    std::function<void(Report&)> body;
};

// Every machine reports a Report; reports[i] comes from machines[i].
template <class Report>
std::vector<Report> run(const std::string& cable, const std::vector<Pc<Report>>& machines) {
    static_assert(std::is_trivially_copyable_v<Report>);
    std::vector<Report> reports(machines.size());
    std::vector<Setup> setups;
    std::vector<void*> slots;
    for (std::size_t i = 0; i < machines.size(); ++i) {
        auto body = machines[i].body;
        setups.push_back({machines[i].sim, [body](void* r) { body(*static_cast<Report*>(r)); }});
        slots.push_back(&reports[i]);
    }
    if (!run_raw(cable, setups, slots, sizeof(Report))) reports.assign(machines.size(), Report{});
    return reports;
}

}  // namespace pcs
