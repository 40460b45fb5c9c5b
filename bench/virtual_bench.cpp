// Benchmarks of the simulated world (PECP_SIM clock=virtual): two QRVL
// programs on one virtual clock, each in a directory of its own, the
// received file compared with the one sent.
//
//   virtual_transfer_speedup  virtual seconds over wall seconds of a session
//                             that sends a 4 MB file (io_ns=1000, the
//                             default): from the sender's start, through the
//                             hello, the rate test and the file, until the
//                             world stands still again; median of three
//   virtual_idle_day_wall_s   wall seconds from the start of a sender with
//                             join_s=86400, which a waiting receiver waits a
//                             virtual day for, to the receiver's Done line of
//                             its one file; median of three
//   virtual_isa_efficiency    payload rate over 1 MB/s (one byte per io_ns):
//                             the 100 blocks by which a 101-block session
//                             outgrows a 1-block one, over the virtual time
//                             they add to the receiver's last change on the
//                             cable (its trace's last time). Exact: the same
//                             on every run and machine (the runs must agree)
//
// Prints one "NAME = VALUE" line per figure and exits 1 when something
// failed.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine.h"
#include "tests/system/harness.h"
#include "tests/system/qrvl_texts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBlock = 4000;
constexpr std::int64_t kManyBlocks = 1000;  // 4 MB
constexpr std::int64_t kTracedBlocks = 101;
constexpr int kRuns = 3;

bool g_failed = false;

void failed(const std::string& what) {
    const std::size_t keep = 3000;
    const std::string shown = what.size() > keep ? "..." + what.substr(what.size() - keep) : what;
    std::fprintf(stderr, "virtual_bench: %s\n", shown.c_str());
    g_failed = true;
}

// The world of `cable` once it stands still with `ends` programs in it
// (every program waits with nothing to wake it but the other or a key),
// reading both programs' output meanwhile so that neither blocks on a full
// pipe. False after `timeout` of wall time.
bool await_still(const std::string& cable, int ends, std::vector<harness::Program*> programs, sim::WorldView& out,
                 std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        for (harness::Program* p : programs) p->out();
        sim::EndView view[2];
        sim::CableWorldView world;
        std::string error;
        if (sim::inspect_cable(cable, view, error, &world) && world.present &&
            world.world.state == sim::WorldState::still) {
            int present = 0;
            for (const sim::WorldEndView& e : world.world.end) present += e.state != sim::EndState::absent;
            if (present >= ends) {
                out = world.world;
                return true;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::uint64_t latest_clock(const sim::WorldView& w) { return std::max(w.end[0].clock_ns, w.end[1].clock_ns); }

struct Session {
    bool ok = false;
    double wall_s = 0;           // from the sender's start to the end looked for
    std::uint64_t virtual_ns = 0;  // from the sender's joining to the world standing still after it
    std::uint64_t last_change_ns = 0;  // traced: the receiver's last change on the cable
};

// A receiver alone in the world until it stands still, then a sender of one
// file of `size` bytes with `sender_settings`. With `until_done`, the wall
// time ends at the receiver's Done line; else once the world stands still
// again after the transfer. With `traced`, the receiver keeps a trace, and
// both are ended as they rest (SIGTERM: a quit says goodbye on the cable).
// The world's clocks where it stands still are no measure of the transfer:
// each program waits out the tick it last looked at, so they end on ticks.
Session session(std::int64_t size, const std::string& sender_settings, bool until_done, bool traced = false) {
    static int count = 0;
    Session s;
    const std::string cable = harness::unique_cable("virtual" + std::to_string(++count));
    qrvl_texts::Scratch scratch;
    const fs::path from = scratch.dir("a"), to = scratch.dir("b");
    const std::string name = "data.bin";
    qrvl_texts::write_file(from / name, qrvl_texts::pattern_bytes(static_cast<std::size_t>(size), 7));

    const fs::path trace = scratch.path() / "rx.vcd";
    auto receiver = qrvl_texts::start_qrvl(cable, traced ? "clock=virtual,trace=" + trace.string() : "clock=virtual",
                                           {}, {to.string()});
    sim::WorldView before, after;
    if (!await_still(cable, 1, {receiver.get()}, before, 60s)) {
        failed("the receiver never came to wait: " + receiver->transcript());
        return s;
    }
    const auto start = Clock::now();
    auto sender = qrvl_texts::start_qrvl(cable, "clock=virtual" + sender_settings, {name}, {from.string()});
    const std::string done = "Done! [" + name + "]";
    if (until_done) {
        if (!receiver->wait_for(done, qrvl_texts::kWallTransfer)) {
            failed("no Done line: " + receiver->transcript());
            return s;
        }
        s.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (!await_still(cable, 2, {receiver.get(), sender.get()}, after, 600s) ||
        receiver->out().find(done) == std::string::npos) {
        failed("the transfer did not end: " + sender->transcript() + receiver->transcript());
        return s;
    }
    if (!until_done) s.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    s.virtual_ns = latest_clock(after) - latest_clock(before);
    if (qrvl_texts::read_file(to / name) != qrvl_texts::read_file(from / name)) {
        failed("the file arrived altered, size " + std::to_string(size));
        return s;
    }
    if (traced) {
        for (harness::Program* p : {sender.get(), receiver.get()}) {
            p->signal(SIGTERM);
            p->wait_exit(qrvl_texts::kWallAnswer);
        }
        const std::string vcd = qrvl_texts::read_file(trace);
        const std::size_t at = vcd.rfind("\n#");
        if (at == std::string::npos) {
            failed("no times in the receiver's trace");
            return s;
        }
        s.last_change_ns = std::stoull(vcd.substr(at + 2));
    } else if (qrvl_texts::quit(*sender) != 0 || qrvl_texts::quit(*receiver) != 0) {
        failed("QRVL did not quit");
    }
    s.ok = true;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
    std::vector<double> speedups, day_walls;
    std::vector<std::uint64_t> added_ns;
    for (int run = 0; run < kRuns; ++run) {
        const Session many = session(kManyBlocks * kBlock, "", false);
        if (many.ok) speedups.push_back(static_cast<double>(many.virtual_ns) / 1e9 / many.wall_s);
        std::fprintf(stderr, "virtual_bench: 4 MB in %.3f virtual s, %.3f wall s\n",
                     static_cast<double>(many.virtual_ns) / 1e9, many.wall_s);
        const Session one = session(kBlock, "", false, true);
        const Session traced = session(kTracedBlocks * kBlock, "", false, true);
        if (one.ok && traced.ok) {
            added_ns.push_back(traced.last_change_ns - one.last_change_ns);
            std::fprintf(stderr, "virtual_bench: %lld more blocks, %.3f us a block\n",
                         static_cast<long long>(kTracedBlocks - 1),
                         static_cast<double>(added_ns.back()) / 1e3 / static_cast<double>(kTracedBlocks - 1));
        }
        const Session day = session(9000, ",join_s=86400", true);
        if (day.ok) day_walls.push_back(day.wall_s);
        std::fprintf(stderr, "virtual_bench: a day's wait, then 9000 bytes: %.3f wall s\n", day.wall_s);
    }
    if (!speedups.empty()) std::printf("virtual_transfer_speedup = %.2f\n", median(speedups));
    if (!day_walls.empty()) std::printf("virtual_idle_day_wall_s = %.3f\n", median(day_walls));
    if (!added_ns.empty()) {
        if (std::adjacent_find(added_ns.begin(), added_ns.end(), std::not_equal_to<>()) != added_ns.end())
            failed("the virtual clock gave different times for the same run");
        const double bytes = static_cast<double>((kTracedBlocks - 1) * kBlock);
        std::printf("virtual_isa_efficiency = %.4f\n", bytes / (static_cast<double>(added_ns.front()) / 1e9) / 1e6);
    }
    return g_failed ? 1 : 0;
}
