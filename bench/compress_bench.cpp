// Benchmarks of compression between two QRVL programs, each figure beside
// the same work sent with --no-compress, measured in one run:
//
//   compress_text_speedup          time to send the C++ library headers of
//                                  this machine (/usr/include/c++, all of
//                                  them concatenated into one file) without
//                                  compression over the time with it, on
//                                  the virtual clock at ISA speed (io_ns
//                                  1000), each from the virtual time the
//                                  file adds to the receiver's last change
//                                  on the cable over a one-block file.
//                                  Exact. Target at least 4.0
//   compress_random_ratio          the same for 4 MB of random bytes.
//                                  Target at least 0.99
//   compress_small_text_speedup    the same for a tree of those headers of
//                                  4000 bytes or less, each of which goes
//                                  inside its file header
//   compress_text_speedup_2mbs     on the real clock, both ends paced at
//   compress_random_ratio_2mbs     500 ns a byte (a 2 MB/s line): the same
//                                  two ratios from the senders' wall
//                                  seconds (less those of a one-block
//                                  file; the best of three), so that
//                                  the compressor's own time counts
//   compress_receiver_rss_mb       the receiver's peak resident set (VmHWM)
//                                  after it took both files compressed on
//                                  the real clock. Target at most 16
//
// Prints one "NAME = VALUE" line per figure and exits 1 when something
// failed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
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

void failed(const std::string& what) { bench::failed("compress_bench", what); }

// The corpora, made once in `dir`.
struct Corpora {
    fs::path text, random, tiny, small_tree;
};

// Whether the tree or file `to` holds what `from` does.
bool same_contents(const fs::path& from, const fs::path& to) {
    if (!fs::is_directory(from)) return fs::is_regular_file(to) && read_file(to) == read_file(from);
    return fs::is_directory(to) && files_of(to) == files_of(from);
}

Corpora make_corpora(const fs::path& dir) {
    std::vector<fs::path> headers;
    for (const auto& e : fs::recursive_directory_iterator("/usr/include/c++"))
        if (e.is_regular_file() && !e.is_symlink()) headers.push_back(e.path());
    std::sort(headers.begin(), headers.end());
    Corpora c{dir / "headers.txt", dir / "random.bin", dir / "tiny.bin", dir / "small"};
    {
        std::ofstream out(c.text, std::ios::binary);
        for (const fs::path& h : headers) out << std::ifstream(h, std::ios::binary).rdbuf();
    }
    (void)copy_headers(c.small_tree, SIZE_MAX, 4000);
    std::mt19937_64 g(26);
    std::string bytes(4 << 20, '\0');
    for (auto& b : bytes) b = static_cast<char>(g());
    write_file(c.random, bytes);
    write_file(c.tiny, bytes.substr(0, 4000));
    return c;
}

std::vector<std::string> sender_args(bool compress, const fs::path& file) {
    std::vector<std::string> args;
    if (!compress) args.push_back("--no-compress");
    args.push_back(file.filename().string());
    return args;
}

// The virtual time a session at ISA speed takes for `file`, by the
// receiver's last change on the cable.
std::uint64_t last_change_ns(bool compress, const fs::path& file) {
    static int sessions = 0;
    QrvlPair pair({}, "zstd" + std::to_string(++sessions));
    fs::copy(file, pair.from / file.filename(), fs::copy_options::recursive);
    const std::uint64_t ns =
        bench::last_change_ns("compress_bench", pair, {"io_ns=1000", {}}, {"io_ns=1000", sender_args(compress, file)});
    if (!same_contents(file, pair.to / file.filename())) failed(file.string() + " arrived altered");
    return ns;
}

double virtual_ratio(const fs::path& file, const fs::path& tiny) {
    const std::uint64_t base_raw = last_change_ns(false, tiny), base_z = last_change_ns(true, tiny);
    const std::uint64_t raw = last_change_ns(false, file), z = last_change_ns(true, file);
    if (raw <= base_raw || z <= base_z) return 0;
    return static_cast<double>(raw - base_raw) / static_cast<double>(z - base_z);
}

// Real-clock seconds from a sender's start to its result line for `file`.
// The receiver's console is read meanwhile: a full pipe would stop it.
double seconds_to_send(const std::string& cable, Program& receiver, bool compress, const fs::path& file) {
    const auto start = Clock::now();
    auto sender = start_qrvl(cable, "byte_ns=500", sender_args(compress, file), {file.parent_path().string()});
    while (!sender->wait_for("Average transfer rate: ", 50ms)) {
        (void)receiver.out();
        if (Clock::now() - start > 600s) {
            failed("no result for " + file.string() + ": " + sender->transcript());
            return -1;
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    (void)quit(*sender);
    return s;
}

long long peak_rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
}

}  // namespace

int main() {
    Scratch scratch;
    const Corpora c = make_corpora(scratch.dir("corpora"));
    std::printf("compress_text_speedup = %.3f\n", virtual_ratio(c.text, c.tiny));
    std::printf("compress_random_ratio = %.4f\n", virtual_ratio(c.random, c.tiny));
    std::printf("compress_small_text_speedup = %.3f\n", virtual_ratio(c.small_tree, c.tiny));
    std::fflush(stdout);

    const fs::path to = scratch.dir("to");
    const std::string cable = harness::unique_cable("zstd2mbs");
    auto receiver = start_qrvl(cable, "byte_ns=500", {}, {to.string()});
    if (!receiver->wait_for(kWaitingAlone, kWallStart)) {
        failed("no receiver: " + receiver->transcript());
        return 1;
    }
    // Each file sent into a receiving directory without it (else the
    // second sending would be skipped), and each time less that of a
    // one-block file: the start, the hello and the rate test.
    const auto send = [&](bool compress, const fs::path& file) {
        fs::remove(to / file.filename());
        const double s = seconds_to_send(cable, *receiver, compress, file);
        if (read_file(to / file.filename()) != read_file(file)) failed(file.string() + " arrived altered");
        return s;
    };
    // The machine is shared: each figure is the best of three, taken in
    // turns, so that a burst of other work lands on one of them only.
    double seconds[2][2] = {{1e9, 1e9}, {1e9, 1e9}};  // [text, random][raw, compressed]
    const fs::path* files[2] = {&c.text, &c.random};
    for (int round = 0; round < 3; ++round)
        for (int f = 0; f < 2; ++f)
            for (int z = 0; z < 2; ++z)
                seconds[f][z] = std::min(seconds[f][z], send(z == 1, *files[f]) - send(z == 1, c.tiny));
    const long long rss_kb = peak_rss_kb(receiver->pid());
    (void)quit(*receiver);
    std::printf("compress_text_speedup_2mbs = %.3f\n", seconds[0][0] / seconds[0][1]);
    std::printf("compress_random_ratio_2mbs = %.4f\n", seconds[1][0] / seconds[1][1]);
    std::printf("compress_receiver_rss_mb = %.2f\n", static_cast<double>(rss_kb) / 1024.0);
    return bench::any_failed() ? 1 : 0;
}
