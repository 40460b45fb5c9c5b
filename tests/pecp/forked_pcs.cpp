// Forked simulated PCs: see forked_pcs.h.
#include "tests/pecp/forked_pcs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

#include "common/monotonic.h"
#include "pecp/pecp.h"
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/port_backend.h"
#include "sim/machine.h"
#include "tests/system/world_runner.h"

namespace pcs {

namespace {

// A machine that has not finished by then is killed: a hang fails the test
// instead of holding the suite.
constexpr unsigned kMachineLimitSeconds = 90;

int g_ready_fd = -1;  // child -> parent: "at a sync point"
int g_go_fd = -1;     // parent -> child: "everyone is there"

// ---- one simulated world

constexpr int kWorldMachines = sim::kWorldEnds;

// The sync points of a world's machines: counters in memory the parent
// maps before it forks, changed only by the machine that holds the world's
// turn, so the round in which the machines meet, and the virtual time at
// which each sees it, follow from the schedule alone. A pipe read would
// not do: a machine blocked in one while it holds the turn stops the world.
struct Meeting {
    std::atomic<std::uint32_t> running;  // machines whose body has not returned
    std::atomic<std::uint32_t> arrived;  // at a sync point in this round
    std::atomic<std::uint32_t> round;    // rounds ended so far
    std::atomic<std::uint32_t> met;      // machines that met at the end of the last round
    std::atomic<std::uint64_t> ended_ns[kWorldMachines];  // virtual time each body returned at
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "a Meeting is shared between processes");

// A machine at a sync point looks for the round's end after a virtual
// delay that starts at 10 us and doubles up to a millisecond: a meeting
// right after bring-up costs a few looks, one after a long exchange at
// most one look per millisecond of it.
constexpr std::uint64_t kFirstLookNs = 10'000;
constexpr std::uint64_t kLongestLookNs = 1'000'000;
// Real time after which a machine that has not joined the world (or the
// world that has not come to rest with it) is taken for hung.
constexpr auto kJoinLimit = std::chrono::seconds(60);

Meeting* g_meeting = nullptr;  // in a machine of a world

// Ends the round once every running machine is at the sync point.
void end_round_if_all_there(Meeting& m) {
    const std::uint32_t arrived = m.arrived.load();
    if (arrived == 0 || arrived < m.running.load()) return;
    m.met.store(arrived);
    m.arrived.store(0);
    m.round.fetch_add(1);
}

bool world_sync_point() {
    const plat_detail::VirtualTime* clock = plat_detail::g_virtual_time;
    Meeting& m = *g_meeting;
    const std::uint32_t round = m.round.load();
    m.arrived.fetch_add(1);
    end_round_if_all_there(m);
    for (std::uint64_t look = kFirstLookNs; m.round.load() == round; look = std::min(2 * look, kLongestLookNs))
        (void)clock->wait(clock->now_ns() + look, false, -1);
    return m.met.load() > 1;
}

bool world_poll_for(const std::function<bool()>& ready, double seconds) {
    const plat_detail::VirtualTime* clock = plat_detail::g_virtual_time;
    const std::uint64_t end = clock->now_ns() + static_cast<std::uint64_t>(seconds * 1e9);
    for (;;) {
        // This loop waits by itself, to its deadline: the idle pacing's own
        // wait, after a few fruitless reads, has none and would stand still
        // once the other machine had left.
        plat_idle_activity();
        if (ready()) return true;
        if (clock->now_ns() >= end) return false;
        (void)clock->wait(end, true, -1);
    }
}

// A virtual time to the nanosecond, as a replay must meet it again.
std::string virtual_time_text(std::uint64_t ns) {
    char text[64];
    std::snprintf(text, sizeof text, "%llu ns (%.3f s)", static_cast<unsigned long long>(ns),
                  static_cast<double>(ns) / 1e9);
    return text;
}

// What a failed test prints about the worlds it ran: where each machine's
// run ended, and the command that replays the test, timing included.
std::vector<std::string> g_world_runs;  // of the running test

class WorldReplay : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { g_world_runs.clear(); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (!info.result()->Failed() || g_world_runs.empty()) return;
        for (const std::string& run : g_world_runs) std::printf("%s\n", run.c_str());
        // The test is still the running one while its end is reported.
        std::printf("  replay: %s\n", harness::replay_command(harness::world_seed()).c_str());
        g_world_runs.clear();
    }
};

void replay_on_failure() {
    static const bool appended = [] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new WorldReplay);
        return true;
    }();
    (void)appended;
}

// True once the child has ended; it is left for wait_child to reap.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

struct Child {
    pid_t pid = -1;
    int ready = -1;   // parent's read end
    int go = -1;      // parent's write end
    int report = -1;  // parent's read end
    bool running = true;
};

[[noreturn]] void child_main(const std::string& cable, const std::string& world, const Setup& setup, int ready,
                             int go, int report, std::size_t size, int machine) {
    alarm(kMachineLimitSeconds);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    g_ready_fd = ready;
    g_go_fd = go;
    std::string sim = "cable=" + cable;
    if (!world.empty()) sim += ",clock=virtual," + world;
    if (!setup.sim.empty()) sim += "," + setup.sim;
    setenv("PECP_SIM", sim.c_str(), 1);
    setenv("PECP_IO", "sim", 1);
    std::vector<unsigned char> record(size, 0);
    plat_start();
    setup.body(record.data());
    if (g_meeting != nullptr) {
        // Still in the world: a machine waiting at a sync point sees this
        // at a virtual time of the schedule's.
        g_meeting->ended_ns[machine].store(plat_detail::g_virtual_time->now_ns());
        g_meeting->running.fetch_sub(1);
        end_round_if_all_there(*g_meeting);
    }
    plat_stop();
    close(g_ready_fd);  // the parent's sync relay sees this machine finish
    bool ok = test_support::write_all(report, record.data(), size);
    _exit(ok ? 0 : 3);
}

}  // namespace

bool sync_point() {
    if (g_meeting != nullptr) return world_sync_point();
    char c = 's';
    if (!test_support::write_all(g_ready_fd, &c, 1)) return false;
    return test_support::read_all(g_go_fd, &c, 1) == 1;
}

bool poll_for(const std::function<bool()>& ready, double seconds) {
    if (g_meeting != nullptr) return world_poll_for(ready, seconds);
    const std::int64_t end = monotonic_ns() + static_cast<std::int64_t>(seconds * 1e9);
    for (;;) {
        if (ready()) return true;
        if (monotonic_ns() >= end) return false;
    }
}

std::uint8_t reg_in(std::uint16_t offset) { return plat_inb(static_cast<std::uint16_t>(pecp_base + offset)); }
void reg_out(std::uint16_t offset, std::uint8_t value) {
    plat_outb(static_cast<std::uint16_t>(pecp_base + offset), value);
}

int bring_up() {
    int flags = pecp_probe();
    pecp_idle();
    return flags;
}

namespace {

// The parent's hold on a run's world: the cable made as the world's
// observer, held at virtual time 0 until every machine has joined, and the
// machines' meeting place.
class WorldHold {
public:
    WorldHold(const std::string& cable, std::size_t machines) : seed_(harness::world_seed()) {
        replay_on_failure();
        if (machines > kWorldMachines) {
            ADD_FAILURE() << machines << " machines: a world has room for " << kWorldMachines;
            return;
        }
        void* shared = mmap(nullptr, sizeof(Meeting), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            ADD_FAILURE() << "mmap: " << std::strerror(errno);
            return;
        }
        meeting_ = new (shared) Meeting{};
        meeting_->running.store(static_cast<std::uint32_t>(machines));
        for (auto& t : meeting_->ended_ns) t.store(sim::kWorldNever);
        std::string error;
        observer_ = sim::observe_world(cable, seed_.world, seed_.stall, error);
        if (observer_ == nullptr) ADD_FAILURE() << "no world to run in: " << error;
    }
    ~WorldHold() {
        sim::close_observer(observer_);
        if (meeting_ != nullptr) munmap(meeting_, sizeof(Meeting));
    }
    WorldHold(const WorldHold&) = delete;
    WorldHold& operator=(const WorldHold&) = delete;

    bool ok() const { return observer_ != nullptr; }
    Meeting* meeting() const { return meeting_; }
    // PECP_SIM's world settings for every machine.
    std::string settings() const { return harness::world_seed_text(seed_); }

    // Holds the world at virtual time 0 until the machine just started
    // has joined it (or ended without joining: its report says how). The
    // machines join one at a time, in their order, so each takes the same
    // end of the cable, and with it the same draws of the seed, on every
    // run. False, with a test failure, when the world broke or the
    // machine did not join.
    bool await_join(pid_t pid) {
        sim::World& w = sim::observed_world(observer_);
        sim::world_resume(w, 0);
        const auto give_up_at = std::chrono::steady_clock::now() + kJoinLimit;
        for (;;) {
            sim::WorldView view;
            bool joined = false;
            if (sim::world_view(w, view))
                for (const sim::WorldEndView& e : view.end)
                    if (e.state != sim::EndState::absent && e.pid == pid) joined = true;
            if (joined || has_ended(pid)) break;
            if (std::chrono::steady_clock::now() >= give_up_at) {
                ADD_FAILURE() << "a machine did not join the world within " << kJoinLimit.count() << " s";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (;;) {
            const sim::WorldState s = sim::world_await_rest(w, 0, 20);
            if (s == sim::WorldState::broken) {
                ADD_FAILURE() << "the simulated world broke while the machines joined it";
                return false;
            }
            if (s != sim::WorldState::running) return true;
            if (std::chrono::steady_clock::now() >= give_up_at) {
                ADD_FAILURE() << "the world did not rest after a machine joined it";
                return false;
            }
        }
    }
    // Lets the world run on without a barrier.
    void start() { sim::world_resume(sim::observed_world(observer_), sim::kWorldNever); }

    // For a failed test's report: where each machine's run ended.
    void record(const std::string& cable, const std::vector<Setup>& machines) const {
        std::string text = "the world (" + settings() + ") of cable " + cable + ":";
        for (std::size_t i = 0; i < machines.size(); ++i) {
            const std::uint64_t ended = meeting_->ended_ns[i].load();
            const std::string& sim = machines[i].sim;
            text += "\n  machine " + std::to_string(i) + " (" + (sim.empty() ? "-" : sim) + ") " +
                    (ended == sim::kWorldNever ? "did not end its run"
                                               : "ended its run at virtual time " + virtual_time_text(ended));
        }
        g_world_runs.push_back(text);
    }

private:
    harness::WorldSeed seed_;
    sim::WorldObserver* observer_ = nullptr;
    Meeting* meeting_ = nullptr;
};

}  // namespace

bool world_stalls() { return harness::world_seed().stall > 0; }

bool run_raw(const std::string& cable, const std::vector<Setup>& machines,
             const std::vector<void*>& reports, std::size_t size, Clock clock) {
    std::optional<WorldHold> world;
    if (clock == Clock::world) {
        world.emplace(cable, machines.size());
        if (!world->ok()) return false;
    }
    std::vector<Child> children(machines.size());
    for (std::size_t i = 0; i < machines.size(); ++i) {
        int ready[2], go[2], report[2];
        if (pipe(ready) != 0 || pipe(go) != 0 || pipe(report) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return false;
        }
        pid_t pid = fork();
        if (pid == 0) {
            // Only this machine's own pipe ends stay open in it.
            for (std::size_t k = 0; k < i; ++k) {
                close(children[k].ready);
                close(children[k].go);
                close(children[k].report);
            }
            close(ready[0]);
            close(go[1]);
            close(report[0]);
            if (world) g_meeting = world->meeting();
            child_main(cable, world ? world->settings() : std::string(), machines[i], ready[1], go[0], report[1],
                       size, static_cast<int>(i));
        }
        close(ready[1]);
        close(go[0]);
        close(report[1]);
        children[i] = {pid, ready[0], go[1], report[0], true};
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return false;
        }
        if (world && !world->await_join(pid)) {
            // The ones started are killed and reaped below.
            for (std::size_t k = 0; k <= i; ++k) kill(children[k].pid, SIGKILL);
            children.resize(i + 1);
            break;
        }
    }

    bool ok = children.size() == machines.size();
    if (world) {
        // The machines meet in the world's memory, not through the pipes.
        if (ok) world->start();
    } else {
        // Sync relay: a round ends when every running machine has either
        // reached a sync point or finished; those at a sync point go on.
        for (;;) {
            std::vector<Child*> waiting;
            for (Child& c : children) {
                if (!c.running) continue;
                char byte;
                if (test_support::read_all(c.ready, &byte, 1) == 1)
                    waiting.push_back(&c);
                else
                    c.running = false;
            }
            if (waiting.empty()) break;
            for (Child* c : waiting) {
                char go = 'g';
                test_support::write_all(c->go, &go, 1);
            }
        }
    }

    for (std::size_t i = 0; i < children.size(); ++i) {
        Child& c = children[i];
        std::size_t got = test_support::read_all(c.report, reports[i], size);
        close(c.ready);
        close(c.go);
        close(c.report);
        const int status = test_support::wait_child(c.pid);
        if (status > 100) {
            ADD_FAILURE() << "machine " << i << " (" << machines[i].sim << ") died of signal " << status - 100
                          << (status - 100 == SIGALRM ? " (hung)" : "");
            ok = false;
        } else if (status != 0 || got != size) {
            ADD_FAILURE() << "machine " << i << " (" << machines[i].sim << ") exited with status " << status
                          << " after a report of " << got << " bytes";
            ok = false;
        }
    }
    if (world) world->record(cable, machines);
    return ok;
}

}  // namespace pcs
