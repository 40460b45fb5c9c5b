// Stand-in for the simulated machine's port backend while this tree is built
// without it (port_sim.cpp missing): a machine without a port (base=none)
// still has a clock, a keyboard and a console; one that asks for a port is
// refused. Not compiled once port_sim.cpp is there.
#include <unistd.h>

#include <cstdlib>

#include "platform/internal.h"
#include "platform/port_backend.h"
#include "sim/settings.h"

namespace {

std::uint8_t open_inb(std::uint16_t) { return 0xFF; }
void open_outb(std::uint16_t, std::uint8_t) {}
void open_outsb(std::uint16_t, const std::uint8_t*, std::size_t) {}
void open_stop(bool) {}
constexpr PortBackend kNoPort{open_inb, open_outb, open_outsb, open_stop};

}  // namespace

const PortBackend* port_sim_start(const sim::Settings& settings) {
    if (settings.base == 0) return &kNoPort;
    static const char kLine[] = "PECP_SIM: this build has no simulated port; only base=none runs\n";
    plat_detail::write_all(STDERR_FILENO, kLine, sizeof kLine - 1);
    std::exit(2);
}
