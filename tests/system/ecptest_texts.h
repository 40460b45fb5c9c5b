// What ecptest prints, as a user sees it, and small helpers shared by its
// system tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

// Generous bounds for a loaded two-core machine running sanitizer builds.
constexpr auto kStart = 30s;    // a program up and showing its menu
constexpr auto kAnswer = 30s;   // a key's answer
constexpr auto kBlocks = 240s;  // 300 blocks through the simulated cable

// An ecptest on a simulated machine: `cable` plus further PECP_SIM settings.
inline std::unique_ptr<harness::Program> start_ecptest(const std::string& cable, const std::string& settings = {}) {
    std::string sim = "cable=" + cable;
    if (!settings.empty()) sim += "," + settings;
    return std::make_unique<harness::Program>(ECPTEST_PATH, sim);
}

}  // namespace ecptest_texts
