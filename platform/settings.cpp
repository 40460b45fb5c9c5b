// PECP_SIM as the platform reads it: the simulated machine's settings, and
// the clock's (tick_hz, ticks0), which are the platform's own and hold on
// every port backend.
#include "platform/internal.h"
#include "sim/settings.h"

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

}  // namespace plat_detail
