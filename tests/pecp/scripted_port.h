// A scripted PC for the link library's access-level tests: plat_inb,
// plat_outb, plat_outsb and plat_ticks as a test drives them, every call
// logged in order. The tests linked with it compile the pecp sources without
// the platform layer, so what the driver does to the port is seen access by
// access: the order of the register writes of a line state, the status reads
// per FIFO load, the tick reads of a wait.
//
// Each candidate base may hold a small ECP port model: DCR and ECR latches,
// the FIFO bits computed from a byte count, cnfgA/cnfgB in configuration
// mode, a test-mode FIFO that counts bytes up to its depth. Reads of a base
// with no port give 0xFF, as an empty ISA bus does. What the peer does
// (draining or filling the FIFO, the status lines) is the test's hook.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace scripted {

struct Port {
    bool present = false;
    std::uint8_t dcr = 0x0C;
    std::uint8_t ecr = 0x14;       // bits 7..2 as written; bits 1..0 come from the FIFO
    int fixed_ecr = -1;            // >= 0: the ECR always reads this and ignores writes (not an ECP port)
    std::uint8_t dsr = 0x78;       // bits 7..3; the test sets what the peer shows
    std::uint8_t cnfga = 0x10, cnfgb = 0x4B;  // 8-bit PWord; IRQ 7, DMA 3, no conflict
    int depth = 16;
    bool never_full = false;
    int count = 0;                 // bytes in the FIFO
    std::deque<std::uint8_t> incoming;  // reverse ECP: bytes the FIFO holds, oldest first
    // Reverse ECP: bytes the peer has yet to clock in. They enter the FIFO up
    // to its depth whenever the ECR is read, and one at a time when the FIFO
    // is read empty (a byte arriving just in time).
    std::deque<std::uint8_t> cable;
    std::uint8_t last_read = 0;

    int mode() const { return ecr >> 5; }
    bool full() const { return !never_full && count >= depth; }
};

// One access as the log shows it: "in DCR", "out DCR 0xDD", "outs FIFO 15",
// "ticks" — offsets named, values in hexadecimal.
using Log = std::vector<std::string>;

struct Machine {
    std::array<Port, 3> ports;  // at 0x378, 0x278, 0x3BC
    Log log;
    bool log_ticks = true;

    // Called before each ECR read of a present port (a peer draining the
    // forward FIFO) and before each DSR read (a peer changing its lines).
    std::function<void(Port&)> before_ecr_read;
    std::function<void(Port&)> before_dsr_read;
    // The value of each plat_ticks() call, by its index from 0.
    std::function<plat_ticks_t(int index)> ticks = [](int) { return plat_ticks_t{1000}; };
    int tick_reads = 0;
    std::vector<std::uint8_t> written;  // every byte written to a FIFO, in order

    Port& at(std::uint16_t base);
};

// The machine the plat_* functions act on; fresh for each test.
Machine& machine();
void reset();

// Accesses of the log that match `prefix`.
int count(const Log& log, const std::string& prefix);

}  // namespace scripted
