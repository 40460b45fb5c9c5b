// What QRVL prints, as a user sees it, and the small helpers its system
// tests share: programs started in directories of their own, the screen
// lines a terminal would show, files made and compared.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/system/harness.h"
#include "tests/system/world_runner.h"

namespace qrvl_texts {

using namespace std::chrono_literals;

inline const std::string kRule67(67, '-');
inline const std::string kBanner = kRule67 +
                                   "\n"
                                   "QRVL: Quorvel\n"
                                   "A quick-and-dirty pseudo-ECP mode parallel cable transfer utility\n"
                                   "Warning: this is an ALPHA quality prototype!!! Version 0.9a\n" +
                                   kRule67 + "\n";
// The configuration report of a simulated machine with a port at 0x378.
inline std::string configuration(int fifo = 16, int irq = 7, int dma = 3) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "ECP port detected...\n"
                  "Port Address:  0x378\tDMA Channel:   %2d\n"
                  "IRQ Number:       %2d\tFIFO Size:     %2d bytes\n",
                  dma, irq, fifo);
    return text + std::string(66, '-') + "\n";
}
inline const std::string kCommands = "Commands: R -- reset | T -- test | S -- stats | Q -- quit\n";
inline const std::string kWaitingAlone = "Waiting for incoming connection...\n" + kCommands;
inline const std::string kWaitingData = "Waiting for incoming data...\n" + kCommands;
inline const std::string kHint = "Press R, T, S or Q, dude...\n";

// Wall-clock bounds, for the tests that still run on the host's clock
// (smoke cases, signals, the terminal): generous, for a loaded machine
// running sanitizer builds. Never a deadline in a world, where it would let
// a program that is seconds late pass.
constexpr auto kWallStart = 30s;      // a program up and waiting
constexpr auto kWallAnswer = 30s;     // a key's or a packet's answer
constexpr auto kWallTransfer = 120s;  // files through the simulated cable

// Spans of virtual time for the tests in a world (harness::WorldRunner),
// each from what QRVL does in it at the default io_ns=1000, with room for
// the stalls of a world with stall=P (1 to 300 ms each, a few in a row at
// worst) and never for the host's load.
using vspan = harness::WorldRunner::vtime;
constexpr vspan kTick = 55ms;  // one tick of the 18.2 Hz counter, rounded up
using harness::kStallRoom;
// A machine started into the world: its probe (some 70 port accesses), the
// idle lines, a look for a peer, and its waiting loop.
constexpr vspan kWorldStart = 10ms + kStallRoom;
// A key that needs no peer (S, a hint, T or R alone, Q alone): a few port
// accesses and its lines.
constexpr vspan kKeyAnswer = 10ms + kStallRoom;
// One 4000-byte block and its acknowledgement: some 4100 port accesses at
// 1 us each (4.4 ms, about 4 ms a block as measured), rounded up.
constexpr vspan kBlock = 5ms;
// The same towards a receiver whose bytes are slowed to byte_ns=15000:
// 4000 x 15 us, plus the answer.
constexpr vspan kPacedBlock = 60ms + kBlock;
// The rate test: packets started for 18 ticks, the last one finished after.
constexpr vspan kRateTest = 18 * kTick + kBlock;
// A machine hailing a waiting one: the hello and its answer (a few blocks'
// worth), then the rate test; about 1.0 s as measured.
constexpr vspan kConnect = 4 * kBlock + kRateTest + kStallRoom;
// The other end's line on the same exchange (a receiver's "Done!" once the
// sender's last block was answered): a block's time.
constexpr vspan kPeerLine = kBlock + kStallRoom;
// A packet to a peer that is gone: nine sends, each given up 5 ticks after
// its request (up to 6 tick periods): 2.5 s as measured (Q of a connected
// machine whose peer went away, a reset that hails nobody).
constexpr vspan kSendGivesUp = 9 * 6 * kTick + kStallRoom;
// A receiver whose sender went silent: nine windows of 4, 8, ... 36 ticks
// (180), each ending a tick late and started up to a tick late: 198 ticks;
// about 9 s as measured.
constexpr vspan kReceiveGivesUp = 198 * kTick + kStallRoom;
// How much longer a transfer takes in a world with stall=0.002 than in a
// quiet one: each end loses some 150 ms in every 650 ms, and a stall past
// the FIFO's 3 ticks costs its block a retry; 2.4 times at most as
// measured over seeds 1 to 5.
constexpr int kStallFactor = 3;
// `bytes` of files through the cable, each file a header packet and its
// blocks of `block` each (a receiver slowed by byte_ns makes them longer).
constexpr vspan transfer_span(std::size_t bytes, std::size_t files = 1, vspan block = kBlock) {
    return kStallFactor * block * static_cast<long>(bytes / 4000 + 2 * files) + kStallRoom;
}

// A private directory for one test, removed with everything in it at the end.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // A subdirectory, made on first use; `open_to_all` lets `nobody` write it.
    std::filesystem::path dir(const std::string& name, bool open_to_all = false) const;

private:
    std::filesystem::path path_;
};

// A private directory in memory (tmpfs), removed with everything in it at
// the end: its files' times span the full 64 bits, where ext4 keeps none
// before 1901-12-13 (it sets its earliest instead). `path` is empty where
// there is no /dev/shm.
struct MemoryDir {
    MemoryDir();
    ~MemoryDir();
    MemoryDir(const MemoryDir&) = delete;
    MemoryDir& operator=(const MemoryDir&) = delete;
    std::filesystem::path path;
};

// QRVL on a simulated machine: `cable` plus further PECP_SIM settings.
std::unique_ptr<harness::Program> start_qrvl(const std::string& cable, const std::string& settings = {},
                                             const std::vector<std::string>& files = {},
                                             const harness::Launch& launch = {});

// Q, and the program's exit status (nothing when it did not end), so that a
// test leaves no program and no cable behind.
std::optional<int> quit(harness::Program& p);

// Two QRVL machines in one simulated world, each in a directory of its own
// of one scratch directory: the set-up of every QRVL system test on the
// virtual clock. The first program waits alone (the waiting receiver), the
// second hails it; keys, console and time go through `world`.
class QrvlPair {
public:
    // `as_nobody`: both programs run as `nobody`, in directories it may write.
    explicit QrvlPair(harness::WorldSeed seed = harness::world_seed(), std::string_view tag = {},
                      bool as_nobody = false);

    // QRVL started in `dir` (empty: the test's own directory) with `settings`
    // and `files` on its command line, without waiting for anything.
    harness::Program& start(const std::string& settings = {}, const std::vector<std::string>& files = {},
                            const std::filesystem::path& dir = {});
    // The first program: alone, it finds no peer and waits for a connection
    // (`within`: longer where it hails the port of a machine killed at rest).
    // `args`: its command line (--no-extensions for a receiver that speaks
    // only the original protocol).
    harness::Program& first(const std::string& settings = {}, const std::filesystem::path& dir = {},
                            vspan within = kWorldStart, const std::vector<std::string>& args = {});
    // The second: it hails the first, rate-tests, sends `files` and waits
    // for data (`within`: with the files' transfer_span when it has some).
    harness::Program& second(const std::string& settings = {}, const std::vector<std::string>& files = {},
                             const std::filesystem::path& dir = {}, vspan within = kConnect);

    // Types `keys` and returns what the program printed for them once
    // `last_line` has appeared.
    // `within`: what the keys do (kKeyAnswer for a key that needs no peer).
    std::string answer_to(harness::Program& p, std::string_view keys, const std::string& last_line,
                          vspan within = kKeyAnswer);
    // Q, and the program's exit status (nothing when it did not end).
    // `within`: a machine alone or with its peer there ends at once (its
    // unconnect packet is answered in a block's time); one whose peer is gone
    // gives its unconnect up first (kSendGivesUp).
    std::optional<int> quit(harness::Program& p, vspan within = kKeyAnswer);
    // Q, then `expected_tail` and `expected_status` (1 for a program whose
    // command-line files did not all go).
    void expect_quits(harness::Program& p, const std::string& expected_tail = "[Quit Command...]\nBye.\n",
                      int expected_status = 0, vspan within = kKeyAnswer);

    Scratch scratch;  // outlives the programs: they are ended with `world`
    harness::WorldRunner world;
    const std::filesystem::path from, to;  // the sender's and the receiver's directory
};

// A killed program's lines stay on its end of the cable, as a real port
// keeps its latched lines, and the next program to plug in there shows them
// until its own probe puts the port at rest: its peer can catch that
// instant, take it for a request and be busy serving it (up to nine windows)
// just when the new program looks for a listening peer ("No peer detected").
// Before a new program starts on a killed one's end, this puts the end at
// rest (listening, as a reset machine's would be) and waits until the peer
// is back at its keys.
void rest_dead_end(QrvlPair& pair, const harness::Program& dead, harness::Program& peer);

// The lines a terminal shows for `out`: each "\n"-ended line as it stands
// after its carriage-return redraws (the text after the last "\r"; a
// redraw's leftover tail is not kept). A final line without "\n" is left out.
std::vector<std::string> screen_lines(const std::string& out);
// True when `line` is among `lines`.
bool shows(const std::vector<std::string>& lines, const std::string& line);
// True when a line among `lines` starts with `head`.
bool any_line_starting(const std::vector<std::string>& lines, const std::string& head);
// The value printed after `label` on the first line that starts with it, or -1.
long long value_after(const std::vector<std::string>& lines, const std::string& label);

// Files: bytes of a reproducible pattern, written and compared.
std::string pattern_bytes(std::size_t size, unsigned seed);
void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);
// Text as users move it: the C++ library headers of this machine (those of
// at most `largest` bytes), the first of them by name up to `bytes`,
// copied as a tree into `to`. The bytes copied.
std::size_t copy_headers(const std::filesystem::path& to, std::size_t bytes, std::uintmax_t largest);
// The regular files of the tree `root`, by path below it, with their bytes.
std::map<std::string, std::string> files_of(const std::filesystem::path& root);
// The names of everything in `dir`, sorted.
std::vector<std::string> directory_names(const std::filesystem::path& dir);
// Leftovers of a reception in `dir`: the names of its hidden files.
std::vector<std::string> hidden_files(const std::filesystem::path& dir);

// The statistics block S prints, read back.
struct Statistics {
    long long tx_blocks = -1, rx_blocks = -1, tx_fails = -1, rx_fails = -1, tx_bytes = -1, rx_bytes = -1;
    long long tx_file_bytes = -1, rx_file_bytes = -1;  // the file bytes the data packets carried
};
// The last statistics block in `out`, or all -1.
Statistics last_statistics(const std::string& out);

}  // namespace qrvl_texts
