// Settings of the simulated machine, from the PECP_SIM environment variable:
// comma-separated key=value pairs, each with a default, so an unset or empty
// PECP_SIM is a working machine. A later pair overrides an earlier one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// The machine's port hardware: what a chip is built as. A program that comes
// back to its end of a cable with the same hardware finds its port as it
// left it; other hardware powers a fresh chip on. A field added here is
// compared, stored in the chip and reset at power-on with no other change.
struct PortHardware {
    std::uint16_t base = 0x378;     // I/O base; 0 = no port at all
    std::int32_t fifo = 16;         // FIFO depth in bytes, 1..1024
    bool nofull = false;            // broken chip: the FIFO never reports full
    std::int32_t pword = 1;         // cnfgA bits 6..4: 0 16-bit, 1 8-bit, 2 32-bit
    std::uint8_t irq_field = 1;     // cnfgB bits 5..3 (001 = IRQ 7; 000 = jumper)
    std::uint8_t dma_field = 3;     // cnfgB bits 2..0 (011 = DMA 3; 000/100 = jumper)
    bool intr = true;               // cnfgB bit 6; 0 reports an interrupt conflict
    bool bidir = true;              // the DCR direction bit works
    std::int32_t stale = 0;         // bytes in the FIFO at power-on, port in ECP mode

    bool operator==(const PortHardware&) const = default;
};

struct Settings : PortHardware {
    std::string cable = "default";  // name of the simulated cable

    // ---- clock
    double tick_hz = 18.2065;               // rate of the tick counter
    std::optional<std::uint32_t> ticks0;    // count at start; none: ticks since local midnight

    // ---- cable and bus timing
    std::uint64_t byte_ns = 0;  // ns per byte on the cable towards this machine; 0 = free
    std::uint64_t io_ns = 0;    // ns each access to this port takes; 0 = free

    // ---- faults on the way into this machine's port
    double corrupt = 0;         // probability that an arriving byte is altered
    double drop = 0;            // probability that an arriving byte is lost
    double stray = 0;           // probability of a stray byte clocked in ahead of one
    std::uint64_t seed = 1;     // seed of this machine's fault generator

    // ---- observation
    std::string trace;          // VCD waveform file of this port; empty = none

    const PortHardware& hardware() const { return *this; }
    // True when the two describe the same port hardware (PortHardware).
    bool same_port_as(const Settings& other) const { return hardware() == other.hardware(); }
};

// Parses `text` (the value of PECP_SIM) into `out`, starting from defaults.
// On a refusal returns false and sets `error` to one line naming the setting,
// e.g. "PECP_SIM: fifo=2000 is out of range (1 to 1024)".
bool parse_settings(std::string_view text, Settings& out, std::string& error);

// Decoded views of the cnfgB fields, by the port driver's tables.
int irq_of_field(std::uint8_t field);  // 0 for jumper-set
int dma_of_field(std::uint8_t field);  // 0 for jumper-set

}  // namespace sim
