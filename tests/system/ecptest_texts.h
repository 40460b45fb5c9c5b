// What ecptest prints, as a user sees it, and small helpers shared by its
// system tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/system/harness.h"
#include "tests/system/world_runner.h"

namespace ecptest_texts {

using namespace std::chrono_literals;

inline const std::string kBanner = "\n" + std::string(58, '-') + "\n Pseudo-ECP library test program\n" +
                                   std::string(58, '-') + "\n\n\n";
inline const std::string kReportEnd = "\n" + std::string(57, '-') + "\n";
inline const std::string kMenu =
    "[Esc] to exit\n"
    "[T] to transmit 300 4000B blocks to a similar remote program\n"
    "[D] to process the same information without transmitting\n"
    "[S] to test the connection of handshake signals\n"
    "\n";
inline const std::string kTerminated = "...ECP library test terminated.\n";

// The report of the default simulated machine: 0x378, IRQ 7, DMA 3, 16 bytes.
inline const std::string kDefaultReport =
    "ECP port found at [0x378]\n"
    "PWord size is 8 bits\n"
    "IRQ Interrupt is 7\n"
    "DMA channel is 3\n"
    "ECP port FIFO size is 16\n";

inline std::string start_text(const std::string& report = kDefaultReport) {
    return kBanner + report + kReportEnd + kMenu;
}

// Wall-clock bounds, for the tests that still run on the host's clock
// (smoke cases, signals): generous, for a loaded two-core machine running
// sanitizer builds. Never a deadline in a world.
constexpr auto kWallStart = 30s;    // a program up and showing its menu
constexpr auto kWallAnswer = 30s;   // a key's answer
constexpr auto kWallBlocks = 240s;  // 300 blocks through the simulated cable

// Spans of virtual time for tests on the world (harness::WorldRunner), from
// what the program does; each leaves room for the stalls a world with
// stall=P inflicts (1 to 300 ms of virtual time each, a few in a row at
// worst), never for the host's load.
using harness::kStallRoom;
// A machine started into the world: its probe (some 70 port accesses, at
// 1 us each), then its menu.
constexpr auto kWorldStart = 10ms + kStallRoom;
// A key: taken the moment it is due (a waiting program wakes on it) and
// answered in a few port accesses.
constexpr auto kKeyAnswer = kStallRoom;
// A peer that does not take up T's request: the sender gives up 5 whole
// ticks after it (up to 6 ticks of 55 ms), and a receive test taken up
// after all would end on a time-out of 5 ticks at most.
constexpr auto kNoAcknowledge = 330ms + kStallRoom;
// T's 300 blocks of `block_bytes` (250 FIFO loads): about one port access
// per byte and the handshake, 4.4 ms for 4000 bytes at io_ns=1000 (1.34 s
// for 300 as measured, 2.6 s for blocks of 8000), with a quarter more.
constexpr std::chrono::nanoseconds blocks_span(long block_bytes, int blocks = 300) {
    return std::chrono::nanoseconds(1100) * block_bytes * blocks * 5 / 4 + kStallRoom;
}
// D's 300 blocks: filled and counted without a port access, in no virtual
// time at all.
constexpr auto kDryRun = kKeyAnswer;

// A key code as a failure message names it.
inline std::string key_name(int code) {
    if (code >= KEY_F1 && code <= KEY_F6) return "F" + std::to_string(code - KEY_F1 + 1);
    switch (code) {
        case KEY_ENTER: return "Enter";
        case KEY_ESC: return "Esc";
        case KEY_PGUP: return "PgUp";
        default: break;
    }
    if (code >= KEY_UNKNOWN) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
        return text;
    }
    return std::string("'") + static_cast<char>(code) + "'";
}

// An ecptest on a simulated machine: `cable` plus further PECP_SIM settings.
inline std::unique_ptr<harness::Program> start_ecptest(const std::string& cable, const std::string& settings = {}) {
    std::string sim = "cable=" + cable;
    if (!settings.empty()) sim += "," + settings;
    return std::make_unique<harness::Program>(ECPTEST_PATH, sim);
}

}  // namespace ecptest_texts
