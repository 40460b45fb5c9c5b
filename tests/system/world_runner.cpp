/*
 * Moves a simulated world forward by a barrier in virtual time and judges the programs in it by
 * what they print and how they end. step_to makes each move: it resumes the world, drains the
 * pipes while waiting for rest and sorts the result; the waits, run_for and terminate are loops or
 * single calls around it. start has to come before the other calls for a program, because the join
 * records in ends_ which end it holds, and keys, pauses and kills look that up. barrier_ns_ is the
 * shared present from which due times and deadlines are counted. Trouble becomes a gtest failure,
 * not an exception, so a test goes on after it.
 */
#include "tests/system/world_runner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "sim/machine.h"

namespace harness {

namespace {

// Whether the view shows program `p` at end `e` of the world.
bool holds_end(const sim::WorldView& view, int e, const Program& p) {
    // The pid counts only while the end is not absent, so both parts are needed to say that a
    // program holds it.
    return view.end[e].state != sim::EndState::absent && view.end[e].pid == p.pid();
}

using wall_clock = std::chrono::steady_clock;

constexpr std::uint64_t kNsPerMs = 1'000'000;
// A wait for text moves the barrier on by steps that start at a millisecond
// and double up to this, so that an answer is seen within a step of when it
// came and a long wait still costs few stops.
constexpr std::uint64_t kFirstStepNs = 1 * kNsPerMs;
// In wait_for the steps run 1, 2, 4, 8, 16, 32 and 64 ms, 127 ms in all, then stay at 64. A wait
// of 1 s that finds nothing takes 21 steps: those seven, thirteen more of 64 ms, and a last one
// cut to 41 ms by the deadline.
constexpr std::uint64_t kLongestStepNs = 64 * kNsPerMs;
// How long one look for rest blocks before the pipes are drained (a program
// that fills its pipe waits for it, holding the turn).
constexpr long kLookMs = 20;
// Real time after which a world that does not come to rest is a hang.
constexpr auto kHang = std::chrono::seconds(120);
// Real time a program that has left the world has to end.
constexpr auto kExitGrace = std::chrono::seconds(30);

// Pads the fraction to nine digits so that no nanosecond is lost: 1500000 becomes "0.001500000".
std::string seconds_text(std::uint64_t ns) {
    char text[40];
    std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(ns / 1'000'000'000),
                  static_cast<unsigned long long>(ns % 1'000'000'000));
    return text;
}

// Failed parts of the running test so far, from every thread.
int failed_parts() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no result to count, so the baseline is 0.
    if (info == nullptr) return 0;
    int failed = 0;
    for (int i = 0; i < info->result()->total_part_count(); ++i) failed += info->result()->GetTestPartResult(i).failed();
    return failed;
}

// The furthest clock of a program in a world that stands still.
std::uint64_t stood_still_at(const sim::World& w) {
    // Stays 0 when no view can be had or both the view's ends are absent; step_to takes the larger
    // of this and its old barrier, so such a 0 cannot turn time back.
    sim::WorldView view;
    std::uint64_t latest = 0;
    if (sim::world_view(w, view))
        for (const sim::WorldEndView& e : view.end)
            if (e.state != sim::EndState::absent) latest = std::max(latest, e.clock_ns);
    return latest;
}

}  // namespace

std::string test_binary() {
    char exe[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. An
    // error (-1) or an empty result gives the placeholder.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("<test binary>");
}

std::string replay_command(const WorldSeed& seed) {
    std::string command = "PECP_TEST_WORLD=" + world_seed_text(seed) + " " + test_binary();
    // The filter is added only while a test runs; without one the command names the whole binary.
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        command += std::string(" --gtest_filter=") + info->test_suite_name() + "." + info->name();
    return command;
}

// World 7 with stall 0.05 gives "world=7,stall=0.05". start puts the same text into PECP_SIM, and
// world_seed reads it back, so the key names must agree in all three places.
std::string world_seed_text(const WorldSeed& s) {
    char text[64];
    std::snprintf(text, sizeof text, "world=%llu,stall=%g", static_cast<unsigned long long>(s.world), s.stall);
    return text;
}

WorldSeed world_seed(WorldSeed fallback) {
    const char* text = std::getenv("PECP_TEST_WORLD");
    if (text == nullptr || *text == '\0') return fallback;
    // Starting from the fallback lets the variable name just one setting: "stall=0.1" keeps the
    // fallback's world.
    WorldSeed s = fallback;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string item(rest.substr(0, comma));
        // Both prefixes are six characters long, hence the + 6 below. Base 0 lets the world be
        // written in hex too: "world=0x10" is 16.
        if (item.starts_with("world="))
            s.world = std::strtoull(item.c_str() + 6, nullptr, 0);
        else if (item.starts_with("stall="))
            s.stall = std::strtod(item.c_str() + 6, nullptr);
        else
            ADD_FAILURE() << "PECP_TEST_WORLD: unknown setting '" << item << "' (world=N, stall=P)";
        // After the last item rest becomes empty and the loop ends, so a trailing comma is
        // accepted, while an empty item between two commas is reported as unknown.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return s;
}

WorldRunner::WorldRunner(WorldSeed seed, std::string_view tag, bool as_nobody)
    : seed_(seed), cable_(unique_cable(tag)), as_nobody_(as_nobody), failures_before_(failed_parts()) {
    uid_t owner = static_cast<uid_t>(-1);  // the test's own user
    gid_t group = static_cast<gid_t>(-1);
    if (as_nobody) {
        const auto user = nobody_ids();
        if (!user) {
            // Returning here leaves observer_ null. From then on step_to answers broken, key and
            // pause report failures, and start launches its program without waiting for a join.
            ADD_FAILURE() << "cannot run as nobody here";
            return;
        }
        std::tie(owner, group) = *user;
    }
    std::string error;
    observer_ = sim::observe_world(cable_, seed_.world, seed_.stall, error, owner, group);
    if (observer_ == nullptr) ADD_FAILURE() << "no world to run in: " << error;
}

WorldRunner::~WorldRunner() {
    if (observer_ != nullptr) {
        // A wait of zero only polls, so programs that have already ended are passed over.
        // kill_at_rest leaves programs_ itself alone, which keeps this loop valid.
        for (auto& p : programs_)
            if (!p->wait_exit(std::chrono::milliseconds(0))) kill_at_rest(*p);
    }
    // Compares with the count taken at construction: with 2 failures before and 3 now it prints,
    // with 2 and 2 it stays quiet.
    if (failed_parts() > failures_before_) std::printf("%s\n", where().c_str());
    programs_.clear();
    sim::close_observer(observer_);
}

std::string WorldRunner::where() const {
    std::string text = "the world was at virtual time " + seconds_text(barrier_ns_) + " s (" + world_seed_text(seed_) + ")";
    for (const std::string& s : settings_) text += "\n  a program ran with PECP_SIM=" + s;
    text += "\n  replay: " + (replay_.empty() ? replay_command(seed_) : replay_);
    return text;
}

// The calls are made for their reading of the pipes; the text they return is dropped here and
// looked at later by the waits.
void WorldRunner::pump_all() {
    for (auto& p : programs_) {
        (void)p->out();
        (void)p->err();
    }
}

WorldRunner::Rest WorldRunner::step_to(std::uint64_t barrier_ns) {
    if (observer_ == nullptr) return Rest::broken;
    sim::World& w = sim::observed_world(observer_);
    // Kept for a world that stands still. Going from 5 ms towards 69 ms with the clocks stopped at
    // 12 ms, the barrier ends at 12; with the clocks at 3 ms it stays at 5, so the world's time
    // never goes back.
    const std::uint64_t before = barrier_ns_;
    barrier_ns_ = barrier_ns;
    sim::world_resume(w, barrier_ns);
    const auto hang_at = wall_clock::now() + kHang;
    for (;;) {
        const sim::WorldState s = sim::world_await_rest(w, 0, kLookMs);
        // Drained before the state is judged, so the last look's output has been read by the time
        // a caller searches for text.
        pump_all();
        if (s == sim::WorldState::at_rest) return Rest::at_rest;
        if (s == sim::WorldState::still) {
            // Nothing can wake before a key or a program comes: the world's
            // time is where its clocks stopped, not the barrier ahead of
            // them. A program started now joins there, and runs from there
            // in steps of its own rather than all the way to the old barrier
            // in its join.
            barrier_ns_ = std::max(before, stood_still_at(w));
            return Rest::still;
        }
        if (s == sim::WorldState::broken) {
            ADD_FAILURE() << "the simulated world broke: a program died holding it\n" << where();
            return Rest::broken;
        }
        // Tested after the states, so a world that comes to rest during the last look still counts
        // as rested.
        if (wall_clock::now() >= hang_at) {
            ADD_FAILURE() << "the world did not come to rest at " << seconds_text(barrier_ns) << " s within "
                          << kHang.count() << " s of real time: a hang\n"
                          << where();
            return Rest::hang;
        }
    }
}

// Gives -1 for a program that never joined, or that was killed at rest or terminated. The key is
// the Program's address, which holds because programs_ owns each one through a pointer.
int WorldRunner::end_of(const Program& p) const {
    const auto known = ends_.find(&p);
    return known == ends_.end() ? -1 : known->second;
}

// Needs an observer, which start checks first. One real-time limit covers both loops, the join and
// the rest after it.
void WorldRunner::await_join(Program& p) {
    sim::World& w = sim::observed_world(observer_);
    const auto hang_at = wall_clock::now() + kHang;
    // Let whoever comes take the turn; the barrier holds them where they are.
    sim::world_resume(w, barrier_ns_);
    for (;;) {
        sim::WorldView view;
        if (sim::world_view(w, view)) {
            for (int e = 0; e < sim::kWorldEnds; ++e)
                if (holds_end(view, e, p)) ends_[&p] = e;
        }
        const bool joined = end_of(p) >= 0;
        // The exit is polled as well because a program may end without ever holding an end; it
        // then gets no entry in ends_.
        if (joined || p.wait_exit(std::chrono::milliseconds(0))) {
            // At rest with it (or without it, ended before joining).
            for (;;) {
                const sim::WorldState s = sim::world_await_rest(w, 0, kLookMs);
                pump_all();
                // Anything but running ends the wait, a broken world included; this loop reports
                // only the timeout.
                if (s != sim::WorldState::running) break;
                if (wall_clock::now() >= hang_at) {
                    ADD_FAILURE() << "the world did not rest after a program joined\n" << where();
                    return;
                }
            }
            return;
        }
        if (wall_clock::now() >= hang_at) {
            ADD_FAILURE() << "a program did not join the world\n" << p.transcript() << "\n" << where();
            return;
        }
        // Real time only: the barrier does not move while the join is awaited.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Program& WorldRunner::start(const std::string& path, const std::string& settings, const std::vector<std::string>& args,
                            const Launch& launch) {
    std::string sim = "cable=" + cable_ + ",clock=virtual," + world_seed_text(seed_);
    if (!settings.empty()) sim += "," + settings;
    // Recorded before the launch, so that where() lists these settings even when the join fails.
    settings_.push_back(sim);
    // The cable is one user's: a program of the other could not open it.
    if (launch.as_nobody && !as_nobody_) ADD_FAILURE() << "a program as nobody in a world of the test's own user";
    // The runner's own choice of user replaces the one in launch, so all its programs can open the
    // same cable.
    Launch as_user = launch;
    as_user.as_nobody = as_nobody_;
    // Growing the vector moves the pointers, not the programs, so references handed out earlier
    // hold until the runner is destroyed.
    programs_.push_back(std::make_unique<Program>(path, sim, args, as_user));
    Program& p = *programs_.back();
    p.close_input();
    if (observer_ != nullptr) await_join(p);
    return p;
}

void WorldRunner::key(Program& p, int code) {
    const int end = end_of(p);
    if (observer_ == nullptr || end < 0) {
        ADD_FAILURE() << "a key for a program not in the world\n" << where();
        return;
    }
    // Due at the present barrier, so the program gets to act on it once a later call lets the
    // world run.
    if (!sim::world_post_key(sim::observed_world(observer_), end, barrier_ns_, static_cast<std::uint32_t>(code)))
        ADD_FAILURE() << "key " << code << " not queued (" << sim::kWorldKeys << " at most at a time)\n" << where();
}

void WorldRunner::type(Program& p, std::string_view text) {
    // Without the cast a byte such as 0xE9 could be a negative char and reach the queue as
    // 0xFFFFFFE9 instead of 233.
    for (char c : text) key(p, static_cast<unsigned char>(c));
}

void WorldRunner::run_for(vtime span) {
    (void)step_to(barrier_ns_ + static_cast<std::uint64_t>(span.count()));
}

bool WorldRunner::wait_for(Program& p, std::string_view text, vtime within, std::size_t from) {
    const std::uint64_t deadline = barrier_ns_ + static_cast<std::uint64_t>(within.count());
    std::uint64_t step = kFirstStepNs;
    for (;;) {
        // Looked at before the deadline is tested: text already there costs no virtual time, and
        // text from the very last step still counts.
        const std::string& out = p.out();
        if (out.size() > from && out.find(text, from) != std::string::npos) return true;
        if (barrier_ns_ >= deadline) break;
        const Rest r = step_to(std::min(deadline, barrier_ns_ + step));
        // Nothing is added here, since step_to has already reported a break or a hang.
        if (r == Rest::broken || r == Rest::hang) return false;
        if (r == Rest::still) {
            // The step that ended in stillness may have printed the text, so the output is
            // searched once more before this is called a failure.
            const std::string& now_out = p.out();
            if (now_out.size() > from && now_out.find(text, from) != std::string::npos) return true;
            ADD_FAILURE() << "waiting for \"" << text << "\": the world stands still (nothing can wake)\n"
                          << p.transcript() << "\n"
                          << where();
            return false;
        }
        if (step < kLongestStepNs) step *= 2;
    }
    ADD_FAILURE() << "\"" << text << "\" did not appear within " << seconds_text(within.count()) << " s of virtual time\n"
                  << p.transcript() << "\n"
                  << where();
    return false;
}

std::optional<int> WorldRunner::wait_exit(Program& p, vtime within) {
    const std::uint64_t deadline = barrier_ns_ + static_cast<std::uint64_t>(within.count());
    std::uint64_t step = kFirstStepNs;
    for (;;) {
        if (const auto status = p.wait_exit(std::chrono::milliseconds(0))) return status;
        sim::WorldView view;
        const int end = end_of(p);
        // A program with no known end counts as out at once. That test comes first and also keeps
        // a null observer from being used, because ends_ is filled only when there is one.
        const bool left = end < 0 || (sim::world_view(sim::observed_world(observer_), view) && !holds_end(view, end, p));
        if (left) {
            // Out of the world: what is left of its way out takes no virtual time.
            return p.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kExitGrace));
        }
        if (barrier_ns_ >= deadline) break;
        const Rest r = step_to(std::min(deadline, barrier_ns_ + step));
        if (r == Rest::broken || r == Rest::hang) return p.wait_exit(std::chrono::milliseconds(0));
        // A program still holding its end can no longer be woken, so this fails without using up
        // the deadline. One that has just left goes round again and gets the real-time grace
        // above.
        if (r == Rest::still && !p.wait_exit(std::chrono::milliseconds(0))) {
            sim::world_view(sim::observed_world(observer_), view);
            if (holds_end(view, end, p)) {
                ADD_FAILURE() << "waiting for the program to end: the world stands still\n"
                              << p.transcript() << "\n"
                              << where();
                return std::nullopt;
            }
        }
        if (step < kLongestStepNs) step *= 2;
    }
    ADD_FAILURE() << "the program did not end within " << seconds_text(within.count()) << " s of virtual time\n"
                  << p.transcript() << "\n"
                  << where();
    return std::nullopt;
}

void WorldRunner::kill_at_rest(Program& p) {
    const int end = end_of(p);
    sim::WorldView view;
    if (observer_ != nullptr && end >= 0 && sim::world_view(sim::observed_world(observer_), view) &&
        holds_end(view, end, p))
        sim::world_evict(sim::observed_world(observer_), end);
    p.signal(SIGKILL);
    (void)p.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kExitGrace));
    // Remembered under left_ends_ so that write_port can still find the port, while the erase
    // makes a later key or pause report a failure.
    if (end >= 0) left_ends_[&p] = end;
    ends_.erase(&p);
}

void WorldRunner::pause(Program& p, vtime span) {
    const int end = end_of(p);
    if (observer_ == nullptr || end < 0) {
        ADD_FAILURE() << "a pause for a program not in the world\n" << where();
        return;
    }
    // Only sets the hold and does not advance the world: at 10 ms a span of 50 ms holds until 60
    // ms, which passes when a later call runs the world.
    if (!sim::world_hold(sim::observed_world(observer_), end, barrier_ns_ + static_cast<std::uint64_t>(span.count())))
        ADD_FAILURE() << "the world did not hold the program for " << seconds_text(span.count()) << " s\n" << where();
}

void WorldRunner::write_port(const Program& gone, std::uint16_t offset, std::uint8_t value) {
    const auto known = left_ends_.find(&gone);
    // Stands as the reason when the checks below stop before the write is tried; otherwise the
    // write has its own say in it.
    std::string error = "not a program killed at rest";
    if (observer_ == nullptr || known == left_ends_.end() ||
        !sim::observer_write_port(observer_, known->second, offset, value, error))
        ADD_FAILURE() << "cannot write to the port a program left: " << error << "\n" << where();
}

std::optional<int> WorldRunner::terminate(Program& p) {
    p.signal(SIGTERM);
    // Its way out takes the turn to leave the world: let it.
    const auto hang_at = wall_clock::now() + kHang;
    for (;;) {
        // The extra step at the same barrier lets the world come to rest after the exit, before
        // the end is forgotten.
        if (const auto status = p.wait_exit(std::chrono::milliseconds(0))) {
            (void)step_to(barrier_ns_);
            ends_.erase(&p);
            return status;
        }
        // Stepping to the present barrier gives out turns without moving virtual time on. A broken
        // world, or kHang gone by, yields no status.
        if (step_to(barrier_ns_) == Rest::broken || wall_clock::now() >= hang_at) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace harness
