// The platform's settings as it reads them from the environment: PECP_SIM,
// whose machine keys belong to the simulated machine and whose clock keys
// (tick_hz, ticks0) are the platform's own and hold on every port backend,
// and PECP_IO, which picks the backend. PECP_SIM's format is the simulated
// machine's, so this is one of the two files of the platform built with the
// simulator's headers (port_sim.cpp is the other).
#include <cstring>

#include "platform/port_sim.h"

namespace plat_detail {

bool read_settings(std::string_view text, sim::Settings& machine, ClockSettings& clock, std::string& error) {
    clock = ClockSettings{};
    const sim::OtherKey clock_keys[] = {
        {"tick_hz",
         [&](std::string_view v) { return sim::parse_real_number(v, 0.01, 1e6, "0.01 to 1000000", clock.tick_hz); }},
        {"ticks0",
         [&](std::string_view v) {
             std::uint64_t n = 0;
             std::string why = sim::parse_whole_number(v, 0, 0xFFFFFFFFu, "0 to 0xFFFFFFFF", n);
             if (why.empty()) clock.ticks0 = static_cast<std::uint32_t>(n);
             return why;
         }},
    };
    return sim::parse_settings(text, machine, error, clock_keys);
}

bool read_clock_settings(std::string_view pecp_sim, ClockSettings& clock, std::string& error) {
    sim::Settings checked_only;
    return read_settings(pecp_sim, checked_only, clock, error);
}

bool read_port_choice(const char* pecp_io, PortChoice& choice, std::string& error) {
    if (pecp_io == nullptr || *pecp_io == '\0' || std::strcmp(pecp_io, "sim") == 0) {
        choice = PortChoice::sim;
    } else if (std::strcmp(pecp_io, "direct") == 0) {
        choice = PortChoice::direct;
    } else {
        error = "PECP_IO=" + sim::shown(pecp_io) + " is not a port: use sim or direct";  // one line, whatever was set
        return false;
    }
    return true;
}

}  // namespace plat_detail
