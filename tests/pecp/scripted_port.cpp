// The scripted PC: see scripted_port.h.
#include "tests/pecp/scripted_port.h"

#include <cstdio>

#include "common/ecp_port.h"
#include "pecp/packet.h"
#include "pecp/pecp.h"

namespace scripted {

namespace {

// Plays the PC's parallel ports for the driver: each plat_* port call is resolved by where() to a
// register of one of three port models, logged, and then acted out on that model. All state sits
// in one global machine, which the test sets up and reads back through machine(). Call reset()
// between tests, since latches, log, hooks and tick index otherwise carry over.
constexpr std::uint16_t kBases[3] = {0x378, 0x278, 0x3BC};

Machine g_machine;

// At least two digits, more when needed: 5 gives "0x05", 0x3BC gives "0x3BC".
std::string hex(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

// The register behind `port`, by name, and the port model it belongs to.
struct Where {
    Port* port = nullptr;
    std::string name;
    std::uint16_t offset = 0;
};

Where where(std::uint16_t io) {
    for (int i = 0; i < 3; ++i) {
        // An address below the base wraps to a large offset that matches no register: 0x278 -
        // 0x378 gives 0xFF00.
        const std::uint16_t offset = static_cast<std::uint16_t>(io - kBases[i]);
        const char* name = nullptr;
        switch (offset) {
            case ECP_REG_DSR: name = "DSR"; break;
            case ECP_REG_DCR: name = "DCR"; break;
            case ECP_REG_FIFO: name = "FIFO"; break;
            case ECP_REG_CNFGB: name = "CNFGB"; break;
            case ECP_REG_ECR: name = "ECR"; break;
            default: break;
        }
        if (name == nullptr) continue;
        Where w{&g_machine.ports[i], name, offset};
        // Bases other than the first are named by their address, so that a
        // test sees which port was touched.
        if (i != 0) w.name = hex(kBases[i]) + ":" + w.name;
        return w;
    }
    return {nullptr, hex(io), 0};
}

void write_ecr(Port& p, std::uint8_t value) {
    if (p.fixed_ecr >= 0) return;
    const int mode = value >> 5;
    if (mode <= 1) {
        p.count = 0;  // modes 000 and 001 empty the FIFO
        p.incoming.clear();
    }
    // The two low bits are dropped because read_ecr() computes them afresh: 0x75 is kept as 0x74,
    // mode 3.
    p.ecr = static_cast<std::uint8_t>(value & 0xFC);
}

std::uint8_t read_ecr(Port& p) {
    if (p.fixed_ecr >= 0) return static_cast<std::uint8_t>(p.fixed_ecr);
    // Runs before the FIFO bits are computed, so a drain by the hook shows in this same read.
    if (g_machine.before_ecr_read) g_machine.before_ecr_read(p);
    if (p.mode() == PECP_MODE_ECP && (p.dcr & ECP_DCR_REVERSE)) {
        // With 20 bytes on the cable and a depth of 16, 16 move, 4 wait, and the read shows full.
        while (!p.cable.empty() && static_cast<int>(p.incoming.size()) < p.depth) {
            p.incoming.push_back(p.cable.front());
            p.cable.pop_front();
        }
        p.count = static_cast<int>(p.incoming.size());
    }
    std::uint8_t bits = 0;
    if (p.count == 0) bits |= ECP_ECR_EMPTY;
    if (p.full()) bits |= ECP_ECR_FULL;
    return static_cast<std::uint8_t>(p.ecr | bits);
}

// Every byte is recorded, whatever the mode or fill; only the count stops at the depth, so a 17th
// byte leaves it at 16.
void write_fifo(Port& p, std::uint8_t value) {
    g_machine.written.push_back(value);
    if (p.mode() == PECP_MODE_TEST || p.mode() == PECP_MODE_ECP) {
        if (!p.full()) ++p.count;
    }
}

std::uint8_t read_fifo(Port& p) {
    if (p.mode() == PECP_MODE_CONFIG) return p.cnfga;
    if (p.incoming.empty() && !p.cable.empty()) {
        p.incoming.push_back(p.cable.front());
        p.cable.pop_front();
    }
    if (!p.incoming.empty()) {
        p.last_read = p.incoming.front();
        p.incoming.pop_front();
        p.count = static_cast<int>(p.incoming.size());
    }
    // With nothing left to take, the previous byte is given again and the count stays.
    return p.last_read;
}

}  // namespace

// An unknown base gives the first port.
Port& Machine::at(std::uint16_t base) {
    for (int i = 0; i < 3; ++i)
        if (kBases[i] == base) return ports[i];
    return ports[0];
}

Machine& machine() { return g_machine; }

void reset() {
    g_machine = Machine{};
    pkt_peer_may_be_sending = false;  // a fresh PC: no exchange left pending
}

// Matches at the start only: "out ECR" counts "out ECR 0x34" but not "out 0x278:ECR 0x34".
int count(const Log& log, const std::string& prefix) {
    int n = 0;
    for (const std::string& a : log)
        if (a.rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace scripted

using scripted::g_machine;

std::uint8_t plat_inb(std::uint16_t io) {
    auto w = scripted::where(io);
    // Logged before the presence check, so probes of absent ports are seen too.
    g_machine.log.push_back("in " + w.name);
    if (w.port == nullptr || !w.port->present) return 0xFF;
    scripted::Port& p = *w.port;
    switch (w.offset) {
        case ECP_REG_DSR:
            if (g_machine.before_dsr_read) g_machine.before_dsr_read(p);
            return static_cast<std::uint8_t>(p.dsr & 0xF8);
        case ECP_REG_DCR: return p.dcr;
        case ECP_REG_FIFO: return scripted::read_fifo(p);
        case ECP_REG_CNFGB: return p.mode() == PECP_MODE_CONFIG ? p.cnfgb : 0xFF;
        case ECP_REG_ECR: return scripted::read_ecr(p);
        default: return 0xFF;
    }
}

void plat_outb(std::uint16_t io, std::uint8_t value) {
    auto w = scripted::where(io);
    g_machine.log.push_back("out " + w.name + " " + scripted::hex(value));
    if (w.port == nullptr || !w.port->present) return;
    scripted::Port& p = *w.port;
    switch (w.offset) {
        case ECP_REG_DCR: p.dcr = value; break;
        case ECP_REG_FIFO: scripted::write_fifo(p, value); break;
        case ECP_REG_ECR: scripted::write_ecr(p, value); break;
        // Writes to DSR and CNFGB leave a log entry but change nothing.
        default: break;
    }
}

void plat_outsb(std::uint16_t io, const std::uint8_t* bytes, std::size_t n) {
    auto w = scripted::where(io);
    // One entry for the whole string, though write_fifo() records each byte.
    g_machine.log.push_back("outs " + w.name + " " + std::to_string(n));
    if (w.port == nullptr || !w.port->present || w.offset != ECP_REG_FIFO) return;
    for (std::size_t i = 0; i < n; ++i) scripted::write_fifo(*w.port, bytes[i]);
}

plat_ticks_t plat_ticks() {
    if (g_machine.log_ticks) g_machine.log.push_back("ticks");
    // The index advances even when ticks are not logged.
    return g_machine.ticks(g_machine.tick_reads++);
}
