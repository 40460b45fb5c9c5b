// Sessions of two QRVL programs for the benchmarks (bench/sessions.h).
#include "bench/sessions.h"

#include <cstdio>

namespace bench {

namespace {
// Runs a receiver and a sender through one session and takes the last time in the receiver's trace
// as the result. The receiver must be waiting before the sender starts, and both are ended before
// the trace is read. A failure sets a flag that is never cleared, so a benchmark can carry on and
// still exit with an error.
bool g_failed = false;
}

void failed(const char* program, const std::string& what) {
    const std::size_t keep = 3000;
    const std::string shown = what.size() > keep ? "..." + what.substr(what.size() - keep) : what;
    std::fprintf(stderr, "%s: %s\n", program, shown.c_str());
    g_failed = true;
}

bool any_failed() { return g_failed; }

std::uint64_t last_change_ns(const char* program, qrvl_texts::QrvlPair& pair, const Side& receiver_side,
                             const Side& sender_side) {
    using namespace std::chrono_literals;
    const std::filesystem::path trace = pair.scratch.path() / "rx.vcd";
    std::string settings = "trace=" + trace.string();
    if (!receiver_side.settings.empty()) settings = receiver_side.settings + "," + settings;
    harness::Program& receiver =
        pair.world.start(QRVL_PATH, settings, receiver_side.args, harness::Launch{pair.to.string()});
    if (!pair.world.wait_for(receiver, qrvl_texts::kWaitingAlone, qrvl_texts::kWorldStart)) return 0;
    harness::Program& sender = pair.start(sender_side.settings, sender_side.args, pair.from);
    if (!pair.world.wait_for(sender, "Average transfer rate: ", std::chrono::hours(1))) {
        failed(program, "the session did not end: " + sender.transcript());
        return 0;
    }
    pair.world.run_for(1s);
    (void)pair.world.terminate(sender);
    (void)pair.world.terminate(receiver);
    const std::string vcd = qrvl_texts::read_file(trace);
    // A VCD trace marks each time with a line starting with #, so the last one is the final
    // change: "\n#1500" yields 1500 once the two leading characters are skipped.
    const std::size_t at = vcd.rfind("\n#");
    if (at == std::string::npos) {
        failed(program, "no times in the receiver's trace");
        return 0;
    }
    return std::stoull(vcd.substr(at + 2));
}

}  // namespace bench
