// The simulated world's hand-over, driven by forked programs that share one
// World in shared memory, as the two programs of a cable will. These tests
// catch a run that follows the host's timing instead of the seed, a wait
// that comes back late or early, a world that spins or hangs when nothing
// can wake, a dead program that leaves the other hanging, a program that
// joins, leaves or is taken out and holds the others back, and a barrier
// that lets a clock through. The schedule's own rules (who runs next,
// quanta, jumps, stalls) are schedule_test's, in one process.
#include "sim/world.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <thread>
#include <vector>

using namespace sim;

namespace {

constexpr std::uint64_t kUs = 1'000;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kS = 1'000'000'000;
constexpr long kRestWallMs = 30'000;  // far longer than any of these worlds takes to come to rest

// A T in memory shared with the test's child processes (zero-filled).
template <class T>
class Shared {
public:
    Shared() {
        void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        t_ = new (p) T();
    }
    ~Shared() { munmap(t_, sizeof(T)); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    T* operator->() { return t_; }
    T& operator*() { return *t_; }

private:
    T* t_;
};

// A program of its own: a forked child that runs `body` and leaves with
// its result as exit status, running none of the test's machinery.
class Program {
public:
    explicit Program(const std::function<int()>& body) {
        pid_ = fork();
        if (pid_ == 0) _exit(body());
    }
    ~Program() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        reap();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    // Its exit status once it ends within `seconds`; -1 (and it is killed)
    // when it does not, or ends by a signal.
    int finish(double seconds = 60) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }
    // Dies at once, as with kill -9, and is left unreaped (a zombie, as a
    // dead program is until its parent looks).
    void kill_now() { kill(pid_, SIGKILL); }
    pid_t pid() const { return pid_; }

private:
    void reap() {
        if (pid_ <= 0) return;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

// One busy process per core, as a loaded host has.
class Hogs {
public:
    Hogs() {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < (cores > 0 ? cores : 1); ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile std::uint64_t spins = 0;
                for (;;) spins = spins + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Hogs() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

// Starts a world held at 0, lets `ends` programs join it, and lets it run.
// Their order of arrival changes nothing, since nothing runs before all
// have joined.
void start_when_joined(World& w, int ends) {
    ASSERT_EQ(world_await_rest(w, ends, kRestWallMs), WorldState::at_rest);
    world_resume(w, kWorldNever);
}

// The observer's look at a world come to rest (or standing still) with
// `ends` joined; it holds the turn afterwards.
WorldView view_at_rest(World& w, int ends, WorldState expect) {
    EXPECT_EQ(world_await_rest(w, ends, kRestWallMs), expect);
    WorldView view;
    EXPECT_TRUE(world_view(w, view));
    EXPECT_EQ(view.state, expect);
    return view;
}

// A process's CPU time (user + system) in clock ticks, from /proc.
long cpu_ticks(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char buf[1024] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const char* p = std::strrchr(buf, ')');
    if (!p || n == 0) return -1;
    long utime = 0, stime = 0;
    // After ") ": state, then fields 4 to 13, then utime and stime.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return -1;
    return utime + stime;
}

// ---------------------------------------------------------------- a seeded workload

// What one end did, at what virtual time, and in which place of the
// world's one order of events (only the end holding the turn logs).
struct Event {
    std::uint64_t t;
    std::uint32_t seq;
    std::uint16_t what;  // 0 charge, 1 change, 2 wait for a time, 3 wait for a change
    std::uint16_t why;   // Woke, for waits
    bool operator==(const Event&) const = default;
};

constexpr int kSteps = 2000;

struct EndLog {
    std::uint32_t events = 0;
    Event event[kSteps];
};

struct WorkloadRun {
    World world;
    std::atomic<std::uint32_t> seq;
    EndLog log[kWorldEnds];
};

std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A program that charges, changes, and waits with deadlines (never for
// ever, so that the two cannot both wait for each other), all drawn from a
// generator of its own, the same on every run. What varies with the
// world's seed is only where the turn passes: the order of the events
// (seq), and what a change wakes when.
int workload(WorkloadRun& run, int end) {
    World& w = run.world;
    EndLog& log = run.log[end];
    if (!world_join(w, end, 0)) return 10;
    std::uint64_t rng = 1000 + static_cast<std::uint64_t>(end);
    for (int i = 0; i < kSteps; ++i) {
        const std::uint64_t u = splitmix(rng) % 100;
        Event ev{};
        // Mostly port accesses, as a polling program makes them: runs of
        // them longer than a quantum, so that the turn passes in mid-run.
        if (u < 85) {
            if (!world_charge(w, end, 500 + splitmix(rng) % 4000)) return 11;
            ev.what = 0;
        } else if (u < 93) {
            world_changed(w, end);
            ev.what = 1;
        } else {
            const bool on_change = u >= 97;
            const std::uint64_t span = 1 + splitmix(rng) % (on_change ? 50'000 : 20'000);
            const Woke why = world_wait(w, end, world_now(w, end) + span, on_change);
            if (why == Woke::broken) return 12;
            ev.what = on_change ? 3 : 2;
            ev.why = static_cast<std::uint16_t>(why);
        }
        ev.t = world_now(w, end);
        ev.seq = run.seq.fetch_add(1, std::memory_order_relaxed);
        log.event[log.events++] = ev;
    }
    world_leave(w, end);
    return 0;
}

struct Outcome {
    std::vector<Event> events[kWorldEnds];
    std::uint64_t world_stalls[kWorldEnds] = {};
};

Outcome run_workload(std::uint64_t seed, double stall_p) {
    Shared<WorkloadRun> run;
    world_init(run->world, seed, stall_p, 0);
    Program a([&] { return workload(*run, 0); });
    Program b([&] { return workload(*run, 1); });
    start_when_joined(run->world, 2);
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
    Outcome out;
    WorldView view;
    EXPECT_TRUE(world_view(run->world, view));
    for (int e = 0; e < kWorldEnds; ++e) {
        const EndLog& log = run->log[e];
        EXPECT_EQ(log.events, static_cast<std::uint32_t>(kSteps)) << "end " << e;
        out.events[e].assign(log.event, log.event + log.events);
        out.world_stalls[e] = view.end[e].stalls;
    }
    return out;
}

// The first place where two runs part, for the failure message.
std::string first_difference(const Outcome& a, const Outcome& b) {
    for (int e = 0; e < kWorldEnds; ++e) {
        for (std::size_t i = 0; i < a.events[e].size() && i < b.events[e].size(); ++i) {
            const Event &x = a.events[e][i], &y = b.events[e][i];
            if (!(x == y))
                return "end " + std::to_string(e) + " event " + std::to_string(i) + ": t " + std::to_string(x.t) +
                       " vs " + std::to_string(y.t) + ", seq " + std::to_string(x.seq) + " vs " + std::to_string(y.seq);
        }
        if (a.events[e].size() != b.events[e].size()) return "end " + std::to_string(e) + ": lengths differ";
    }
    return "none";
}

TEST(WorldSchedule, SameSeedGivesTheSameRunOnAQuietAndALoadedHost) {
    const Outcome quiet = run_workload(7, 0);
    const Outcome again = run_workload(7, 0);
    EXPECT_TRUE(quiet.events[0] == again.events[0] && quiet.events[1] == again.events[1])
        << first_difference(quiet, again);
    Outcome loaded;
    {
        Hogs hogs;
        loaded = run_workload(7, 0);
    }
    EXPECT_TRUE(quiet.events[0] == loaded.events[0] && quiet.events[1] == loaded.events[1])
        << first_difference(quiet, loaded);
    // The two really did interleave: each woke by the other's changes, and
    // lost the turn in the middle of its runs of accesses, where the
    // quantum decides.
    for (int e = 0; e < kWorldEnds; ++e) {
        int by_change = 0, passed_in_charge = 0;
        for (std::size_t i = 0; i < quiet.events[e].size(); ++i) {
            const Event& ev = quiet.events[e][i];
            by_change += ev.what == 3 && ev.why == static_cast<int>(Woke::change);
            passed_in_charge += i > 0 && ev.what == 0 && ev.seq != quiet.events[e][i - 1].seq + 1;
        }
        EXPECT_GT(by_change, 0) << "end " << e;
        EXPECT_GT(passed_in_charge, 10) << "end " << e;
        EXPECT_EQ(quiet.world_stalls[e], 0u) << "no stall without a stall probability";
    }
}

// ---------------------------------------------------------------- one program alone

// A world with this test's own process joined as end 0.
class LoneEnd : public ::testing::Test {
protected:
    void SetUp() override {
        world_init(*w_, 1, 0);
        ASSERT_TRUE(world_join(*w_, 0, 0));
    }
    void TearDown() override { world_leave(*w_, 0); }
    World& w() { return *w_; }
    Shared<World> w_;
};

TEST(WorldRecord, OneNeverLaidOutIsNoWorld) {
    Shared<World> blank;
    WorldView view;
    EXPECT_FALSE(world_valid(*blank));
    EXPECT_FALSE(world_view(*blank, view));
    EXPECT_FALSE(world_join(*blank, 0, 0));
    world_init(*blank, 99, 0.25);
    EXPECT_TRUE(world_view(*blank, view));
    EXPECT_EQ(view.seed, 99u);
    EXPECT_EQ(view.stall_p, 0.25);
    EXPECT_EQ(view.state, WorldState::still) << "no program: nothing can wake";
    EXPECT_EQ(view.turn, -1);
}

TEST_F(LoneEnd, ChargesAddUpExactly) {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(world_charge(w(), 0, 1000));
    EXPECT_EQ(world_now(w(), 0), 1 * kMs);
}

TEST_F(LoneEnd, AWaitComesBackAtExactlyItsDeadline) {
    struct Row {
        std::uint64_t charged, until;
        bool on_change;
        std::uint64_t expect;
    };
    const Row rows[] = {
        {0, 1, false, 1},                                  // the smallest step
        {0, 55 * kMs, false, 55 * kMs},                    // a tick
        {3, 55 * kMs, true, 55 * kMs},                     // no other end to change anything
        {0, 86'400 * kS, false, 86'400 * kS},              // a day
        {10 * kMs, 10 * kMs, false, 10 * kMs},             // not after its clock: at once
        {10 * kMs, 4 * kMs, true, 10 * kMs},               // before its clock: at once, no going back
    };
    for (const Row& r : rows) {
        const std::uint64_t c = world_now(w(), 0);
        ASSERT_TRUE(world_charge(w(), 0, r.charged));
        EXPECT_EQ(world_wait(w(), 0, c + r.until, r.on_change), Woke::time);
        EXPECT_EQ(world_now(w(), 0), c + r.expect) << "until " << r.until;
    }
}

TEST_F(LoneEnd, AKeyIsSeenAtItsTimeAndWakesAWait) {
    ASSERT_TRUE(world_post_key(w(), 0, 5 * kMs, 'a'));
    ASSERT_TRUE(world_post_key(w(), 0, 9 * kMs, 'b'));
    EXPECT_FALSE(world_post_key(w(), 0, 8 * kMs, 'c')) << "keys come in time order";
    EXPECT_EQ(world_key(w(), 0, true), -1);
    EXPECT_EQ(world_wait(w(), 0, kWorldNever, false), Woke::key);
    EXPECT_EQ(world_now(w(), 0), 5 * kMs);
    EXPECT_EQ(world_key(w(), 0, false), 'a');
    // A key due and not taken wakes no wait again; the deadline does.
    EXPECT_EQ(world_wait(w(), 0, 7 * kMs, false), Woke::time);
    EXPECT_EQ(world_now(w(), 0), 7 * kMs);
    EXPECT_EQ(world_key(w(), 0, true), 'a');
    EXPECT_EQ(world_key(w(), 0, true), -1);
    EXPECT_EQ(world_wait(w(), 0, 20 * kMs, true), Woke::key);
    EXPECT_EQ(world_now(w(), 0), 9 * kMs);
    EXPECT_EQ(world_key(w(), 0, true), 'b');
}

TEST_F(LoneEnd, AKeyQueueHoldsWhatItCanAndSaysWhenFull) {
    for (int i = 0; i < kWorldKeys; ++i) ASSERT_TRUE(world_post_key(w(), 0, kMs, static_cast<std::uint32_t>('A' + i)));
    EXPECT_FALSE(world_post_key(w(), 0, kMs, '!'));
    ASSERT_TRUE(world_charge(w(), 0, kMs));
    for (int i = 0; i < kWorldKeys; ++i) EXPECT_EQ(world_key(w(), 0, true), 'A' + i);
    EXPECT_EQ(world_key(w(), 0, true), -1);
}

// ---------------------------------------------------------------- two programs

struct Pair {
    World world;
    std::atomic<std::uint32_t> seq;
    struct Seen {
        std::uint64_t t;
        std::uint32_t seq;
        Woke why;
    } seen[kWorldEnds][8];
    std::uint64_t number[kWorldEnds][4];  // what a program counted or read
    std::atomic<int> flag[kWorldEnds];
};

void note(Pair& p, int end, int i, Woke why) {
    p.seen[end][i] = {world_now(p.world, end), p.seq.fetch_add(1), why};
}

TEST(WorldTwoEnds, ALookAgainLetsTheOtherCatchUpExactlyToTheLookersClock) {
    // A poll that ran ahead of the other program (the quantum lets it)
    // and saw nothing new may have looked too early. world_look_again
    // runs the other up to the looker's clock and no further, so that the
    // second look sees what happened before it and nothing after.
    Shared<Pair> p;
    world_init(p->world, 4, 0, 0);
    Program a([&] {
        World& w = p->world;
        if (!world_join(w, 0, 0)) return 10;
        if (world_wait(w, 0, 1 * kUs, false) != Woke::time) return 12;  // b waits by then
        for (int i = 0; i < 29; ++i)
            if (!world_charge(w, 0, 1000)) return 11;
        world_changed(w, 0);  // wakes b at 30 us; the quantum (20 us or more) lets a go on
        for (int i = 0; i < 15; ++i)
            if (!world_charge(w, 0, 1000)) return 11;
        p->number[0][0] = world_now(w, 0);                  // 45 us
        note(*p, 0, 0, world_look_again(w, 0));             // b was behind: it ran up to here
        p->number[0][1] = w.end[1].clock_ns.load();
        p->number[0][2] = static_cast<std::uint64_t>(p->flag[1].load());
        note(*p, 0, 1, world_look_again(w, 0));             // b is not behind now
        p->number[0][3] = world_now(w, 0);
        world_leave(w, 0);
        return 0;
    });
    Program b([&] {
        World& w = p->world;
        if (!world_join(w, 1, 0)) return 10;
        if (world_wait(w, 1, kWorldNever, true) != Woke::change) return 12;
        for (int i = 0; i < 100; ++i) {
            if (!world_charge(w, 1, 1000)) return 11;
            if (world_now(w, 1) == 40 * kUs) p->flag[1] = 1;  // what a's second look must see
        }
        world_leave(w, 1);
        return 0;
    });
    start_when_joined(p->world, 2);
    ASSERT_EQ(a.finish(), 0);
    ASSERT_EQ(b.finish(), 0);
    EXPECT_EQ(p->number[0][0], 45 * kUs);
    EXPECT_EQ(p->seen[0][0].why, Woke::change);
    EXPECT_EQ(p->number[0][1], 45 * kUs) << "b ran up to a's clock exactly, no quantum past it";
    EXPECT_EQ(p->number[0][2], 1u) << "what b did at 40 us was done by a's second look";
    EXPECT_EQ(p->seen[0][1].why, Woke::time);
    EXPECT_EQ(p->number[0][3], 45 * kUs) << "a look again costs the looker no time";
}

// A program that waits as a tick poll does (to the next 55 ms boundary, or
// the other end's change) until the other end changes something.
int tick_poller(Pair& p) {
    World& w = p.world;
    if (!world_join(w, 0, 0)) return 10;
    std::uint64_t ticks = 0;
    for (;;) {
        const Woke why = world_wait(w, 0, (world_now(w, 0) / (55 * kMs) + 1) * (55 * kMs), true);
        if (why == Woke::broken) return 11;
        if (why == Woke::change) break;
        ++ticks;
    }
    p.number[0][0] = ticks;
    p.number[0][1] = world_now(w, 0);
    world_leave(w, 0);
    return 0;
}

// A program that joins `join_ns` late and changes something 1 us later.
int late_changer(Pair& p, std::uint64_t join_ns) {
    World& w = p.world;
    if (!world_join(w, 1, join_ns)) return 10;
    p.number[1][0] = world_now(w, 1);
    if (!world_charge(w, 1, 1000)) return 11;
    world_changed(w, 1);
    p.number[1][1] = world_now(w, 1);
    world_leave(w, 1);
    return 0;
}

// Blocks until `end` has joined (the view shows it), for a test that
// wants programs to arrive in a given order.
void await_joined(World& w, int end) {
    WorldView view;
    for (int i = 0; i < 30'000 && world_view(w, view) && view.end[end].state == EndState::absent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class WorldDayJoin : public ::testing::TestWithParam<bool> {};

TEST_P(WorldDayJoin, ADayLateJoinerFindsTheOtherHasWaitedTheDayThrough) {
    const bool late_one_first = GetParam();
    Shared<Pair> p;
    world_init(p->world, 5, 0, 0);
    std::optional<Program> a, b;
    if (late_one_first) {
        b.emplace([&] { return late_changer(*p, 86'400 * kS); });
        await_joined(p->world, 1);
    }
    a.emplace([&] { return tick_poller(*p); });
    if (!late_one_first) {
        await_joined(p->world, 0);
        b.emplace([&] { return late_changer(*p, 86'400 * kS); });
    }
    start_when_joined(p->world, 2);
    ASSERT_EQ(a->finish(), 0);
    ASSERT_EQ(b->finish(), 0);
    EXPECT_EQ(p->number[1][0], 86'400 * kS) << "it joins at the latest clock (0) plus its delay";
    EXPECT_EQ(p->number[1][1], 86'400 * kS + 1000);
    EXPECT_EQ(p->number[0][1], 86'400 * kS + 1000) << "woken at the changer's time";
    EXPECT_EQ(p->number[0][0], (86'400 * kS + 1000) / (55 * kMs)) << "every tick of the day, none skipped";
}

// Whichever program arrives first, nothing runs before both have joined.
INSTANTIATE_TEST_SUITE_P(Arrivals, WorldDayJoin, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("LateOneFirst") : std::string("PollerFirst");
});

TEST(WorldJoin, AJoinerTakesItsTurnFromAWorldAlreadyRunning) {
    Shared<Pair> p;
    world_init(p->world, 6, 0);
    Program a([&] { return tick_poller(*p); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // it runs alone a while first
    Program b([&] { return late_changer(*p, 60 * kS); });
    ASSERT_EQ(a.finish(), 0);
    ASSERT_EQ(b.finish(), 0);
    EXPECT_GE(p->number[1][0], 60 * kS);
    EXPECT_EQ(p->number[0][1], p->number[1][1]) << "woken at the changer's time";
    EXPECT_EQ(p->number[0][0], p->number[1][1] / (55 * kMs)) << "every tick up to then";
}

// ---------------------------------------------------------------- nothing can wake

TEST(WorldStill, ALoneWaiterWithNothingToWaitForSleepsUntilAKeyComes) {
    Shared<Pair> p;
    world_init(p->world, 9, 0);
    Program a([&] {
        if (!world_join(p->world, 0, 0)) return 10;
        if (!world_charge(p->world, 0, 3 * kMs)) return 11;
        note(*p, 0, 0, world_wait(p->world, 0, kWorldNever, false));
        p->number[0][0] = static_cast<std::uint64_t>(world_key(p->world, 0, true));
        world_leave(p->world, 0);
        return 0;
    });
    WorldView view = view_at_rest(p->world, 1, WorldState::still);
    EXPECT_EQ(view.end[0].state, EndState::wait_none);
    EXPECT_EQ(view.end[0].clock_ns, 3 * kMs);
    // Asleep, not polling: it uses next to no CPU while it stands still (a
    // busy waiter would use all of the interval).
    const long before = cpu_ticks(a.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long used = cpu_ticks(a.pid()) - before;
    EXPECT_GE(before, 0);
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 10) << "ticks of CPU over half a second standing still";
    ASSERT_TRUE(world_post_key(p->world, 0, 4 * kMs, 'k'));
    world_resume(p->world, kWorldNever);
    ASSERT_EQ(a.finish(), 0);
    EXPECT_EQ(p->seen[0][0].why, Woke::key);
    EXPECT_EQ(p->seen[0][0].t, 4 * kMs);
    EXPECT_EQ(p->number[0][0], static_cast<std::uint64_t>('k'));
}

TEST(WorldStill, AKeyTypedOnTheTerminalWakesAWorldStandingStill) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // the terminal: the test types into fds[1]
    Shared<Pair> p;
    world_init(p->world, 15, 0);
    Program a([&] {
        close(fds[1]);
        if (!world_join(p->world, 0, 0)) return 10;
        if (!world_charge(p->world, 0, 3 * kMs)) return 11;
        note(*p, 0, 0, world_wait(p->world, 0, kWorldNever, false, fds[0]));
        char typed = 0;
        if (read(fds[0], &typed, 1) != 1) return 12;
        p->number[0][0] = static_cast<std::uint64_t>(typed);
        p->flag[0] = 1;
        // The terminal hangs up during this wait: only a scripted key ends it.
        note(*p, 0, 1, world_wait(p->world, 0, kWorldNever, false, fds[0]));
        world_leave(p->world, 0);
        return 0;
    });
    close(fds[0]);
    view_at_rest(p->world, 1, WorldState::still);
    world_resume(p->world, kWorldNever);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    for (int i = 0; i < 30'000 && !p->flag[0]; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(p->flag[0]);
    EXPECT_EQ(p->seen[0][0].why, Woke::key);
    EXPECT_EQ(p->seen[0][0].t, 3 * kMs) << "at the latest clock in the world: its own";
    EXPECT_EQ(p->number[0][0], static_cast<std::uint64_t>('x'));
    close(fds[1]);
    WorldView view = view_at_rest(p->world, 1, WorldState::still);
    world_resume(p->world, kWorldNever);
    const long before = cpu_ticks(a.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(cpu_ticks(a.pid()) - before, sysconf(_SC_CLK_TCK) / 10) << "a hung-up terminal is not polled on";
    view = view_at_rest(p->world, 1, WorldState::still);
    EXPECT_EQ(view.end[0].state, EndState::wait_none);
    ASSERT_TRUE(world_post_key(p->world, 0, 5 * kMs, 'k'));
    world_resume(p->world, kWorldNever);
    ASSERT_EQ(a.finish(), 0);
    EXPECT_EQ(p->seen[0][1].why, Woke::key);
    EXPECT_EQ(p->seen[0][1].t, 5 * kMs);
}

TEST(WorldStill, AProgramJoiningWakesAWorldStandingStill) {
    Shared<Pair> p;
    world_init(p->world, 11, 0);
    Program a([&] {
        if (!world_join(p->world, 0, 0)) return 10;
        note(*p, 0, 0, world_wait(p->world, 0, kWorldNever, true));
        world_leave(p->world, 0);
        return 0;
    });
    ASSERT_EQ(world_await_rest(p->world, 1, kRestWallMs), WorldState::still);
    world_resume(p->world, kWorldNever);  // nothing to change: it stays still
    Program b([&] { return late_changer(*p, 1 * kS); });
    ASSERT_EQ(a.finish(), 0);
    ASSERT_EQ(b.finish(), 0);
    EXPECT_EQ(p->seen[0][0].why, Woke::change);
    EXPECT_EQ(p->seen[0][0].t, 1 * kS + 1000);
}

// ---------------------------------------------------------------- a program leaves

World* g_leaving_world = nullptr;  // for the signal handler of the program that leaves

extern "C" void leave_on_signal(int) {
    world_leave(*g_leaving_world, 0);
    _exit(7);
}

TEST(WorldLeave, AProgramStoppedByASignalLeavesWhileTheOtherRuns) {
    Shared<Pair> p;
    world_init(p->world, 14, 0, 0);
    Program stopped([&] {
        g_leaving_world = &p->world;
        signal(SIGTERM, leave_on_signal);
        if (!world_join(p->world, 0, 0)) return 10;
        p->flag[0] = 1;
        (void)world_wait(p->world, 0, kWorldNever, true);  // blocked here when the signal comes
        return 11;
    });
    // Runs (so holds the turn nearly always) until it sees the other gone.
    Program runner([&] {
        if (!world_join(p->world, 1, 0)) return 10;
        while (p->world.end[0].state.load() != EndState::absent)
            if (!world_charge(p->world, 1, 1000)) return 11;
        p->number[1][0] = world_now(p->world, 1);
        world_leave(p->world, 1);
        return 0;
    });
    start_when_joined(p->world, 2);
    for (int i = 0; i < 30'000 && !p->flag[0]; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(stopped.pid(), SIGTERM);
    EXPECT_EQ(stopped.finish(30), 7);
    EXPECT_EQ(runner.finish(30), 0);
    WorldView view;
    ASSERT_TRUE(world_view(p->world, view));
    EXPECT_NE(view.state, WorldState::broken);
    EXPECT_EQ(view.end[0].state, EndState::absent);
    EXPECT_EQ(view.end[1].state, EndState::absent);
    EXPECT_GT(p->number[1][0], 0u);
}

// ---------------------------------------------------------------- a program dies

// How the victim is occupied when it is killed.
// How the victim is occupied when it is killed; or its pid is alive but
// another process's (reused: its start time is not the one recorded).
enum class Victim { holds_the_turn, waits_in_a_still_world, pid_reused };

class WorldDeath : public ::testing::TestWithParam<Victim> {};

TEST_P(WorldDeath, TheOthersSeeTheWorldBrokenNamingTheDeadEnd) {
    const Victim how = GetParam();
    Shared<Pair> p;
    world_init(p->world, 12, 0, 0);
    // End 1 waits for a change that never comes; what ended its wait says
    // whether it found the death.
    Program survivor([&] {
        int found = 20;
        if (world_join(p->world, 1, 0))  // else broken while it joined: found too
            found = world_wait(p->world, 1, kWorldNever, true) == Woke::broken ? 20 : 21;
        world_leave(p->world, 1);
        return found;
    });
    Program victim([&] {
        if (!world_join(p->world, 0, 0)) return 10;
        if (!world_charge(p->world, 0, 1000)) return 11;
        if (how == Victim::holds_the_turn) {
            p->flag[0] = 1;
            for (;;) {  // a long stretch of work between two port accesses
            }
        }
        p->flag[0] = 1;
        (void)world_wait(p->world, 0, kWorldNever, true);
        return 0;
    });
    start_when_joined(p->world, 2);
    if (how != Victim::holds_the_turn) {
        ASSERT_EQ(world_await_rest(p->world, 2, kRestWallMs), WorldState::still);
        world_resume(p->world, kWorldNever);
    }
    const auto t0 = std::chrono::steady_clock::now();
    while (!p->flag[0] && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(p->flag[0]);
    if (how == Victim::pid_reused) {
        const std::uint64_t start = p->world.waker[0].start.load();
        ASSERT_NE(start, 0u) << "no start time recorded: a reused pid would pass";
        p->world.waker[0].start.store(start + 1);
    } else {
        victim.kill_now();
    }
    EXPECT_EQ(survivor.finish(30), 20) << "the survivor's wait ends, reporting the broken world";
    EXPECT_EQ(world_await_rest(p->world, 2, kRestWallMs), WorldState::broken);
    WorldView view;
    ASSERT_TRUE(world_view(p->world, view));
    EXPECT_EQ(view.state, WorldState::broken);
    EXPECT_EQ(view.dead, 0);
    EXPECT_FALSE(world_join(p->world, 1, 0)) << "nothing joins a broken world";
}

INSTANTIATE_TEST_SUITE_P(Victims, WorldDeath,
                         ::testing::Values(Victim::holds_the_turn, Victim::waits_in_a_still_world,
                                           Victim::pid_reused),
                         [](const auto& info) {
                             switch (info.param) {
                             case Victim::holds_the_turn: return std::string("HoldsTheTurn");
                             case Victim::waits_in_a_still_world: return std::string("WaitsInAStillWorld");
                             case Victim::pid_reused: break;
                             }
                             return std::string("PidReused");
                         });

// ---------------------------------------------------------------- killed at rest

TEST(WorldEvict, AnEndTakenOutThenKilledLeavesTheOtherRunning) {
    // Catches a program killed where it stands (as a test stops a PC) that
    // breaks the world for the end left, or holds its clock back.
    Shared<Pair> p;
    world_init(p->world, 15, 0, 0);
    Program survivor([&] {
        if (!world_join(p->world, 1, 0)) return 10;
        if (world_wait(p->world, 1, 1 * kS, true) != Woke::time) return 11;  // a broken world ends it early
        p->number[1][0] = world_now(p->world, 1);
        world_leave(p->world, 1);
        return 0;
    });
    Program victim([&] {
        if (!world_join(p->world, 0, 0)) return 10;
        for (;;)
            if (!world_charge(p->world, 0, 1000)) return 11;
    });
    ASSERT_EQ(world_await_rest(p->world, 2, kRestWallMs), WorldState::at_rest);
    world_resume(p->world, 100 * kMs);
    ASSERT_EQ(world_await_rest(p->world, 2, kRestWallMs), WorldState::at_rest);
    world_evict(p->world, 0);
    victim.kill_now();
    EXPECT_EQ(victim.finish(30), -1) << "killed";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past the survivor's look at who lives
    world_resume(p->world, kWorldNever);
    EXPECT_EQ(survivor.finish(30), 0);
    EXPECT_EQ(p->number[1][0], 1 * kS);
    WorldView view;
    ASSERT_TRUE(world_view(p->world, view));
    EXPECT_NE(view.state, WorldState::broken);
    EXPECT_EQ(view.end[0].state, EndState::absent);
}

// ---------------------------------------------------------------- held by the observer

// What a run of HeldEnd's two programs saw. End 0 runs to 30 ms in 1 us
// accesses and then waits for a change; end 1 runs to 200 ms in 1 us
// accesses, counting those that fall in the first hold, and makes one
// change at the end. The observer holds end 0 from 10 ms to 110 ms and
// from 150 ms to 300 ms.
struct HeldRun {
    std::uint64_t jump_from, jump_to;  // end 0's longest step between two accesses
    std::uint64_t other_at_jump;       // end 1's clock when end 0 went on after it
    std::uint64_t woke_at;             // end 0's clock when its wait for the change ended
    Woke why;
    std::uint64_t other_in_hold;       // end 1's accesses from 10 ms to 110 ms
    std::uint64_t stalls, stalled_ns;  // end 0's, as the view shows them
    bool held[4];                      // the observer's holds taken, and two refused
    bool operator==(const HeldRun&) const = default;
};

HeldRun run_held(std::uint64_t seed) {
    Shared<World> w;
    Shared<HeldRun> out;
    world_init(*w, seed, 0, 0);
    Program busy_elsewhere([&] {
        if (!world_join(*w, 0, 0)) return 10;
        std::uint64_t before = world_now(*w, 0);
        while (world_now(*w, 0) < 30 * kMs) {
            if (!world_charge(*w, 0, 1 * kUs)) return 11;
            const std::uint64_t now = world_now(*w, 0);
            if (now - before > out->jump_to - out->jump_from) {
                out->jump_from = before;
                out->jump_to = now;
                out->other_at_jump = world_now(*w, 1);
            }
            before = now;
        }
        out->why = world_wait(*w, 0, kWorldNever, true);
        out->woke_at = world_now(*w, 0);
        world_leave(*w, 0);
        return 0;
    });
    Program peer([&] {
        if (!world_join(*w, 1, 0)) return 10;
        while (world_now(*w, 1) < 200 * kMs) {
            if (!world_charge(*w, 1, 1 * kUs)) return 11;
            const std::uint64_t now = world_now(*w, 1);
            out->other_in_hold += now >= 10 * kMs && now < 110 * kMs;
        }
        world_changed(*w, 1);
        world_leave(*w, 1);
        return 0;
    });
    EXPECT_EQ(world_await_rest(*w, 2, kRestWallMs), WorldState::at_rest);
    world_resume(*w, 10 * kMs);
    EXPECT_EQ(world_await_rest(*w, 2, kRestWallMs), WorldState::at_rest);
    out->held[0] = world_hold(*w, 0, 110 * kMs);
    out->held[1] = world_hold(*w, 1, 10 * kMs);  // a span that ends where it begins
    world_resume(*w, 150 * kMs);
    EXPECT_EQ(world_await_rest(*w, 2, kRestWallMs), WorldState::at_rest);
    out->held[2] = world_hold(*w, 0, 300 * kMs);
    world_resume(*w, kWorldNever);
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_EQ(busy_elsewhere.finish(), 0);
    Shared<World> empty;
    world_init(*empty, seed, 0, 0);
    out->held[3] = world_hold(*empty, 0, 1 * kMs);  // no program at that end
    WorldView view;
    EXPECT_TRUE(world_view(*w, view));
    out->stalls = view.end[0].stalls;
    out->stalled_ns = view.end[0].stall_ns;
    return *out;
}

TEST(WorldHold, AHeldEndSitsOutItsSpanWhileTheOtherGoesOnAndEveryRunIsTheSame) {
    // Catches a hold that the end runs through, that holds the other end
    // as well, that a change inside it cuts short, or that is not where
    // the observer put it.
    const HeldRun one = run_held(17);
    EXPECT_TRUE(one.held[0] && one.held[2]);
    EXPECT_FALSE(one.held[1]) << "a hold that ends at the barrier holds nothing";
    EXPECT_FALSE(one.held[3]) << "a hold for an end no program holds";
    // Its clock jumps from the barrier's access to the hold's end, at once.
    EXPECT_EQ(one.jump_to, 110 * kMs);
    EXPECT_LE(one.jump_from, 10 * kMs);
    EXPECT_GE(one.jump_from + 1 * kUs, 10 * kMs);
    // The other ran meanwhile: every access of the span, and up to the end
    // of the hold before the held end went on.
    EXPECT_EQ(one.other_in_hold, 100'000u);
    EXPECT_GE(one.other_at_jump, 110 * kMs);
    // The change at 200 ms came inside the second hold: seen at its end.
    EXPECT_EQ(one.why, Woke::change);
    EXPECT_EQ(one.woke_at, 300 * kMs);
    EXPECT_EQ(one.stalls, 2u);
    EXPECT_EQ(one.stalled_ns, 100 * kMs + 150 * kMs);
    EXPECT_TRUE(run_held(17) == one) << "the same seed, the same run";
}

// ---------------------------------------------------------------- the observer's barrier

TEST(WorldBarrier, TheObserverHoldsTheWorldAndFeedsAKeyAtAVirtualTime) {
    constexpr std::uint64_t kT = 10 * kMs;
    Shared<Pair> p;
    world_init(p->world, 13, 0, kT);
    Program reader([&] {
        if (!world_join(p->world, 0, 0)) return 10;
        for (int i = 0; i < 8; ++i) {
            const Woke why = world_wait(p->world, 0, kWorldNever, false);
            if (why == Woke::broken) return 11;
            const int key = world_key(p->world, 0, true);
            if (key >= 0) {
                p->number[0][0] = world_now(p->world, 0);
                p->number[0][1] = static_cast<std::uint64_t>(key);
                break;
            }
        }
        world_leave(p->world, 0);
        return 0;
    });
    Program busy([&] {
        if (!world_join(p->world, 1, 0)) return 10;
        while (world_now(p->world, 1) < 50 * kMs) {
            if (!world_charge(p->world, 1, 1000)) return 11;
            world_changed(p->world, 1);
        }
        world_leave(p->world, 1);
        return 0;
    });
    WorldView view = view_at_rest(p->world, 2, WorldState::at_rest);
    EXPECT_EQ(view.end[0].state, EndState::wait_none);
    EXPECT_LE(view.end[0].clock_ns, kT);
    EXPECT_LE(view.end[1].clock_ns, kT) << "no clock passes the barrier";
    EXPECT_GE(view.end[1].clock_ns + 1000, kT) << "the busy end came up to it: its next access would reach it";
    // What the cable tool will show: who waits for what, until when.
    EXPECT_EQ(view.seed, 13u);
    EXPECT_EQ(view.barrier_ns, kT);
    EXPECT_EQ(view.turn, kWorldObserver);
    EXPECT_EQ(view.end[1].state, EndState::ready);
    EXPECT_EQ(view.end[1].wake_ns, view.end[1].clock_ns + 1000) << "it goes on with that access";
    EXPECT_EQ(view.end[0].wake_ns, kWorldNever);
    ASSERT_TRUE(world_post_key(p->world, 0, kT + 5 * kMs, 'q'));
    ASSERT_TRUE(world_view(p->world, view));
    EXPECT_EQ(view.end[0].key_wake_ns, kT + 5 * kMs);
    EXPECT_EQ(view.end[0].keys_queued, 1);
    world_resume(p->world, kWorldNever);
    ASSERT_EQ(reader.finish(), 0);
    ASSERT_EQ(busy.finish(), 0);
    EXPECT_EQ(p->number[0][0], kT + 5 * kMs);
    EXPECT_EQ(p->number[0][1], static_cast<std::uint64_t>('q'));
}

}  // namespace
