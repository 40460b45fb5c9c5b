// The part of the platform that takes the simulator's own types: PECP_SIM
// read into a machine's settings, and the sim backend started from them.
// For port_sim.cpp, settings.cpp and the tests and benchmarks that drive the
// sim backend themselves; the rest of the platform, the direct backend among
// it, is built without the simulator's headers.
#pragma once

#include <string>
#include <string_view>

#include "platform/internal.h"
#include "platform/port_backend.h"
#include "sim/settings.h"

namespace plat_detail {

// PECP_SIM read whole: the simulated machine's keys into `machine`, the
// clock's into `clock`. False, with one line in `error`, on a refusal.
bool read_settings(std::string_view text, sim::Settings& machine, ClockSettings& clock, std::string& error);

}  // namespace plat_detail

// The simulated machine that `settings` describe.
const PortBackend* port_sim_start(const sim::Settings& settings);
