// The port backends behind plat_inb/plat_outb/plat_outsb. One is picked at
// start from PECP_IO and installed in plat_port; no hot path asks again.
// Internal to the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plat_detail {
struct VirtualTime;
}

struct PortBackend {
    std::uint8_t (*inb)(std::uint16_t port);
    void (*outb)(std::uint16_t port, std::uint8_t value);
    void (*outsb)(std::uint16_t port, const std::uint8_t* bytes, std::size_t count);
    // Leaves the port. `to_ps2`: first switch the port to PS/2 mode (the
    // Ctrl-C / SIGTERM way out). Must be async-signal-safe: it runs from the
    // signal handler.
    void (*stop)(bool to_ps2);
    // For the idle pacing, when a poll found nothing new. wait_ns == 0: the
    // program goes on polling, so bytes it holds back must go out now;
    // wait_ns > 0: it has polled in vain for a while and may sleep up to
    // that long, to be woken early by a change on the port. True when the
    // port may show something new (the other end changed something). Null:
    // the pacing naps by itself.
    bool (*idle)(long wait_ns) = nullptr;
    // After a plain stop on the normal way out, never from a signal handler:
    // lets go of the port for good, first waiting for what must end before
    // the program goes on (the gzip of a compressed trace, so that its file
    // is whole). Null: nothing to wait for.
    void (*finish)() = nullptr;
    // The machine's virtual clock (a simulated machine under clock=virtual),
    // which every time source of the program reads from then on. Null: the
    // real clock.
    const plat_detail::VirtualTime* virtual_time = nullptr;
};

// The installed backend; set once by plat_start().
extern const PortBackend* plat_port;
// No port card at all: every read is open lines (0xFF), writes go nowhere.
extern const PortBackend plat_no_port;

// Each start function reads its own backend's settings, then either
// returns its backend or prints one line to standard error and exits with
// status 2.
// The simulated machine that the machine keys of `pecp_sim` (the text of
// PECP_SIM, already checked whole by read_clock_settings) describe.
const PortBackend* port_sim_start(std::string_view pecp_sim);
// The real port, which has no settings of its own.
const PortBackend* port_direct_start();

// Idle pacing for polling loops. A program that only polls (status reads
// that see no change, key checks that find no key) must not burn a core:
// plat_idle_poll() is called by every fruitless poll and sleeps briefly once
// nothing has changed for a while; plat_idle_activity() is called whenever a
// poll sees something new, and ends the sleeping at once.
// True when it slept: what the poll read is old by then, so read again.
bool plat_idle_poll();
void plat_idle_activity();

// A read of a status register (DSR, ECR) through the idle pacing, as every
// port backend makes it: a value equal to `last` is a fruitless poll, and
// after a sleep of the pacing the port is read again, so the caller sees
// what changed meanwhile; a new value is activity and becomes `last`.
// Inline: the sender of a FIFO transfer polls the ECR once a load.
template <class Read>
inline std::uint8_t plat_paced_status_read(Read read, std::uint16_t port, std::uint8_t& last) {
    std::uint8_t value = read(port);
    if (value == last && plat_idle_poll()) value = read(port);
    if (value != last) {
        last = value;
        plat_idle_activity();
    }
    return value;
}
