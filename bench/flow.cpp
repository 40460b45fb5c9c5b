// The benchmarks' shared pieces: see flow.h.
#include "bench/flow.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/monotonic.h"
#include "platform/internal.h"
#include "platform/port_backend.h"
#include "platform/port_sim.h"
#include "sim/machine.h"
#include "sim/settings.h"

namespace bench {

// Streams counting bytes from one forked process to another through the simulated port's FIFO and
// times them in the reader. The processor pair lives in this process's memory: use_cpus must set
// it before a measurement forks, since the children inherit it and apply it with pin. Each child
// plugs in its own end of a shared cable, and pipes carry the reader's readiness and its result to
// the parent.
std::uint64_t now_ns() { return static_cast<std::uint64_t>(monotonic_ns()); }

const PortBackend* plug(const std::string& text) {
    sim::Settings s;
    std::string error;
    if (!sim::parse_settings(text, s, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(2);
    }
    plat_port = port_sim_start(s);
    return plat_port;
}

namespace {

void set_mode(const PortBackend* p, int mode) {
    // The mode fills the top three bits, so mode 1 lands as 0x20; the low five bits are written
    // back as read.
    p->outb(kEcr, static_cast<std::uint8_t>((p->inb(kEcr) & 0x1F) | (mode << 5)));
}

}  // namespace

void enter_ecp(const PortBackend* p, bool reverse, std::uint8_t lines) {
    p->outb(kEcr, 0x34);
    set_mode(p, ECP_MODE_PS2);
    // 0xD0 clears the four control lines and the direction bit, so nothing of the old state
    // survives. An ECP port takes a direction change in PS/2 mode, hence before ECP mode is set.
    p->outb(kDcr, static_cast<std::uint8_t>((p->inb(kDcr) & 0xD0) | lines | (reverse ? ECP_DCR_REVERSE : 0)));
    set_mode(p, ECP_MODE_ECP);
}

namespace {
int g_cpu[2] = {-1, -1};
}  // namespace

void use_cpus(int first, int second) {
    g_cpu[0] = first;
    g_cpu[1] = second;
}

int cpu_of(int side) { return g_cpu[side]; }

std::vector<std::pair<int, int>> cpu_pairs() {
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    if (cpus.size() < 2) return {{-1, -1}};
    std::vector<std::pair<int, int>> pairs;
    // With eight processors the indexes are 1, 4 and 7; with two they are all 1, and the duplicate
    // check leaves one pair.
    for (std::size_t i : {std::size_t{1}, cpus.size() / 2, cpus.size() - 1}) {
        std::pair<int, int> p{cpus[0], cpus[i]};
        if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(p);
    }
    return pairs;
}

void pin(int side) {
    if (g_cpu[side] < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(g_cpu[side], &set);
    sched_setaffinity(0, sizeof set, &set);
}

Pipe::Pipe() {
    if (pipe(fd) != 0) std::exit(1);
}

void send_bytes(int fd, const void* v, std::size_t size) {
    // A short write counts as a failure, so a reader is never left with part of a value unnoticed.
    if (write(fd, v, size) != static_cast<ssize_t>(size)) std::exit(1);
}
bool receive_bytes(int fd, void* v, std::size_t size) { return read(fd, v, size) == static_cast<ssize_t>(size); }

// (The watcher's pictures come four times a second; it looks far more often.)
double fifo_throughput(int depth, std::uint64_t total, bool watched) {
    // Taken before the forks, so both children get the same cable name.
    const std::string name = "bench-flow-" + std::to_string(getpid()) + "-" + std::to_string(depth);
    const std::string settings = "cable=" + name + ",fifo=" + std::to_string(depth);
    Pipe result, ready;
    pid_t reader = fork();
    if (reader == 0) {
        pin(0);
        const PortBackend* p = plug(settings);
        enter_ecp(p, true, 0);
        send_value<int>(ready.fd[1], 1);
        std::uint64_t got = 0, start = 0, bad = 0;
        std::uint8_t expect = 0;
        // Both sides move whole FIFO loads: a total of 40 at depth 16 becomes 48 bytes.
        while (got < total) {
            while (!(p->inb(kEcr) & ECP_ECR_FULL)) {
            }
            if (got == 0) start = now_ns();
            for (int i = 0; i < depth; ++i) {
                std::uint8_t v = p->inb(kFifo);
                bad += v != expect;
                expect = static_cast<std::uint8_t>(expect + 1);
            }
            got += static_cast<std::uint64_t>(depth);
        }
        std::uint64_t ns = now_ns() - start;
        // The clock started with the first load already in the FIFO, so that load is left out: 48
        // bytes at depth 16 count as 32.
        send_value<double>(result.fd[1], bad ? -1.0 : static_cast<double>(got - depth) * 1e9 / static_cast<double>(ns));
        p->stop(false);
        _exit(0);
    }
    // The writer is forked only once the reader is in reverse ECP mode.
    receive_value<int>(ready.fd[0]);
    pid_t writer = fork();
    if (writer == 0) {
        pin(1);
        const PortBackend* p = plug(settings);
        enter_ecp(p, false, ECP_DCR_INIT);
        std::uint8_t next = 0;
        for (std::uint64_t sent = 0; sent < total; sent += static_cast<std::uint64_t>(depth)) {
            while (!(p->inb(kEcr) & ECP_ECR_EMPTY)) {
            }
            for (int i = 0; i < depth; ++i) p->outb(kFifo, next++);
        }
        // The last load must leave this FIFO before the end is stopped.
        while (!(p->inb(kEcr) & ECP_ECR_EMPTY)) {
        }
        p->stop(false);
        _exit(0);
    }
    pid_t watcher = -1;
    if (watched) {
        watcher = fork();
        if (watcher == 0) {
            sim::EndView ends[2];
            std::string error;
            for (;;) {
                if (!sim::inspect_cable(name, ends, error)) std::exit(1);
                timespec pause{0, 1'000'000};
                nanosleep(&pause, nullptr);
            }
        }
    }
    double rate = receive_value<double>(result.fd[0]);
    waitpid(reader, nullptr, 0);
    waitpid(writer, nullptr, 0);
    if (watcher > 0) {
        // The watcher loops without end, so it is killed, then reaped.
        kill(watcher, SIGKILL);
        waitpid(watcher, nullptr, 0);
    }
    return rate;
}

}  // namespace bench
