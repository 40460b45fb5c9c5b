// Settings of the simulated machine, from the PECP_SIM environment variable:
// comma-separated key=value pairs, each with a default, so an unset or empty
// PECP_SIM is a working machine. A later pair overrides an earlier one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

// The machine's port hardware: what a chip is built as. A program that comes
// back to its end of a cable with the same hardware finds its port as it
// left it; other hardware powers a fresh chip on. A field added here is
// compared, stored in the chip and reset at power-on with no other change.
struct PortHardware {
    std::uint16_t base = 0x378;     // I/O base; 0 = no port at all: the driver's probe must find none
    std::int32_t fifo = 16;         // FIFO depth in bytes, 1..1024: the driver must measure it, not assume 16
    bool nofull = false;            // broken chip: the FIFO never reports full, though a full one still
                                    // takes no more; a sender that trusts the bit loses bytes
    std::int32_t pword = 1;         // cnfgA bits 6..4: 0 16-bit, 1 8-bit, 2 32-bit: the width the driver reads
    std::uint8_t irq_field = 1;     // cnfgB bits 5..3 (001 = IRQ 7; 000 = jumper, which a driver cannot read)
    std::uint8_t dma_field = 3;     // cnfgB bits 2..0 (011 = DMA 3; 000/100 = jumper)
    bool intr = true;               // cnfgB bit 6; 0 reports an interrupt conflict
    bool bidir = true;              // the DCR direction bit works; 0: it never reads back as set, and the
                                    // port cannot receive (a unidirectional port)
    std::int32_t stale = 0;         // bytes in the FIFO at power-on, port in ECP mode (a transfer cut short
                                    // before a warm boot): the driver must empty it before its first packet

    bool operator==(const PortHardware&) const = default;
};

// An access's cost under clock=virtual when io_ns is not given: an ISA bus cycle.
inline constexpr std::uint64_t kVirtualIoNs = 1000;

struct Settings : PortHardware {
    std::string cable = "default";  // name of the simulated cable

    // ---- cable and bus timing
    std::uint64_t byte_ns = 0;  // ns per byte on the cable towards this machine; 0 = free. A read that
                                // outruns the cable finds the FIFO empty: the link's time-outs and
                                // polling meet a real cable's rate
    std::uint64_t io_ns = 0;    // ns each access to this port takes; 0 = free. An ISA bus cycle is about
                                // 1000: every poll and byte costs what it costs on a real bus. Under
                                // clock=virtual 1000 by default, and 0 is refused: a free access would
                                // let a polling loop run for ever at one instant

    // ---- faults on the way into this machine's port, applied as each byte
    // lands (the fault shim in link.cpp); each byte draws its fate from
    // `seed` alone, so the same seed gives the same faults over the same bytes
    double corrupt = 0;         // probability that one bit of an arriving byte flips (noise on a data
                                // line): the packet's checksum or CRC-32 must catch it and the exchange
                                // retry, never deliver the altered data
    double drop = 0;            // probability that an arriving byte is lost (a strobe the receiver
                                // missed): the receiver comes up short, a time-out or a CRC error, then
                                // a retry; nothing may hang or accept the short data
    double stray = 0;           // probability that a spurious byte lands ahead of an arriving one (a
                                // glitch on nStrobe): everything after it shifts, so the receiver must
                                // resynchronise before a packet's magic and reject a packet it shifts
    std::uint64_t seed = 1;     // seed of this machine's fault generator (under clock=virtual, when
                                // not given, one drawn from the world's seed for the end it takes)
    bool seed_given = false;    // `seed` was set, not left to its default

    // ---- the clock both machines of a cable run on
    bool virtual_clock = false; // clock=virtual: the cable holds a world (sim/world.h) in which both
                                // programs run on virtual clocks, one at a time, every run a function
                                // of the seeds; clock=real (the default): the host's clock
    // The world's own settings; given without clock=virtual they would do
    // nothing, and are refused.
    std::uint64_t world = 1;    // the world's seed: its schedule, and the defaults drawn from it
    double stall = 0;           // stalls of 1-300 ms per ms of virtual time (a loaded host)
    std::uint64_t join_s = 0;   // this program joins the world that many virtual seconds late

    // ---- observation
    std::string trace;          // VCD waveform file of this port; empty = none

    // Every field the same: the same machine, cable, faults, clock and trace.
    bool operator==(const Settings&) const = default;

    const PortHardware& hardware() const { return *this; }
    // True when the two describe the same port hardware (PortHardware).
    bool same_port_as(const Settings& other) const { return hardware() == other.hardware(); }
};

// A PECP_SIM key that another layer owns (the platform's clock settings,
// which hold on every port backend): `parse` takes the value, and returns
// "" or why it refuses it ("is out of range (0.01 to 1000000)").
struct OtherKey {
    std::string_view name;
    std::function<std::string(std::string_view value)> parse;
};

// Parses `text` (the value of PECP_SIM) into `out`, starting from defaults,
// and the `others` keys through their own parsers, in the order they come.
// On a refusal returns false and sets `error` to one line naming the setting,
// e.g. "PECP_SIM: fifo=2000 is out of range (1 to 1024)".
bool parse_settings(std::string_view text, Settings& out, std::string& error, std::span<const OtherKey> others = {});

// The pieces of a refusal, for the owners of other keys: a value's reason
// to be refused, or "" when it is taken into `out`. Whole numbers are
// decimal or 0x-prefixed hexadecimal; `range` is how the refusal names the
// values taken ("0 to 1000000000").
std::string parse_whole_number(std::string_view value, std::uint64_t lo, std::uint64_t hi, const char* range,
                               std::uint64_t& out);
// A finite decimal number from lo to hi.
std::string parse_real_number(std::string_view value, double lo, double hi, const char* range, double& out);
// What the user typed, for a message of one line: control bytes show as '?'.
std::string shown(std::string_view text);

// True for a cable name: 1 to 64 letters, digits, '-', '_', '.' (and not
// "." or ".."), so that it names one shared-memory object and nothing else.
bool valid_cable_name(std::string_view name);

// Decoded views of the cnfgB fields, by the port driver's tables.
int irq_of_field(std::uint8_t field);  // 0 for jumper-set
int dma_of_field(std::uint8_t field);  // 0 for jumper-set

}  // namespace sim
