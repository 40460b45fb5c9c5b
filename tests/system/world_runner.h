// Programs under test in one simulated world (PECP_SIM clock=virtual),
// driven by the test as the world's observer: the world is held at a
// virtual barrier, and moves on only when the test lets it. Keys are posted
// at virtual times, consoles are read at virtual times (at rest, everything
// a program wrote before the barrier is in its pipe), and a wait for text
// has a virtual deadline, so a test's outcome is a function of the world's
// seed and never of the host's speed or load. The only real-time bound is a
// generous one that reports a hang.
//
// A failed test prints the one command that replays it exactly: the test
// binary with its filter, and PECP_TEST_WORLD set to the world's seed and
// stall probability. That variable, when set, replaces every runner's own.
//
// It lives beside harness.h, on whose Program it builds: tests/support
// stays the small library of every layer, with no program and no sim.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/system/harness.h"

namespace sim {
struct WorldObserver;
}

namespace harness {

// The settings of a world's schedule.
struct WorldSeed {
    std::uint64_t world = 1;  // PECP_SIM world=
    double stall = 0;         // PECP_SIM stall=
};
// PECP_TEST_WORLD ("world=N" and/or "stall=P", comma-separated) when it is
// set, else `fallback`.
WorldSeed world_seed(WorldSeed fallback = {});
// "world=N,stall=P": as PECP_SIM and PECP_TEST_WORLD take it.
std::string world_seed_text(const WorldSeed& seed);

// The running test binary's path.
std::string test_binary();
// The command that runs the running test again in a world of `seed`:
// PECP_TEST_WORLD, the binary and its gtest filter.
std::string replay_command(const WorldSeed& seed);

// Room in a wait's virtual deadline for the stalls of a world with stall=P
// (1 to 300 ms of virtual time each, a few in a row at worst).
constexpr std::chrono::nanoseconds kStallRoom = std::chrono::seconds(1);

class WorldRunner {
public:
    using vtime = std::chrono::nanoseconds;  // virtual time

    // Makes a cable of the running test's own, holding its world at 0.
    // `as_nobody`: every program runs as the unprivileged `nobody` (as
    // Launch::as_nobody), and the cable is made theirs.
    explicit WorldRunner(WorldSeed seed = world_seed(), std::string_view tag = {}, bool as_nobody = false);
    // Kills every program still running where it stands (first taken out
    // of the world, so the world never breaks on it), removes the cable,
    // and when the test failed while it ran, prints where the world was and
    // how to replay it (a failure before it was made is another world's).
    ~WorldRunner();
    WorldRunner(const WorldRunner&) = delete;
    WorldRunner& operator=(const WorldRunner&) = delete;

    const std::string& cable() const { return cable_; }
    // The world's time: everything before it has happened, nothing after.
    // Once the world stands still, where its clocks stopped.
    vtime now() const { return vtime(barrier_ns_); }

    // Starts `path` with PECP_SIM = the cable, clock=virtual, the world's
    // seed and stall, then `settings`, and holds the world until it has
    // joined (or ended without joining, as a machine with no port does):
    // it joins at the world's time. Its standard input is closed: its keys
    // come from key() and type().
    Program& start(const std::string& path, const std::string& settings = {},
                   const std::vector<std::string>& args = {}, const Launch& launch = {});

    // Keys for `p`, due at the world's time, in order: a key code (a
    // character's own, or 0x100 + a PC scan code), or each byte of `text`.
    void key(Program& p, int code);
    void type(Program& p, std::string_view text);

    // Lets the world run for `span` of virtual time, or until it stands still.
    void run_for(vtime span);
    // Runs until `text` appears in `p`'s output at or after `from`, at most
    // `within` of virtual time (true), or fails with where() in the message.
    bool wait_for(Program& p, std::string_view text, vtime within, std::size_t from = 0);
    // Runs until `p` has ended, at most `within` of virtual time: its status.
    std::optional<int> wait_exit(Program& p, vtime within);
    // `p` stops where it stands: taken out of the world, then SIGKILL; its
    // port keeps its state on the cable.
    void kill_at_rest(Program& p);
    // `p` ends as a user ends it (SIGTERM), its way out run on the world.
    std::optional<int> terminate(Program& p);
    // `p` sits out `span` of virtual time from now, as a machine busy
    // elsewhere does nothing on its port, while the other program goes on.
    void pause(Program& p, vtime span);
    // A hand on the port that `gone` (killed at rest) left on the cable:
    // `value` written to the register at `offset` from its base, now.
    void write_port(const Program& gone, std::uint16_t offset, std::uint8_t value);

    // "at virtual time S s" and the command that replays the test, for a
    // failure message.
    std::string where() const;
    // The command where() gives, for a test whose runs are chosen by more
    // than its gtest filter (a sweep's row by its own variables).
    void replay_as(std::string command) { replay_ = std::move(command); }

private:
    enum class Rest { at_rest, still, broken, hang };
    // Moves the barrier to `barrier_ns` and waits for the world to rest.
    Rest step_to(std::uint64_t barrier_ns);
    // Holds the world until `p` has joined it or ended.
    void await_join(Program& p);
    int end_of(const Program& p) const;
    void pump_all();

    WorldSeed seed_;
    std::string cable_;
    sim::WorldObserver* observer_ = nullptr;
    std::uint64_t barrier_ns_ = 0;
    std::vector<std::unique_ptr<Program>> programs_;
    std::map<const Program*, int> ends_;
    std::map<const Program*, int> left_ends_;  // the ends of programs killed at rest
    bool as_nobody_ = false;
    std::vector<std::string> settings_;  // every program's PECP_SIM, for the replay
    std::string replay_;                 // the command that replays it; the test's own when empty
    int failures_before_ = 0;            // the test's failed parts when this world was made
};

}  // namespace harness
