// Direct port I/O: the real parallel port of a Linux/x86 PC, reached with the
// processor's in/out instructions once the kernel has granted the register
// windows of the three usual bases. Needs root (CAP_SYS_RAWIO) and a real
// port; anywhere else it refuses at start. Status reads go through the idle
// pacing as on the simulated machine, so a program waiting for its peer
// naps between polls instead of keeping a core busy.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ecp_port.h"
#include "platform/internal.h"
#include "platform/port_backend.h"

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
#define PECP_DIRECT_IO 1
#include <sys/io.h>  // ioperm() of the C library; the port instructions are ours
#else
#define PECP_DIRECT_IO 0
#endif

namespace {

// Every refusal is one line on standard error and exit status 2, before the
// program proper prints anything.
[[noreturn]] void refuse(const std::string& reason) { plat_detail::refuse("PECP_IO=direct: " + reason); }

// The port's bases and register map, as the hardware defines them.
constexpr auto& kBases = ECP_PORT_BASES;
constexpr std::uint16_t kDsr = ECP_REG_DSR;         // status register; the window is DSR and DCR
constexpr std::uint16_t kEcpWindow = ECP_REG_FIFO;  // ecpDFifo/cnfgA, cnfgB, ECR
static_assert(ECP_REG_DCR == kDsr + 1 && ECP_REG_CNFGB == kEcpWindow + 1 && ECP_REG_ECR == kEcpWindow + 2,
              "the two windows hold DSR, DCR and the three ECP registers");

}  // namespace

bool plat_detail::direct_port_granted(std::uint16_t port) {
    for (std::uint16_t base : kBases) {
        if (port >= base + kDsr && port < base + kDsr + 2) return true;
        if (port >= base + kEcpWindow && port < base + kEcpWindow + 3) return true;
    }
    return false;
}

namespace {

constexpr std::uint16_t kDcr = ECP_REG_DCR;
constexpr std::uint16_t kEcr = ECP_REG_ECR;
constexpr std::uint8_t kEcrModePs2 = ECP_MODE_PS2 << ECP_ECR_MODE_SHIFT;
constexpr std::uint8_t kOpenBus = 0xFF;      // what an address with no chip reads

plat_detail::PortBus g_bus{};

// Bit i set: this program has written the ECR of kBases[i], so the port may be
// in a mode that a later program or the BIOS does not expect.
volatile unsigned g_ecr_written = 0;

// What each base's status registers (DSR, ECR) read last, for the idle
// pacing: a program that waits for its peer polls one of them, and a real
// port cannot wake it, so a fruitless poll naps once the port has been
// quiet for a while (plat_idle_poll).
std::uint8_t g_last_status[std::size(kBases)][2];

std::uint8_t* last_status_of(std::uint16_t port) {
    for (unsigned i = 0; i < std::size(kBases); ++i) {
        if (port == kBases[i] + kDsr) return &g_last_status[i][0];
        if (port == kBases[i] + kEcr) return &g_last_status[i][1];
    }
    return nullptr;
}

// Only the granted windows are reached: an access anywhere else would fault
// (the kernel grants no other port), so it behaves as a bus with nothing on
// it instead, as the simulated machine does: reads 0xFF, writes vanish.
std::uint8_t direct_inb(std::uint16_t port) {
    if (!plat_detail::direct_port_granted(port)) return kOpenBus;
    if (std::uint8_t* last = last_status_of(port)) return plat_paced_status_read(g_bus.in, port, *last);
    plat_idle_activity();
    return g_bus.in(port);
}

void direct_outb(std::uint16_t port, std::uint8_t value) {
    if (!plat_detail::direct_port_granted(port)) return;
    plat_idle_activity();
    for (unsigned i = 0; i < std::size(kBases); ++i)
        if (port == kBases[i] + kEcr) g_ecr_written = g_ecr_written | (1u << i);
    g_bus.out(port, value);
}

void direct_outsb(std::uint16_t port, const std::uint8_t* bytes, std::size_t count) {
    if (count == 0 || !plat_detail::direct_port_granted(port)) return;
    plat_idle_activity();
    g_bus.out_string(port, bytes, count);
}

#if PECP_DIRECT_IO

inline std::uint8_t port_in(std::uint16_t port) {
    std::uint8_t value;
    asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void port_out(std::uint16_t port, std::uint8_t value) {
    asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

void port_out_string(std::uint16_t port, const std::uint8_t* bytes, std::size_t count) {
    asm volatile("rep outsb" : "+S"(bytes), "+c"(count) : "d"(port) : "memory");
}

constexpr plat_detail::PortBus kProcessorBus{port_in, port_out, port_out_string};

// The windows that direct_port_granted() admits: DSR and DCR, and the three
// ECP registers, of each base.
void set_windows(int on) {
    for (std::uint16_t base : kBases) {
        ioperm(base + kDsr, 2, on);
        ioperm(base + kEcpWindow, 3, on);
    }
}

#endif

// Leaving on Ctrl-C / SIGTERM puts every port this program switched back in
// PS/2 mode (a read-modify-write of the ECR mode bits); ports it never
// switched are not touched. A plain stop leaves the port as it is, as a PC
// whose program ended.
void direct_stop(bool to_ps2) {
    if (to_ps2) {
        for (unsigned i = 0; i < std::size(kBases); ++i) {
            if (!(g_ecr_written & (1u << i))) continue;
            std::uint16_t ecr = kBases[i] + kEcr;
            g_bus.out(ecr, static_cast<std::uint8_t>((g_bus.in(ecr) & ~ECP_ECR_MODE_MASK) | kEcrModePs2));
        }
    }
    g_ecr_written = 0;
#if PECP_DIRECT_IO
    if (g_bus.in == kProcessorBus.in) set_windows(0);
#endif
}

// No `idle`: a real port cannot wake a sleeper, so the pacing naps.
constexpr PortBackend kDirect{direct_inb, direct_outb, direct_outsb, direct_stop};

}  // namespace

const PortBackend* plat_detail::direct_backend(const PortBus& bus) {
    g_bus = bus;
    g_ecr_written = 0;
    // Nothing read yet: the first poll of each register is news.
    for (auto& last : g_last_status) last[0] = last[1] = 0;
    return &kDirect;
}

const PortBackend* port_direct_start() {
#if PECP_DIRECT_IO
    for (std::uint16_t base : kBases) {
        if (ioperm(base + kDsr, 2, 1) != 0 || ioperm(base + kEcpWindow, 3, 1) != 0) {
            int error = errno;
            set_windows(0);
            if (error == EPERM || error == EACCES)
                refuse("no permission to use the parallel port's I/O ports (run as root)");
            refuse(std::string("this system grants no access to I/O ports (") + std::strerror(error) + ")");
        }
    }
    // Reading only, so nothing on the bus is disturbed: an address with no
    // chip behind it reads the open bus, 0xFF. A real ECR never reads so
    // (mode 111 with the FIFO both full and empty), nor does the control
    // register of a port the BIOS has set up.
    bool any = false;
    for (std::uint16_t base : kBases)
        if (port_in(base + kDcr) != kOpenBus || port_in(base + kEcr) != kOpenBus) any = true;
    if (!any) {
        set_windows(0);
        refuse("no parallel port answers at 0x378, 0x278 or 0x3BC");
    }
    return plat_detail::direct_backend(kProcessorBus);
#else
    refuse("this computer has no x86 port I/O instructions");
#endif
}
