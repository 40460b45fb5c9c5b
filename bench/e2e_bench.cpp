// End-to-end benchmarks: the programs as a user runs them, two QRVL
// processes on a private simulated cable, each in a directory of its own,
// one sending a file the other receives.
//
//   e2e_unthrottled_MBps   a 64 MiB file with byte_ns=0, from the sender's
//                          first block to the receiver's Done line
//   e2e_raw_fifo16_MBps    the simulated machine's raw FIFO byte flow (FIFOs of
//                          16, load-paced) on the same two processors
//   e2e_vs_raw             the first divided by the second, the raw flow
//                          measured just before and just after each transfer
//                          (their mean), twice per processor pair; the median
//                          of those ratios, and the other two figures are
//                          that round's
//   e2e_efficiency_2MBps   payload rate over the line rate with byte_ns=500
//                          on both ends (a 2 MB/s line), 16 MiB, best of two
//   e2e_cpu_lost_pct       per cent of either of those two processors that
//                          the machine itself took (interrupts, the host),
//                          seen by a program that never sleeps
//   e2e_isa_efficiency     payload rate with io_ns=1000 on both ends (every
//                          port access an ISA bus cycle) over one byte per
//                          io_ns (1 MB/s), 4 MiB, best of two
//   peak_rss_MB            peak resident memory of either program during the
//                          64 MiB transfers
//   idle_cpu_pct           processor time of a waiting QRVL and a waiting
//                          ecptest over 10 s, per cent of one core, the larger
//                          of the two, measured at the end of a minute of idling
//   pickup_latency_us      how long a waiting QRVL takes to answer a peer's
//                          request (its lines show ready), median of several:
//                          the first after that minute, the others after
//                          kPickupIdle each, well past the point where the
//                          pacing's sleeps stop growing
//   pickup_latency_after_minute_us  that first one alone
//
// The transfers run pinned to one pair of processors after another (see
// bench::cpu_pairs), this benchmark itself on neither. Every received file is
// compared with the one sent. Prints one "NAME = VALUE" line per figure and
// exits 1 when something failed.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/flow.h"
#include "tests/system/harness.h"
#include "tests/system/qrvl_texts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Program;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int32_t kBlock = 4000;
constexpr auto kIdleMinute = 60s;
constexpr auto kCpuWindow = 10s;
constexpr auto kPickupIdle = 3s;
constexpr int kPickups = 7;

bool g_failed = false;

void failed(const std::string& what) {
    // The end of a transcript says what went wrong; its progress lines do not.
    const std::size_t keep = 3000;
    const std::string shown = what.size() > keep ? "..." + what.substr(what.size() - keep) : what;
    std::fprintf(stderr, "e2e_bench: %s\n", shown.c_str());
    g_failed = true;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs the calling process on `cpu` (-1: every processor but the pair's),
// which a program started next inherits.
void run_on(int cpu) {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return;
    static cpu_set_t everything = all;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) {
        CPU_SET(cpu, &set);
    } else {
        set = everything;
        for (int side = 0; side < 2; ++side)
            if (bench::cpu_of(side) >= 0) CPU_CLR(bench::cpu_of(side), &set);
        if (CPU_COUNT(&set) == 0) set = everything;
    }
    sched_setaffinity(0, sizeof set, &set);
}

// A file of `size` bytes of no particular pattern.
void make_file(const fs::path& path, std::int64_t size) {
    std::vector<std::uint64_t> words(static_cast<std::size_t>(size / 8));
    std::uint64_t x = static_cast<std::uint64_t>(size) * 0x9E3779B97F4A7C15ULL + 1;
    for (auto& w : words) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    return qrvl_texts::read_file(a) == qrvl_texts::read_file(b);
}

// A number from /proc/PID/status ("VmHWM:  1234 kB"), or -1.
long long status_field(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
    return -1;
}

// Nanoseconds of processor time the process has had, as the scheduler
// counts it (finer than the clock ticks of /proc/PID/stat).
long long runtime_ns(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    f >> ns;
    return ns;
}

// Reads both programs' output until `text` shows in `p`'s after `from`;
// the other's is read too, so that neither blocks on a full pipe. Looks
// every millisecond; false after `timeout`.
bool wait_reading_both(Program& p, Program& other, const std::string& text, std::size_t from,
                       std::chrono::seconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < static_cast<double>(timeout.count())) {
        const std::size_t have = p.mark();  // read what came, then look in it
        if (p.wait_for(text, 0ms, from)) return true;
        // Only what comes next can hold it, with the end of what came.
        if (have > from + text.size()) from = have - text.size();
        other.out();
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

struct Transfer {
    double rate_Bps = 0;  // payload bytes after the first block, per second
    long long peak_rss_kB = 0;
};

// One file of `size` bytes from QRVL to QRVL, both with PECP_SIM `settings`.
Transfer transfer(const std::string& settings, std::int64_t size) {
    static int count = 0;
    const std::string cable = harness::unique_cable("e2e" + std::to_string(++count));
    qrvl_texts::Scratch scratch;
    const fs::path from = scratch.dir("a"), to = scratch.dir("b");
    const std::string name = "data.bin";
    make_file(from / name, size);

    Transfer t;
    run_on(bench::cpu_of(0));
    auto receiver = qrvl_texts::start_qrvl(cable, settings, {}, {to.string()});
    run_on(-1);
    if (!receiver->wait_for("Waiting for incoming connection...", qrvl_texts::kWallStart)) {
        failed("the receiving QRVL did not start: " + receiver->transcript());
        return t;
    }
    run_on(bench::cpu_of(1));
    auto sender = qrvl_texts::start_qrvl(cable, settings, {name}, {from.string()});
    run_on(-1);
    const std::string first = "[" + name + "] block 1/";
    if (!wait_reading_both(*sender, *receiver, first, 0, 60s)) {
        failed("no first block: " + sender->transcript());
        return t;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!wait_reading_both(*receiver, *sender, "Done! [" + name + "]", 0, 600s)) {
        failed("no Done line: " + receiver->transcript());
        return t;
    }
    const double elapsed = seconds_since(start);
    wait_reading_both(*sender, *receiver, "Waiting for incoming data...", 0, 60s);
    t.rate_Bps = static_cast<double>(size - kBlock) / elapsed;
    t.peak_rss_kB = std::max(status_field(sender->pid(), "VmHWM"), status_field(receiver->pid(), "VmHWM"));
    if (!same_bytes(from / name, to / name)) failed("the file arrived altered, PECP_SIM " + settings);
    if (qrvl_texts::quit(*sender) != 0 || qrvl_texts::quit(*receiver) != 0) failed("QRVL did not quit");
    return t;
}

// Per cent of a processor that this machine takes away from a program that
// never sleeps (interrupts, the host's own work), measured on `cpu` by a
// spinning clock watcher over `span`: every gap over 5 us between two looks
// at the clock. Two polling programs on a paced line lose the line's time
// when either of them is interrupted, so this bounds what any transfer can
// reach here.
double cpu_lost_pct(int cpu, std::chrono::milliseconds span) {
    run_on(cpu);
    const auto ns = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    const long long start = ns(), end = start + std::chrono::nanoseconds(span).count();
    long long prev = start, lost = 0;
    for (long long t = ns(); t < end; t = ns()) {
        if (t - prev > 5000) lost += t - prev;
        prev = t;
    }
    run_on(-1);
    return 100.0 * static_cast<double>(lost) / static_cast<double>(end - start);
}

struct IdleFigures {
    double cpu_pct = -1;
    double pickup_us = -1;         // median
    double first_pickup_us = -1;   // after the minute
};

// A waiting QRVL with the pickup peer on its cable, and a waiting ecptest
// on a cable of its own, left alone for a minute.
IdleFigures idle_figures() {
    IdleFigures f;
    const std::string qrvl_cable = harness::unique_cable("idle-qrvl");
    const std::string ecptest_cable = harness::unique_cable("idle-ecptest");
    qrvl_texts::Scratch scratch;
    auto qrvl = qrvl_texts::start_qrvl(qrvl_cable, {}, {}, {scratch.dir("q").string()});
    Program ecptest(ECPTEST_PATH, "cable=" + ecptest_cable, {}, {scratch.dir("e").string()});
    if (!qrvl->wait_for("Waiting for incoming connection...", qrvl_texts::kWallStart) ||
        !ecptest.wait_for("[Esc] to exit", qrvl_texts::kWallStart)) {
        failed("the waiting programs did not start: " + qrvl->transcript() + ecptest.transcript());
        return f;
    }
    Program peer(PICKUP_PEER_PATH, "cable=" + qrvl_cable);
    if (!peer.wait_for("ready\n", qrvl_texts::kWallStart)) {
        failed("the pickup peer did not start: " + peer.transcript());
        return f;
    }
    const auto idle_since = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(idle_since + kIdleMinute - kCpuWindow);
    const long long q0 = runtime_ns(qrvl->pid()), e0 = runtime_ns(ecptest.pid());
    const auto window = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kCpuWindow);
    const long long q1 = runtime_ns(qrvl->pid()), e1 = runtime_ns(ecptest.pid());
    const double wall_ns = seconds_since(window) * 1e9;
    f.cpu_pct = static_cast<double>(std::max(q1 - q0, e1 - e0)) / wall_ns * 100.0;
    if (q0 < 0 || e0 < 0) failed("no processor time to read");

    std::vector<double> pickups;
    for (int i = 0; i < kPickups; ++i) {
        if (i > 0) std::this_thread::sleep_for(kPickupIdle);
        const std::size_t mark = peer.mark();
        peer.send("go\n");
        if (!peer.wait_for("\n", qrvl_texts::kWallAnswer, mark)) break;
        const std::string answer = peer.out().substr(mark);
        long long ns = -1;
        if (std::sscanf(answer.c_str(), "pickup_ns %lld", &ns) != 1) {
            failed("no pickup: " + answer);
            break;
        }
        pickups.push_back(static_cast<double>(ns) / 1e3);
        std::fprintf(stderr, "pickup %d: %.0f us\n", i, static_cast<double>(ns) / 1e3);
    }
    if (pickups.size() != kPickups) return f;
    f.first_pickup_us = pickups.front();
    std::sort(pickups.begin(), pickups.end());
    f.pickup_us = pickups[pickups.size() / 2];
    peer.close_input();
    peer.wait_exit(qrvl_texts::kWallAnswer);
    if (qrvl_texts::quit(*qrvl) != 0) failed("QRVL did not quit");
    ecptest.send_esc();
    ecptest.wait_exit(qrvl_texts::kWallAnswer);
    return f;
}

}  // namespace

// With an argument, only that part runs (for profiling one of them):
// "unthrottled", "line", "isa" or "idle".
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    auto runs = [&](const char* part) { return only.empty() || only == part; };
    // Per pair, twice: the raw flow just before and just after the transfer,
    // each ratio taken against their mean. This machine's speed drifts (the
    // host moves the processors behind a pair), on a scale of seconds; a
    // ratio of figures taken minutes apart would measure the drift.
    constexpr int kRounds = 2;
    struct Round {
        double e2e = 0, raw = 0;
        double ratio() const { return e2e / raw; }
    };
    std::vector<Round> rounds;
    long long peak_rss_kB = 0;
    for (auto [a, b] : runs("unthrottled") ? bench::cpu_pairs() : std::vector<std::pair<int, int>>{}) {
        bench::use_cpus(a, b);
        run_on(-1);
        for (int round = 0; round < kRounds; ++round) {
            Round r;
            const double before = bench::fifo_throughput(16, 16 * kMiB);
            const Transfer t = transfer("", 64 * kMiB);
            const double after = bench::fifo_throughput(16, 16 * kMiB);
            r.e2e = t.rate_Bps;
            r.raw = (before + after) / 2;
            peak_rss_kB = std::max(peak_rss_kB, t.peak_rss_kB);
            std::fprintf(stderr, "e2e_bench: processors %d and %d: raw %.1f MB/s, e2e %.1f MB/s, raw %.1f MB/s: %.3f\n",
                         a, b, before / 1e6, r.e2e / 1e6, after / 1e6, r.ratio());
            rounds.push_back(r);
        }
    }
    // The paced transfers on the first pair: two programs that poll are
    // measured on two processors of their own, as on two PCs.
    const auto pair = bench::cpu_pairs().front();
    bench::use_cpus(pair.first, pair.second);
    run_on(-1);
    if (!rounds.empty()) {
        // The round of the median ratio.
        std::sort(rounds.begin(), rounds.end(), [](const Round& x, const Round& y) { return x.ratio() < y.ratio(); });
        const Round& median = rounds[rounds.size() / 2];
        std::printf("e2e_unthrottled_MBps = %.1f\n", median.e2e / 1e6);
        std::printf("e2e_raw_fifo16_MBps = %.1f\n", median.raw / 1e6);
        std::printf("e2e_vs_raw = %.2f\n", median.e2e / median.raw);
    }
    // The paced ones: the best of two transfers each.
    auto best_of_two = [](const std::string& settings, std::int64_t size) {
        return std::max(transfer(settings, size).rate_Bps, transfer(settings, size).rate_Bps);
    };
    if (runs("line")) {
        std::printf("e2e_efficiency_2MBps = %.3f\n", best_of_two("byte_ns=500", 16 * kMiB) / 2e6);
        // What this machine takes from the two polling programs' processors.
        const double lost = std::max(cpu_lost_pct(pair.first, 1000ms), cpu_lost_pct(pair.second, 1000ms));
        std::printf("e2e_cpu_lost_pct = %.2f\n", lost);
    }
    if (runs("isa")) std::printf("e2e_isa_efficiency = %.3f\n", best_of_two("io_ns=1000", 4 * kMiB) / 1e6);
    bench::use_cpus(-1, -1);
    run_on(-1);
    if (runs("idle")) {
        const IdleFigures idle = idle_figures();
        std::printf("idle_cpu_pct = %.2f\n", idle.cpu_pct);
        std::printf("pickup_latency_us = %.0f\n", idle.pickup_us);
        std::printf("pickup_latency_after_minute_us = %.0f\n", idle.first_pickup_us);
    }
    if (runs("unthrottled")) std::printf("peak_rss_MB = %.1f\n", static_cast<double>(peak_rss_kB) / 1024.0);
    return g_failed ? 1 : 0;
}
