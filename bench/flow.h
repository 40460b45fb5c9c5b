// What the benchmarks share: the simulated machine plugged in as a program's
// start does, the processor pairs a measurement runs on, and the raw FIFO
// byte flow between two processes (the yardstick of the end-to-end figures).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/ecp_port.h"

struct PortBackend;

namespace bench {

constexpr std::uint16_t kBase = 0x378;
constexpr std::uint16_t kDsr = kBase + ECP_REG_DSR;
constexpr std::uint16_t kDcr = kBase + ECP_REG_DCR;
constexpr std::uint16_t kFifo = kBase + ECP_REG_FIFO;
constexpr std::uint16_t kEcr = kBase + ECP_REG_ECR;

std::uint64_t now_ns();

// Plugs this process's machine in (PECP_SIM text `settings`) and installs it
// as the platform's port, as a program's start does, so that the idle pacing
// works as it does there.
const PortBackend* plug(const std::string& settings);
// Into ECP mode the way the driver goes: lines, direction, then mode.
void enter_ecp(const PortBackend* p, bool reverse, std::uint8_t lines);

// The two processes of a measurement run on two fixed processors, the same
// for everything compared, so that a ratio compares like with like. Which
// two matters a great deal (two cores that share a cache pass a line many
// times faster than two that do not), and on a virtual machine the same pair
// of processor numbers need not stay the same pair of cores: several pairs
// are measured.
std::vector<std::pair<int, int>> cpu_pairs();
// The pair the next measurements run on; -1, -1: wherever the scheduler puts them.
void use_cpus(int first, int second);
// Pins the calling process to processor `side` (0 or 1) of that pair.
void pin(int side);
// The processor of `side` in the pair, or -1.
int cpu_of(int side);

// A pipe between a benchmark and its children, for values sent whole.
struct Pipe {
    int fd[2];
    Pipe();
};
void send_bytes(int fd, const void* v, std::size_t size);
bool receive_bytes(int fd, void* v, std::size_t size);
template <typename T>
void send_value(int fd, T v) {
    send_bytes(fd, &v, sizeof v);
}
template <typename T>
T receive_value(int fd) {
    T v{};
    if (!receive_bytes(fd, &v, sizeof v)) return T{};
    return v;
}

// Bytes per second through one load-paced stream of the simulated machine,
// FIFOs of `depth`: the writer waits for an empty FIFO and writes `depth`
// bytes, the reader waits for a full one and reads them; measured by the
// reader from its first full FIFO to its last byte. `watched`: a third
// process looks at the cable as `lptcable show --watch` does, a thousand
// times a second. -1 when a byte arrived wrong.
double fifo_throughput(int depth, std::uint64_t total, bool watched = false);

}  // namespace bench
