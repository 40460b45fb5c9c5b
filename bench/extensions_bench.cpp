// Benchmarks of what two QRVL programs do beyond the original protocol,
// each figure beside the same work done the original way (the receiver
// started with --no-extensions), measured in one run:
//
//   tree_small_files_efficiency  payload rate of a tree of 1000 files of
//                                1 KB over the rate of one large file, both
//                                on the virtual clock at ISA speed (io_ns
//                                1000), each from the virtual time that the
//                                extra files (or blocks) add to the
//                                receiver's last change on the cable.
//                                Exact. The original way: the same 1000
//                                files named one by one on the command line
//   resume_resent_blocks         blocks that cross the cable twice when the
//                                sender of a 25-block file is killed at a
//                                seeded block and started again: blocks it
//                                had pushed onto the cable, less those the
//                                resumption skips; the worst of the seeds.
//                                The original way sends the file again whole
//   skip_identical_seconds       on the real clock: seconds from a sender's
//                                start to its line for a 100 MB file the
//                                receiver holds, less those of a sender of
//                                one small file, over the seconds one side
//                                needs to read and hash 100 MB (the same
//                                hash, in this process; both sides hash at
//                                once, each its own copy). The original way
//                                sends the 100 MB again
//
// Prints one "NAME = VALUE" line per figure (and NAME_original = VALUE)
// and exits 1 when something failed.
#include <signal.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/sessions.h"
#include "tests/system/harness.h"
#include "tests/system/qrvl_texts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qrvl_texts;
using harness::Program;
using Clock = std::chrono::steady_clock;

void failed(const std::string& what) { bench::failed("extensions_bench", what); }

std::vector<std::string> receiver_args(bool original) {
    return original ? std::vector<std::string>{"--no-extensions"} : std::vector<std::string>{};
}

// The virtual time of the receiver's last change on the cable in a session
// in which a traced receiver takes what the sender's `args` name (made by
// `make` in the sender's directory), both then ended as they rest.
std::uint64_t last_change_ns(bool original, const std::vector<std::string>& args,
                             void (*make)(const fs::path& from, int count), int count) {
    static int sessions = 0;
    QrvlPair pair({}, "ext" + std::to_string(++sessions));
    make(pair.from, count);
    std::vector<std::string> sender_args = args;
    if (sender_args.empty())
        for (int i = 0; i < count; ++i) sender_args.push_back("f" + std::to_string(i));
    return bench::last_change_ns("extensions_bench", pair, {{}, receiver_args(original)}, {{}, sender_args});
}

void make_small_files(const fs::path& from, int count) {
    fs::create_directories(from / "tree");
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i);
        write_file(from / "tree" / name, pattern_bytes(1024, static_cast<unsigned>(i)));
        write_file(from / name, pattern_bytes(1024, static_cast<unsigned>(i)));
    }
}
void make_large_file(const fs::path& from, int blocks) {
    write_file(from / "large.bin", pattern_bytes(static_cast<std::size_t>(blocks) * 4000, 7));
}

double tree_efficiency(bool original) {
    constexpr int kFiles = 1000;
    const std::vector<std::string> tree = original ? std::vector<std::string>{} : std::vector<std::string>{"tree"};
    const std::uint64_t few = last_change_ns(original, tree, make_small_files, 1);
    const std::uint64_t many = last_change_ns(original, tree, make_small_files, kFiles + 1);
    const std::uint64_t one_block = last_change_ns(original, {"large.bin"}, make_large_file, 1);
    const std::uint64_t blocks = last_change_ns(original, {"large.bin"}, make_large_file, 101);
    if (few == 0 || many <= few || blocks <= one_block) return 0;
    const double files_rate = kFiles * 1024.0 / static_cast<double>(many - few);
    const double large_rate = 100 * 4000.0 / static_cast<double>(blocks - one_block);
    return files_rate / large_rate;
}

// Blocks that cross twice when the sender is killed after the receiver
// has shown `at` blocks of 25.
long long resent_blocks(bool original, int at) {
    static int sessions = 0;
    QrvlPair pair({}, "resume" + std::to_string(++sessions));
    write_file(pair.from / "big.bin", pattern_bytes(100000, 5));
    Program& receiver = pair.world.start(QRVL_PATH, "byte_ns=15000", receiver_args(original),
                                         harness::Launch{pair.to.string()});
    pair.world.wait_for(receiver, kWaitingAlone, kWorldStart);
    Program& sender = pair.start({}, {"big.bin"}, pair.from);
    const std::string shown = "[big.bin] block " + std::to_string(at) + "/25";
    if (!pair.world.wait_for(sender, shown, kConnect + 40 * kPacedBlock)) return -1;
    pair.world.kill_at_rest(sender);
    // Pushed onto the cable: every block the sender showed, and the one in flight.
    const long long pushed = at + 1;
    if (!pair.world.wait_for(receiver, "Receiving Error: failed to receive file big.bin", kReceiveGivesUp)) return -1;
    rest_dead_end(pair, sender, receiver);
    Program& again = pair.start({}, {"big.bin"}, pair.from);
    if (!pair.world.wait_for(again, "Average transfer rate: ", kConnect + 40 * kPacedBlock)) return -1;
    if (read_file(pair.to / "big.bin") != read_file(pair.from / "big.bin")) {
        failed("a resumed file arrived altered");
        return -1;
    }
    const std::string out = again.out();
    const std::size_t r = out.find("Resuming [big.bin] at block ");
    const long long skipped = r == std::string::npos ? 0 : std::atoll(out.c_str() + r + 28) - 1;
    return pushed - skipped;
}

// Real-clock seconds from a sender's start to its result line for `name`.
double seconds_to_send(const std::string& cable, const fs::path& from, const std::string& name) {
    const auto start = Clock::now();
    auto sender = start_qrvl(cable, {}, {name}, {from.string()});
    if (!sender->wait_for("Average transfer rate: ", 600s)) {
        failed("no result for " + name + ": " + sender->transcript());
        return -1;
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    (void)quit(*sender);
    return s;
}

double hash_seconds(const fs::path& p) {
    const auto start = Clock::now();
    std::ifstream in(p, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    XXH3_state_t* state = XXH3_createState();
    XXH3_128bits_reset(state);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        XXH3_128bits_update(state, buffer.data(), static_cast<std::size_t>(in.gcount()));
    volatile auto digest = XXH3_128bits_digest(state).low64;
    (void)digest;
    XXH3_freeState(state);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double skip_ratio(bool original) {
    Scratch scratch;
    const fs::path from = scratch.dir("a"), to = scratch.dir("b");
    const std::string content = pattern_bytes(100 << 20, 3);
    write_file(from / "held.bin", content);
    write_file(to / "held.bin", content);
    write_file(from / "small.bin", pattern_bytes(1000, 4));
    const std::string cable = harness::unique_cable(original ? "skiporig" : "skip");
    auto receiver = start_qrvl(cable, {}, receiver_args(original), {to.string()});
    if (!receiver->wait_for(kWaitingAlone, kWallStart)) return 0;
    const double small = seconds_to_send(cable, from, "small.bin");
    const double held = seconds_to_send(cable, from, "held.bin");
    // The two sides hash at the same time, each its own copy.
    const double hashing = std::max(hash_seconds(from / "held.bin"), hash_seconds(to / "held.bin"));
    (void)quit(*receiver);
    if (read_file(to / "held.bin") != content) failed("the held file changed");
    return (held - small) / hashing;
}

}  // namespace

int main() {
    for (bool original : {false, true}) {
        const char* suffix = original ? "_original" : "";
        const double efficiency = tree_efficiency(original);
        std::printf("tree_small_files_efficiency%s = %.4f\n", suffix, efficiency);
        long long worst = 0;
        for (int at : {3, 9, 17}) {
            const long long resent = resent_blocks(original, at);
            if (resent < 0) failed("a resumption failed at block " + std::to_string(at));
            worst = std::max(worst, resent);
        }
        std::printf("resume_resent_blocks%s = %lld\n", suffix, worst);
        std::printf("skip_identical_seconds%s = %.2f\n", suffix, skip_ratio(original));
        std::fflush(stdout);
    }
    return bench::any_failed() ? 1 : 0;
}
