// The `sim` port backend: port I/O goes to this program's simulated ECP chip,
// plugged into one end of a simulated crossed cable. Status reads also pace
// the idle loop: a status that reads as last time is a fruitless poll, one
// that changed (and any FIFO or control access) is activity.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "common/ecp_port.h"
#include "platform/internal.h"
#include "platform/port_backend.h"
#include "platform/port_sim.h"
#include "sim/machine.h"
#include "sim/settings.h"

namespace {

sim::Machine* g_machine = nullptr;
std::uint16_t g_dsr_port = 0;
std::uint16_t g_ecr_port = 0;
std::uint8_t g_last_dsr = 0;
std::uint8_t g_last_ecr = 0;

std::uint8_t machine_read(std::uint16_t port) { return sim::io_read(g_machine, port); }

std::uint8_t sim_inb(std::uint16_t port) {
    if (port == g_dsr_port) return plat_paced_status_read(machine_read, port, g_last_dsr);
    if (port == g_ecr_port) return plat_paced_status_read(machine_read, port, g_last_ecr);
    plat_idle_activity();
    return sim::io_read(g_machine, port);
}

void sim_outb(std::uint16_t port, std::uint8_t value) {
    plat_idle_activity();
    sim::io_write(g_machine, port, value);
}

void sim_outsb(std::uint16_t port, const std::uint8_t* bytes, std::size_t count) {
    plat_idle_activity();
    sim::io_write_string(g_machine, port, bytes, count);
}

// Async-signal-safe: runs from the Ctrl-C / SIGTERM handler.
void sim_stop(bool to_ps2) { sim::unplug(g_machine, to_ps2); }

// A quarter of a tick at most, so that a time-out polled between naps is
// seen at once even on a fast clock.
long g_max_wait_ns = 0;

bool sim_idle(long wait_ns) {
    if (wait_ns == 0) {
        sim::machine_settle();
        return false;
    }
    return sim::machine_wait(g_machine, std::min(wait_ns, g_max_wait_ns));
}

// The normal way out, after sim_stop: the trace finished, the handle freed.
void sim_finish() {
    sim::discard(g_machine);
    g_machine = nullptr;
}

constexpr PortBackend kSimPort{sim_inb, sim_outb, sim_outsb, sim_stop, sim_idle, sim_finish};

// ---- the machine's virtual clock (clock=virtual)

std::uint64_t virtual_now_ns() { return sim::machine_now_ns(g_machine); }

plat_detail::VirtualWoke virtual_wait(std::uint64_t until_ns, bool on_change, int outside_fd) {
    switch (sim::machine_world_wait(g_machine, until_ns, on_change, outside_fd)) {
    case sim::Woke::change: return plat_detail::VirtualWoke::change;
    case sim::Woke::key: return plat_detail::VirtualWoke::key;
    default: return plat_detail::VirtualWoke::time;
    }
}

int virtual_key(bool take) { return sim::machine_key(g_machine, take); }
std::uint64_t virtual_draw(std::uint64_t salt) { return sim::machine_draw(g_machine, salt); }

constexpr plat_detail::VirtualTime kVirtualTime{virtual_now_ns, virtual_wait, virtual_key, virtual_draw};

// A status read on the virtual clock. One that shows what the last showed
// may be stale: the other program, behind this one, may still change it
// at an earlier time. The read is then made again, in the same bus cycle,
// once the other has caught up, as a poll on a real machine sees a change
// at once; only then is it a fruitless poll.
std::uint8_t looked_status_read(std::uint16_t port) {
    const std::uint8_t last = port == g_dsr_port ? g_last_dsr : g_last_ecr;
    const std::uint8_t value = machine_read(port);
    if (value != last || !sim::machine_look_again(g_machine)) return value;
    return machine_read(port);
}

std::uint8_t sim_virtual_inb(std::uint16_t port) {
    if (port == g_dsr_port) return plat_paced_status_read(looked_status_read, port, g_last_dsr);
    if (port == g_ecr_port) return plat_paced_status_read(looked_status_read, port, g_last_ecr);
    plat_idle_activity();
    return sim::io_read(g_machine, port);
}
constexpr PortBackend kSimVirtualPort{sim_virtual_inb, sim_outb, sim_outsb, sim_stop, sim_idle, sim_finish, &kVirtualTime};

// The world broke (the other program died holding it, or while this one
// waited): the line on standard error, everything put back as on a fatal
// signal, status 2, as for the machine's other failures.
[[noreturn]] void world_broken(const char* line) {
    plat_detail::terminal_restore();
    plat_detail::remove_unplaced_replacements();
    plat_detail::write_all(STDERR_FILENO, line, std::strlen(line));
    plat_detail::write_all(STDERR_FILENO, "\n", 1);
    sim::unplug(g_machine, false);
    _exit(2);
}

}  // namespace

const PortBackend* port_sim_start(const sim::Settings& settings) {
    // A machine started again (tests do) first lets go of its old handle.
    sim::discard(g_machine);
    g_machine = nullptr;
    if (settings.base == 0) return &plat_no_port;  // a machine without a port card
    std::string error;
    sim::set_world_broken_handler(world_broken);
    g_machine = sim::plug_in(settings, error);
    if (!g_machine) plat_detail::refuse(error);
    g_dsr_port = static_cast<std::uint16_t>(settings.base + ECP_REG_DSR);
    g_ecr_port = static_cast<std::uint16_t>(settings.base + ECP_REG_ECR);
    g_last_dsr = 0;
    g_last_ecr = 0;
    g_max_wait_ns = std::max(50'000L, static_cast<long>(0.25e9 / plat_detail::clock_tick_hz()));
    return sim::machine_virtual(g_machine) ? &kSimVirtualPort : &kSimPort;
}

const PortBackend* port_sim_start(std::string_view pecp_sim) {
    sim::Settings settings;
    plat_detail::ClockSettings clock;  // the platform's, started already
    std::string error;
    if (!plat_detail::read_settings(pecp_sim, settings, clock, error)) plat_detail::refuse(error);
    return port_sim_start(settings);
}
