// Benchmarks of the simulated machine, through the `sim` port backend as the
// programs use it: two processes, one per simulated PC, on one cable.
//
//   sim_fifoN_MBps_P      unthrottled FIFO loads, writer: wait for ECR empty,
//                         N byte writes; reader: wait for ECR full, N byte reads
//   ideal_fifoN_MBps_P    the same pacing on the simplest lock-free model there
//                         is (a shared ring, one atomic index per side): what
//                         two processes can do at all on those two processors
//   sim_vs_ideal_fifoN_P  the ratio of the two, measured in the same run
//                         (P: slowest_pair / fastest_pair, see cpu_pairs)
//   sim_idle_cpu_pct      CPU used by a program that only polls the status
//                         lines for 2 s while nothing changes (after the first
//                         idle spell, i.e. in the steady state of waiting)
//   sim_wake_latency_us   how long such a program takes to see the other side
//                         change a line (mean and worst of a series)
//   sim_fifo16_watched_vs_unwatched  a FIFO-16 stream with the cable looked at
//                         as lptcable does (far more often), against without
//   direct_idle_cpu_pct,  the same two for the direct backend (a real port),
//   direct_wake_latency_us  over a bus of memory cells instead of port
//                         instructions, a thread of this process as the peer
//                         (the CPU figure: the quietest of three seconds)
//
// This machine is shared and noisy: each throughput is the best of a few
// rounds, the sim and the reference taking turns.
// Prints one "NAME = VALUE" line per figure.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/flow.h"
#include "common/ecp_port.h"
#include "common/monotonic.h"
#include "platform/internal.h"
#include "platform/port_backend.h"
#include "sim/machine.h"
#include "sim/settings.h"

namespace {
using namespace bench;

// The reference: a ring in shared memory and one index per side, each on a
// cache line of its own; the same loads, paced the same way (the writer
// waits until everything it wrote has crossed into a receiver FIFO of
// `depth`, the reader until it holds `depth` bytes).
double ideal_throughput(int depth, std::uint64_t total) {
    struct Shared {
        alignas(64) std::atomic<std::uint64_t> w;
        alignas(64) std::atomic<std::uint64_t> r;
        alignas(64) std::uint8_t ring[4096];
    };
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) std::exit(1);
    Shared* sh = new (mem) Shared{};
    const std::uint64_t d = static_cast<std::uint64_t>(depth);
    Pipe result;
    pid_t reader = fork();
    if (reader == 0) {
        pin(0);
        std::uint64_t r = 0, start = 0, bad = 0;
        std::uint8_t expect = 0;
        while (r < total) {
            while (sh->w.load(std::memory_order_acquire) - r < d) {
            }
            if (r == 0) start = now_ns();
            for (std::uint64_t i = 0; i < d; ++i) {
                bad += sh->ring[(r + i) & 4095] != expect;
                expect = static_cast<std::uint8_t>(expect + 1);
            }
            r += d;
            sh->r.store(r, std::memory_order_release);
        }
        std::uint64_t ns = now_ns() - start;
        send_value<double>(result.fd[1], bad ? -1.0 : static_cast<double>(r - d) * 1e9 / static_cast<double>(ns));
        _exit(0);
    }
    pid_t writer = fork();
    if (writer == 0) {
        pin(1);
        std::uint64_t w = 0;
        std::uint8_t next = 0;
        while (w < total) {
            while (w - sh->r.load(std::memory_order_acquire) > d) {
            }
            for (std::uint64_t i = 0; i < d; ++i) sh->ring[(w + i) & 4095] = next++;
            w += d;
            sh->w.store(w, std::memory_order_release);
        }
        _exit(0);
    }
    double rate = receive_value<double>(result.fd[0]);
    waitpid(reader, nullptr, 0);
    waitpid(writer, nullptr, 0);
    munmap(mem, sizeof(Shared));
    return rate;
}

// CPU time of this process, as the scheduler counts it.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A program waiting for its peer: reads the status word (DSR, then ECR) in
// a loop. Reports its own CPU time over `seconds` of nothing happening, then
// for each change the other side makes, how long it took to see it.
void idle_figures(double& cpu_pct, double& mean_us, double& worst_us) {
    const std::string cable = "cable=bench-idle-" + std::to_string(getpid());
    Pipe report, go;
    constexpr int kChanges = 20;
    const PortBackend* driver = nullptr;
    pid_t poller = fork();
    if (poller == 0) {
        const PortBackend* p = plug(cable);
        p->outb(kEcr, 0x34);
        send_value<int>(report.fd[1], 1);
        // A first idle spell, then two seconds of nothing new.
        std::uint64_t settle = now_ns();
        while (now_ns() - settle < 100'000'000u) {
            p->inb(kDsr);
            p->inb(kEcr);
        }
        const double cpu_before = cpu_seconds();
        std::uint64_t start = now_ns();
        std::uint8_t first = p->inb(kDsr);
        while (now_ns() - start < 2'000'000'000u) {
            if (p->inb(kDsr) != first) break;
            p->inb(kEcr);
        }
        const double cpu_used = cpu_seconds() - cpu_before;
        double wall = static_cast<double>(now_ns() - start) / 1e9;
        send_value<double>(report.fd[1], cpu_used / wall * 100.0);
        // Changes of nStrobe, each after a quiet spell long enough to nap.
        std::uint8_t seen = p->inb(kDsr);
        for (int i = 0; i < kChanges; ++i) {
            send_value<int>(report.fd[1], i);
            for (;;) {
                std::uint8_t v = p->inb(kDsr);
                p->inb(kEcr);
                if (v != seen) {
                    seen = v;
                    break;
                }
            }
            send_value<std::uint64_t>(report.fd[1], now_ns());
        }
        p->stop(false);
        _exit(0);
    }
    receive_value<int>(report.fd[0]);
    driver = plug(cable);
    driver->outb(kEcr, 0x34);
    cpu_pct = receive_value<double>(report.fd[0]);
    std::vector<double> latencies;
    for (int i = 0; i < kChanges; ++i) {
        receive_value<int>(report.fd[0]);
        timespec quiet{0, 50'000'000 + (i % 5) * 7'000'000};
        nanosleep(&quiet, nullptr);
        std::uint64_t changed = now_ns();
        driver->outb(kDcr, static_cast<std::uint8_t>(driver->inb(kDcr) ^ ECP_DCR_STROBE));
        std::uint64_t seen = receive_value<std::uint64_t>(report.fd[0]);
        latencies.push_back(static_cast<double>(seen - changed) / 1e3);
    }
    waitpid(poller, nullptr, 0);
    driver->stop(false);
    double sum = 0;
    for (double l : latencies) sum += l;
    mean_us = sum / static_cast<double>(latencies.size());
    worst_us = *std::max_element(latencies.begin(), latencies.end());
}

// The direct backend's idle pacing as a program on a real port meets it:
// the status registers are memory cells that a thread of this process, the
// peer, changes now and then; the port instructions cost nothing here, so
// the CPU figure is the pacing's own.
std::atomic<std::uint8_t> g_bus_dsr{0x7F};
std::uint8_t bus_in(std::uint16_t port) { return port == kDsr ? g_bus_dsr.load(std::memory_order_relaxed) : 0x35; }
void bus_out(std::uint16_t, std::uint8_t) {}
void bus_out_string(std::uint16_t, const std::uint8_t*, std::size_t) {}

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void direct_idle_figures(double& cpu_pct, double& mean_us, double& worst_us) {
    constexpr int kChanges = 20;
    const PortBackend* saved = plat_port;
    const PortBackend* p = plat_port = plat_detail::direct_backend({bus_in, bus_out, bus_out_string});
    std::atomic<std::uint64_t> changed_at{0};
    std::atomic<int> asked{-1};
    std::vector<double> latencies;
    std::thread peer([&] {
        for (int i = 0; i < kChanges; ++i) {
            while (asked.load() != i) std::this_thread::yield();
            timespec quiet{0, 50'000'000 + (i % 5) * 7'000'000};
            nanosleep(&quiet, nullptr);
            changed_at.store(now_ns());
            g_bus_dsr.fetch_xor(ECP_DSR_NACK);
        }
    });
    std::uint64_t settle = now_ns();
    while (now_ns() - settle < 100'000'000u) p->inb(kDsr);
    // Three spells of a second; this machine is shared, so the quietest counts.
    cpu_pct = 100.0;
    for (int spell = 0; spell < 3; ++spell) {
        const double cpu_before = thread_cpu_seconds();
        const std::uint64_t start = now_ns();
        while (now_ns() - start < 1'000'000'000u) {
            p->inb(kDsr);
            p->inb(kEcr);
        }
        const double wall = static_cast<double>(now_ns() - start) / 1e9;
        cpu_pct = std::min(cpu_pct, (thread_cpu_seconds() - cpu_before) / wall * 100.0);
    }
    std::uint8_t seen = p->inb(kDsr);
    for (int i = 0; i < kChanges; ++i) {
        asked.store(i);
        std::uint8_t v;
        while ((v = p->inb(kDsr)) == seen) p->inb(kEcr);
        seen = v;
        latencies.push_back(static_cast<double>(now_ns() - changed_at.load()) / 1e3);
    }
    peer.join();
    plat_port = saved;
    double sum = 0;
    for (double l : latencies) sum += l;
    mean_us = sum / static_cast<double>(latencies.size());
    worst_us = *std::max_element(latencies.begin(), latencies.end());
}

}  // namespace

struct PairFigures {
    int cpu[2];
    double sim16 = 0, ideal16 = 0, sim32 = 0, ideal32 = 0;
};

void print_pair(const char* which, const PairFigures& f) {
    std::printf("sim_fifo16_MBps_%s_pair = %.1f\n", which, f.sim16 / 1e6);
    std::printf("ideal_fifo16_MBps_%s_pair = %.1f\n", which, f.ideal16 / 1e6);
    std::printf("sim_vs_ideal_fifo16_%s_pair = %.2f\n", which, f.sim16 / f.ideal16);
    std::printf("sim_fifo32_MBps_%s_pair = %.1f\n", which, f.sim32 / 1e6);
    std::printf("ideal_fifo32_MBps_%s_pair = %.1f\n", which, f.ideal32 / 1e6);
    std::printf("sim_vs_ideal_fifo32_%s_pair = %.2f\n", which, f.sim32 / f.ideal32);
}

int main() {
    constexpr std::uint64_t kBytes = 16u << 20;
    constexpr int kRounds = 3;
    std::vector<PairFigures> figures;
    for (auto [a, b] : cpu_pairs()) {
        PairFigures f{{a, b}};
        use_cpus(a, b);
        for (int round = 0; round < kRounds; ++round) {
            f.ideal16 = std::max(f.ideal16, ideal_throughput(16, kBytes));
            f.sim16 = std::max(f.sim16, fifo_throughput(16, kBytes));
            f.ideal32 = std::max(f.ideal32, ideal_throughput(32, kBytes));
            f.sim32 = std::max(f.sim32, fifo_throughput(32, kBytes));
        }
        figures.push_back(f);
    }
    use_cpus(-1, -1);
    auto by_reference = [](const PairFigures& x, const PairFigures& y) { return x.ideal16 < y.ideal16; };
    const PairFigures slowest = *std::min_element(figures.begin(), figures.end(), by_reference);
    const PairFigures fastest = *std::max_element(figures.begin(), figures.end(), by_reference);
    double plain16 = 0, watched16 = 0;
    for (int round = 0; round < kRounds; ++round) {
        plain16 = std::max(plain16, fifo_throughput(16, kBytes));
        watched16 = std::max(watched16, fifo_throughput(16, kBytes, true));
    }
    double cpu = 0, mean = 0, worst = 0;
    idle_figures(cpu, mean, worst);
    print_pair("slowest", slowest);
    print_pair("fastest", fastest);
    std::printf("sim_idle_cpu_pct = %.2f\n", cpu);
    std::printf("sim_wake_latency_mean_us = %.0f\n", mean);
    std::printf("sim_wake_latency_worst_us = %.0f\n", worst);
    std::printf("sim_fifo16_watched_vs_unwatched = %.2f\n", watched16 / plain16);
    direct_idle_figures(cpu, mean, worst);
    std::printf("direct_idle_cpu_pct = %.2f\n", cpu);
    std::printf("direct_wake_latency_mean_us = %.0f\n", mean);
    std::printf("direct_wake_latency_worst_us = %.0f\n", worst);
    bool ok = true;
    for (const PairFigures& f : figures) ok = ok && f.sim16 > 0 && f.sim32 > 0 && f.ideal16 > 0 && f.ideal32 > 0;
    ok = ok && plain16 > 0 && watched16 > 0;
    return ok ? 0 : 1;
}
