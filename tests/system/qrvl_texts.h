// What QRVL prints, as a user sees it, and the small helpers its system
// tests share: programs started in directories of their own, the screen
// lines a terminal would show, files made and compared.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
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

// Generous bounds for a loaded machine running sanitizer builds.
constexpr auto kStart = 30s;     // a program up and waiting
constexpr auto kAnswer = 30s;    // a key's or a packet's answer
constexpr auto kTransfer = 120s; // files through the simulated cable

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
    // The first program: alone, it finds no peer and waits for a connection.
    harness::Program& first(const std::string& settings = {}, const std::filesystem::path& dir = {});
    // The second: it hails the first, rate-tests and waits for data.
    harness::Program& second(const std::string& settings = {}, const std::vector<std::string>& files = {},
                             const std::filesystem::path& dir = {});

    // Types `keys` and returns what the program printed for them once
    // `last_line` has appeared.
    std::string answer_to(harness::Program& p, std::string_view keys, const std::string& last_line);
    // Q, and the program's exit status (nothing when it did not end).
    std::optional<int> quit(harness::Program& p);
    // Q, then `expected_tail` and `expected_status` (1 for a program whose
    // command-line files did not all go).
    void expect_quits(harness::Program& p, const std::string& expected_tail = "[Quit Command...]\nBye.\n",
                      int expected_status = 0);

    Scratch scratch;  // outlives the programs: they are ended with `world`
    harness::WorldRunner world;
    const std::filesystem::path from, to;  // the sender's and the receiver's directory
};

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
// The names of everything in `dir`, sorted.
std::vector<std::string> directory_names(const std::filesystem::path& dir);
// Leftovers of a reception in `dir`: the names of its hidden files.
std::vector<std::string> hidden_files(const std::filesystem::path& dir);

// The statistics block S prints, read back.
struct Statistics {
    long long tx_blocks = -1, rx_blocks = -1, tx_fails = -1, rx_fails = -1, tx_bytes = -1, rx_bytes = -1;
};
// The last statistics block in `out`, or all -1.
Statistics last_statistics(const std::string& out);

}  // namespace qrvl_texts
