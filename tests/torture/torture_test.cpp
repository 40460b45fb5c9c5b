// The torture sweep: files between two QRVL processes over cables that
// corrupt, drop and add bytes at several rates and mixtures, FIFO depths 16
// and 32 (and mixed), an unpaced and a paced cable, files of a few bytes, one
// block, several blocks and past the block-number wrap. Every file must
// arrive identical or fail on both sides; a silent outcome or a hang fails
// the sweep, and so does a reported failure where the fault rate makes nine
// failed attempts of one packet implausible. Prints a table with the seed of
// every row and the command that replays it.
//
// TORTURE_SEEDS=N runs every case with N seeds (3 unless set) from TORTURE_SEED (1);
// TORTURE_CASE=NAME runs that case alone; TORTURE_SWEEP=1 adds the longer
// sweep's cases (`make torture`).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/torture/pair.h"

namespace {

using torture::Outcome;

struct Case {
    const char* name;
    int sender_fifo, receiver_fifo;
    int byte_ns;        // on both directions of the cable
    double corrupt, drop, stray;  // per byte, on both directions
    bool large;         // the file past the block-number wrap as well
    bool sweep_only;    // only in the longer sweep
};

const Case kCases[] = {
    {"clean", 16, 16, 0, 0, 0, 0, true, false},
    {"clean-32-paced", 32, 32, 2000, 0, 0, 0, true, false},
    {"corrupt-1e-5", 16, 16, 0, 1e-5, 0, 0, true, false},
    {"corrupt-1e-4", 16, 16, 0, 1e-4, 0, 0, false, false},
    {"drop-1e-5", 16, 16, 0, 0, 1e-5, 0, true, false},
    {"drop-1e-4", 32, 32, 0, 0, 1e-4, 0, false, false},
    {"stray-1e-5", 16, 16, 0, 0, 0, 1e-5, true, false},
    {"stray-1e-4", 16, 16, 0, 0, 0, 1e-4, false, false},
    {"mix-16to32", 16, 32, 0, 3e-5, 1e-5, 1e-5, true, false},
    {"mix-32to16-paced", 32, 16, 2000, 3e-5, 1e-5, 1e-5, false, false},
    {"stray-paced", 16, 16, 2000, 0, 0, 1e-4, false, false},
    {"heavy", 16, 16, 0, 4e-4, 0, 0, false, false},
    // The longer sweep.
    {"corrupt-3e-4", 16, 16, 0, 3e-4, 0, 0, false, true},
    {"drop-3e-4", 16, 16, 0, 0, 3e-4, 0, false, true},
    {"stray-3e-4", 32, 32, 0, 0, 0, 3e-4, false, true},
    {"mix-paced-large", 16, 32, 2000, 3e-5, 1e-5, 1e-5, true, true},
    {"mix-heavy", 32, 16, 0, 2e-4, 5e-5, 5e-5, false, true},
    {"paced-slow", 16, 16, 8000, 1e-5, 1e-5, 1e-5, false, true},
};

std::vector<std::size_t> sizes_of(const Case& c) {
    std::vector<std::size_t> sizes{5, 4000, 40000};
    if (c.large) sizes.push_back(1030000);  // 258 blocks: numbers 0..255, then 0 and 1
    return sizes;
}

std::string settings_of(const Case& c, int fifo) {
    char text[200];
    std::snprintf(text, sizeof text, "fifo=%d,byte_ns=%d,corrupt=%g,drop=%g,stray=%g", fifo, c.byte_ns, c.corrupt,
                  c.drop, c.stray);
    return text;
}

// The expected number of packets of the run that fail nine attempts in a
// row: each attempt of a 4000-byte block (16 header bytes, 4000 or a little
// more of payload) and its 16-byte answer meets a fault with probability p.
double expected_lost_packets(const Case& c) {
    const double f = c.corrupt + c.drop + c.stray;
    const double p = 1 - std::pow(1 - f, 4016 + 16);
    double packets = 0;
    for (std::size_t s : sizes_of(c)) packets += 1 + static_cast<double>((s + 3999) / 4000);
    return packets * std::pow(p, 9);
}
// Below this a reported failure is not the fault rate's doing.
constexpr double kPlausible = 1e-3;

std::string implausible_text(int reported, double expected) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%d file(s) reported failed, where this cable's faults are expected to lose %.2g packets in "
                  "a run (below %g, a failure is not their doing)\n",
                  reported, expected, kPlausible);
    return text;
}

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

struct Row {
    const Case* c;
    unsigned seed;
    harness::WorldSeed world;  // the schedule: the row's seed, unless PECP_TEST_WORLD says otherwise
    torture::Result r;
};

// The one command that runs `row` again alone: the faults, the files and
// the world's schedule all follow from these, so it gives the same run,
// timing included.
std::string replay_of(const Row& row) {
    return "PECP_TEST_WORLD=" + harness::world_seed_text(row.world) + " TORTURE_CASE=" + row.c->name +
           " TORTURE_SEED=" + std::to_string(row.seed) + " TORTURE_SEEDS=1 " + harness::test_binary();
}

TEST(Torture, EveryFileArrivesOrFailsOnBothSides) {
    const char* only = std::getenv("TORTURE_CASE");
    const bool sweep = env_number("TORTURE_SWEEP", 0) != 0;
    const unsigned first_seed = env_number("TORTURE_SEED", 1);
    const unsigned seeds = std::max(1u, env_number("TORTURE_SEEDS", 3));
    std::vector<Row> rows;
    for (const Case& c : kCases) {
        if (only ? std::string(only) != c.name : (c.sweep_only && !sweep)) continue;
        for (unsigned s = 0; s < seeds; ++s)
            rows.push_back({&c, first_seed + s, harness::world_seed({first_seed + s, 0}), {}});
    }
    ASSERT_FALSE(rows.empty()) << "no such case: " << (only ? only : "");

    // Cases run side by side, a few at a time: each is two busy programs.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 3, 1u, 6u);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < rows.size();) {
                Row& row = rows[i];
                torture::Transfer t;
                t.sender = settings_of(*row.c, row.c->sender_fifo);
                t.receiver = settings_of(*row.c, row.c->receiver_fifo);
                t.sizes = sizes_of(*row.c);
                t.seed = row.seed;
                t.tag = std::string(row.c->name) + "-" + std::to_string(row.seed);
                t.world = row.world;
                t.replay = replay_of(row);
                row.r = torture::run_transfer(t);
            }
        });
    for (auto& th : pool) th.join();

    std::printf("\n%-18s %5s %5s %9s %8s %6s %9s %7s %7s %8s %6s %7s %9s\n", "case", "seed", "files", "identical",
                "reported", "silent", "bytes", "faults", "retrans", "rx-fails", "sec", "vsec", "E[lost]");
    long long files = 0, identical = 0, reported = 0, silent = 0, bytes = 0, faults = 0, retrans = 0, hangs = 0;
    std::vector<std::string> replays;
    for (const Row& row : rows) {
        const auto& r = row.r;
        const double expected = expected_lost_packets(*row.c);
        // A stalled world (PECP_TEST_WORLD=stall=P) stops a program for up
        // to 300 ms of virtual time, as a loaded host may: its peer's retries
        // can run out meanwhile on a clean cable, so a failure reported on
        // both sides is then the stall's doing, not a fault of the programs.
        const bool allowed = expected >= kPlausible || row.world.stall > 0;
        std::printf("%-18s %5u %5zu %9d %8d %6d %9lld %7llu %7lld %8lld %6.1f %7.2f %9.2g%s\n", row.c->name,
                    row.seed, r.outcomes.size(), r.count(Outcome::identical), r.count(Outcome::reported),
                    r.count(Outcome::silent), static_cast<long long>(r.bytes),
                    static_cast<unsigned long long>(r.faults), static_cast<long long>(r.retransmissions),
                    static_cast<long long>(r.receive_fails), r.seconds, r.virtual_seconds, expected,
                    r.hang ? "  HANG" : "");
        files += static_cast<long long>(r.outcomes.size());
        identical += r.count(Outcome::identical);
        reported += r.count(Outcome::reported);
        silent += r.count(Outcome::silent);
        bytes += r.bytes;
        faults += static_cast<long long>(r.faults);
        retrans += std::max<std::int64_t>(0, r.retransmissions);
        hangs += r.hang;
        const bool implausible = r.count(Outcome::reported) > 0 && !allowed;
        const bool bad = r.hang || r.count(Outcome::silent) > 0 || !r.tidy || implausible;
        const std::string replay = replay_of(row);
        replays.push_back((bad ? "FAILED  " : "        ") + replay);
        if (bad)
            ADD_FAILURE() << row.c->name << " seed " << row.seed << " failed" << torture::seen_at(r) << ":\n"
                          << (implausible ? implausible_text(r.count(Outcome::reported), expected) : "") << r.why
                          << "\nreplay: " << replay;
    }
    std::printf("%-18s %5s %5lld %9lld %8lld %6lld %9lld %7lld %7lld   hangs: %lld\n", "total", "", files, identical,
                reported, silent, bytes, faults, retrans, hangs);
    std::printf("replay each row:\n");
    for (const auto& cmd : replays) std::printf("%s\n", cmd.c_str());
    std::fflush(stdout);
}

}  // namespace
