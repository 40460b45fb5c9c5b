// Two QRVL programs in one simulated world (PECP_SIM clock=virtual): one
// virtual clock, one program running at a time, every run a function of
// its settings and seeds. Catches a file that does not arrive identical on
// the virtual clock, a run whose console output or waveform trace differs
// from the same run again (on a quiet machine or one with a CPU hog per
// core), a transfer across the tick counter's wrap that is not the same
// every time, stalls (a loaded host's) that break a transfer or differ from
// one run to the next, a block that costs more or less virtual time than
// the two programs' port accesses take, a late joiner whose virtual day
// costs real time, a program of the other clock let onto a cable, and a
// dead program that hangs the one left with it.
//
// Each run is a QrvlPair whose world the test holds at virtual barriers;
// that two runs are the same run is still judged by their bytes (both
// consoles and both traces), never taken from the runner on trust.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine.h"
#include "tests/system/qrvl_texts.h"

namespace {

using namespace qrvl_texts;
using harness::Program;
using harness::WorldSeed;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 150'000;
constexpr time_t kFileTime = 1234567890;  // 38 blocks: rate test, header and data on the world's clock

// The world's view of `cable`, when it has one.
std::optional<sim::WorldView> world_of(const std::string& cable) {
    sim::EndView view[2];
    sim::CableWorldView world;
    std::string error;
    if (!sim::inspect_cable(cable, view, error, &world) || !world.present) return std::nullopt;
    return world.world;
}

// Whether the world stands still with `ends` programs in it: every program
// waits with nothing to wake it but a key or the other end. Only then is
// what they have printed all they will print.
bool stands_still(const std::string& cable, int ends) {
    const auto world = world_of(cable);
    if (!world) return false;
    int present = 0;
    for (const sim::WorldEndView& e : world->end) present += e.state != sim::EndState::absent;
    return present >= ends && world->state == sim::WorldState::still;
}

// Lets `world` run for at most `within` of virtual time (it ends the span
// at once when it comes to stand still): whether it then stands still with
// `ends` programs in it.
bool runs_to_a_standstill(harness::WorldRunner& world, int ends, harness::WorldRunner::vtime within) {
    world.run_for(within);
    return stands_still(world.cable(), ends);
}

// Waits (real time) until the cable's world, which no runner holds, has
// `ends` programs in it and stands still.
bool world_stands_still(const std::string& cable, int ends, std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (stands_still(cable, ends)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The same world's seed without its stalls: what a stalled run is
// compared with, even when PECP_TEST_WORLD has replaced the test's seed.
WorldSeed without_stalls(WorldSeed seed) {
    seed.stall = 0;
    return seed;
}

// The file as it arrived is the file as it was: on failure, the sizes
// and the first byte that differs, not two files' bytes.
::testing::AssertionResult same_file(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes arrived of " << want.size()
                                         << ", the first difference at byte " << at;
}

// A busy process per core, for as long as it lives.
class CpuHogs {
public:
    CpuHogs() {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < (cores > 0 ? cores : 1); ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long n = 0;
                for (;;) n = n + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~CpuHogs() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    CpuHogs(const CpuHogs&) = delete;
    CpuHogs& operator=(const CpuHogs&) = delete;

private:
    std::vector<pid_t> pids_;
};

// What one run of a receiver and a sender in one world left behind.
struct WorldRun {
    std::string sender_out, receiver_out;
    std::string sender_trace, receiver_trace;
    std::string received;   // the file as it arrived
    std::string sent;       // the file as it was
    std::string transcript; // for a failure message
    std::string where;      // the world's seed and the command that replays it
};

// The file every run sends, made once: its times travel in its header,
// the status-change time among them, which only the one file keeps.
const fs::path& file_to_send() {
    static Scratch scratch;
    static const fs::path from = [] {
        const fs::path dir = scratch.dir("from");
        write_file(dir / "data.bin", pattern_bytes(kFileBytes, 5));
        const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
        ::utimensat(AT_FDCWD, (dir / "data.bin").c_str(), times, 0);
        return dir;
    }();
    return from;
}

// A receiver alone in a world of `seed` until it stands still, then a
// sender of one file; both ended (SIGTERM) once the world stands still
// again. `settings` go to both programs.
WorldRun transfer(const WorldSeed& seed, const std::string& settings = {}) {
    WorldRun run;
    const fs::path& from = file_to_send();
    run.sent = read_file(from / "data.bin");
    QrvlPair pair(seed);
    const std::string common = settings.empty() ? std::string() : settings + ",";
    const fs::path rx_trace = pair.scratch.path() / "rx.vcd", tx_trace = pair.scratch.path() / "tx.vcd";
    Program& receiver = pair.first(common + "trace=" + rx_trace.string(), pair.to);
    EXPECT_TRUE(runs_to_a_standstill(pair.world, 1, kWorldStart)) << receiver.transcript();
    const vspan sending = kConnect + transfer_span(kFileBytes);
    Program& sender = pair.second(common + "trace=" + tx_trace.string(), {"data.bin"}, from, sending);
    EXPECT_TRUE(runs_to_a_standstill(pair.world, 2, kStallRoom)) << sender.transcript() << receiver.transcript();
    EXPECT_EQ(pair.world.terminate(sender), 128 + SIGTERM);
    EXPECT_EQ(pair.world.terminate(receiver), 128 + SIGTERM);
    run.sender_out = sender.out();
    run.receiver_out = receiver.out();
    run.where = pair.world.where();
    run.transcript = "sender:\n" + sender.transcript() + "\nreceiver:\n" + receiver.transcript() + "\n" + run.where;
    if (fs::exists(pair.to / "data.bin")) run.received = read_file(pair.to / "data.bin");
    run.sender_trace = read_file(tx_trace);
    run.receiver_trace = read_file(rx_trace);
    return run;
}

TEST(QrvlVirtual, FileArrivesIdenticalOnTheVirtualClock) {
    const WorldRun run = transfer(harness::world_seed({.world = 1}));
    EXPECT_TRUE(same_file(run.received, run.sent)) << run.transcript;
    EXPECT_TRUE(any_line_starting(screen_lines(run.receiver_out), "Done! [data.bin] 150000 bytes, ")) << run.transcript;
    EXPECT_TRUE(any_line_starting(screen_lines(run.sender_out), "Done! [data.bin] 150000 bytes, ")) << run.transcript;
}

TEST(QrvlVirtual, SameSeedsSameRunByteForByteEvenUnderLoad) {
    const WorldSeed seed = harness::world_seed({.world = 7});
    const std::string settings = "ticks0=1000";
    const WorldRun first = transfer(seed, settings);
    ASSERT_TRUE(same_file(first.received, first.sent)) << first.transcript;
    ASSERT_FALSE(first.sender_trace.empty());
    const WorldRun again = transfer(seed, settings);
    WorldRun loaded;
    {
        CpuHogs hogs;
        loaded = transfer(seed, settings);
    }
    for (const WorldRun* other : {&again, static_cast<const WorldRun*>(&loaded)}) {
        EXPECT_TRUE(same_file(other->received, first.sent)) << other->transcript;
        EXPECT_EQ(other->sender_out, first.sender_out) << other->where;
        EXPECT_EQ(other->receiver_out, first.receiver_out) << other->where;
        EXPECT_TRUE(other->sender_trace == first.sender_trace) << "the sender's trace differs\n" << other->where;
        EXPECT_TRUE(other->receiver_trace == first.receiver_trace) << "the receiver's trace differs\n" << other->where;
    }
    // Another world's seed is another schedule, and the file still arrives.
    const WorldRun other_world = transfer(harness::world_seed({.world = 8}), settings);
    EXPECT_TRUE(same_file(other_world.received, first.sent)) << other_world.transcript;
}

TEST(QrvlVirtual, TransferAcrossTheTickWrapIsTheSameEveryRun) {
    // 200 ticks before 2^32: the rate test and the file go over the wrap.
    const WorldSeed seed = harness::world_seed({.world = 3});
    const std::string settings = "ticks0=0xFFFFFF37";
    const WorldRun first = transfer(seed, settings);
    EXPECT_TRUE(same_file(first.received, first.sent)) << first.transcript;
    const WorldRun again = transfer(seed, settings);
    EXPECT_TRUE(same_file(again.received, first.sent)) << again.transcript;
    EXPECT_EQ(again.sender_out, first.sender_out) << again.where;
    EXPECT_EQ(again.receiver_out, first.receiver_out) << again.where;
}

TEST(QrvlVirtual, StalledProgramsStillDeliverTheSameRunEveryTime) {
    // A stall about every half second of virtual time, of 150 ms on
    // average, on each end (a host with far more to do than these two):
    // the link's time-outs and retries see the file through, and the same
    // seeds give the same stalls and the same run.
    const WorldSeed seed = harness::world_seed({.world = 4, .stall = 0.002});
    const std::string settings = "ticks0=5000";
    const WorldRun first = transfer(seed, settings);
    EXPECT_TRUE(same_file(first.received, first.sent)) << first.transcript;
    EXPECT_TRUE(any_line_starting(screen_lines(first.receiver_out), "Done! [data.bin] 150000 bytes, ")) << first.transcript;
    const WorldRun again = transfer(seed, settings);
    EXPECT_TRUE(same_file(again.received, first.sent)) << again.transcript;
    EXPECT_EQ(again.sender_out, first.sender_out) << again.where;
    EXPECT_EQ(again.receiver_out, first.receiver_out) << again.where;
    EXPECT_TRUE(again.sender_trace == first.sender_trace) << "the sender's trace differs\n" << again.where;
    EXPECT_TRUE(again.receiver_trace == first.receiver_trace) << "the receiver's trace differs\n" << again.where;
    // The stalls were there: the same world without them is another run.
    // (A replay asked for with stall=0 has none to leave out.)
    const WorldRun unstalled = transfer(without_stalls(seed), settings);
    EXPECT_TRUE(same_file(unstalled.received, first.sent)) << unstalled.transcript;
    if (seed.stall > 0) {
        EXPECT_FALSE(unstalled.sender_trace == first.sender_trace) << "the stalls changed nothing\n" << first.where;
    }
}

// The virtual time of the receiver's last change on the cable (the last
// timestamp of its trace: it plugged in at the world's start) in a session
// that sends `blocks` blocks of 4000 bytes; 0 when the file did not arrive.
// (The world's clocks where it comes to stand still would not do: each
// program waits out the tick it last looked at, so they end on ticks.)
// A world without stalls: they would be time of the host's, not the link's.
// `settings`: the receiving machine's own besides its trace; `block`: the
// time a block takes to it, for the wait's bound.
std::uint64_t last_change_ns(int blocks, const std::string& settings = {}, vspan block = kBlock) {
    QrvlPair pair(without_stalls(harness::world_seed()));
    write_file(pair.from / "blocks.bin", pattern_bytes(static_cast<std::size_t>(blocks) * 4000, 9));
    const fs::path trace = pair.scratch.path() / "rx.vcd";
    Program& receiver = pair.first("trace=" + trace.string() + (settings.empty() ? "" : "," + settings), pair.to);
    EXPECT_TRUE(runs_to_a_standstill(pair.world, 1, kWorldStart)) << receiver.transcript();
    Program& sender = pair.start({}, {"blocks.bin"}, pair.from);
    EXPECT_TRUE(pair.world.wait_for(receiver, "Done! [blocks.bin]",
                                    kConnect + transfer_span(static_cast<std::size_t>(blocks) * 4000, 1, block)));
    EXPECT_TRUE(runs_to_a_standstill(pair.world, 2, kPeerLine)) << sender.transcript();
    // Ended as they rest (a quit would say goodbye on the cable first).
    for (Program* p : {&sender, &receiver}) EXPECT_EQ(pair.world.terminate(*p), 128 + SIGTERM);
    if (read_file(pair.to / "blocks.bin") != read_file(pair.from / "blocks.bin")) return 0;
    const std::string vcd = read_file(trace);
    const std::size_t at = vcd.rfind("\n#");
    return at == std::string::npos ? 0 : std::stoull(vcd.substr(at + 2));
}

TEST(QrvlVirtual, ABlockTakesWhatTheTwoAccessSequencesNeedNoMoreNoLess) {
    // At io_ns=1000 a 4000-byte block costs the receiver 4321 bus cycles
    // of its own (FIFO reads, an ECR look per load, the acknowledgement,
    // the line states, its looks at the sender's lines), and the two
    // programs' accesses in strict time order take 4386 us. Under the
    // first, a program saw a change before it was made; far over the
    // second, it saw one late (polls that ran ahead of the other program
    // cost 5938 us a block).
    const std::uint64_t one = last_change_ns(1), eleven = last_change_ns(11);
    ASSERT_GT(one, 0u);
    ASSERT_GT(eleven, one);
    const std::uint64_t block_ns = (eleven - one) / 10;
    EXPECT_GE(block_ns, 4'321'000u);
    EXPECT_LE(block_ns, 4'430'000u);
}

TEST(QrvlVirtual, APacedBlockTakesItsBytesTimeAsOnTheRealClock) {
    // Towards a receiver whose bytes take 15 us each, a block's 4016 bytes
    // need 60.24 ms on the cable, and the real clock's transfer takes just
    // that (50 blocks in 3.0 s). A program waiting on a paced line sees the
    // next byte land as it lands; one that looked only every 250 us, or
    // slept to the next tick on a change it missed, took 69 or 110 ms.
    const std::uint64_t one = last_change_ns(1, "byte_ns=15000", kPacedBlock);
    const std::uint64_t six = last_change_ns(6, "byte_ns=15000", kPacedBlock);
    ASSERT_GT(one, 0u);
    ASSERT_GT(six, one);
    const std::uint64_t block_ns = (six - one) / 5;
    EXPECT_GE(block_ns, 4016u * 15'000u);
    EXPECT_LE(block_ns, 4016u * 15'000u + 4'430'000u);
}

TEST(QrvlVirtual, SenderJoiningADayLateIsWaitedForInLittleWallTime) {
    QrvlPair pair;
    write_file(pair.from / "late.bin", pattern_bytes(9000, 2));
    Program& receiver = pair.first({}, pair.to);
    ASSERT_TRUE(runs_to_a_standstill(pair.world, 1, kWorldStart)) << receiver.transcript();
    const auto began = Clock::now();
    Program& sender = pair.start("join_s=86400", {"late.bin"}, pair.from);
    // The day in one span of the world's: the receiver sleeps through it.
    pair.world.run_for(24h);
    ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [late.bin] 9000 bytes, ", kConnect + transfer_span(9000)));
    ASSERT_TRUE(pair.world.wait_for(sender, "Done! [late.bin] 9000 bytes, ", kPeerLine));
    const double wall_s = std::chrono::duration<double>(Clock::now() - began).count();
    RecordProperty("wall_s", std::to_string(wall_s));
    std::printf("a day's wait and the transfer took %.3f s of wall time\n", wall_s);
    EXPECT_TRUE(same_file(read_file(pair.to / "late.bin"), read_file(pair.from / "late.bin")));
    // The receiver's clock ran through the day: the world says so.
    const auto world = world_of(pair.world.cable());
    ASSERT_TRUE(world.has_value());
    for (const sim::WorldEndView& e : world->end) EXPECT_GE(e.clock_ns, 86400ull * 1'000'000'000);
    EXPECT_EQ(pair.quit(sender), 0);
    EXPECT_EQ(pair.quit(receiver), 0);
}

TEST(QrvlVirtual, AProgramStartedAfterAStandstillJoinsWhereTheWorldStoodStill) {
    // A world that comes to stand still early in a span does not owe the
    // rest of the span: its time is where the clocks stopped, the sender
    // joins there, and the runner moves on from there in its own steps. (A
    // runner still at the span's end ran the whole transfer inside the
    // sender's join, with one real-time bound for all of it.)
    QrvlPair pair;
    write_file(pair.from / "late.bin", pattern_bytes(9000, 2));
    Program& receiver = pair.first({}, pair.to);
    ASSERT_TRUE(runs_to_a_standstill(pair.world, 1, kWorldStart)) << receiver.transcript();
    const auto still = world_of(pair.world.cable());
    ASSERT_TRUE(still.has_value());
    std::uint64_t stood_at = 0;
    for (const sim::WorldEndView& e : still->end) stood_at = std::max(stood_at, e.clock_ns);
    EXPECT_LT(stood_at, static_cast<std::uint64_t>(kWorldStart.count()));
    EXPECT_EQ(static_cast<std::uint64_t>(pair.world.now().count()), stood_at);

    Program& sender = pair.start({}, {"late.bin"}, pair.from);
    EXPECT_EQ(static_cast<std::uint64_t>(pair.world.now().count()), stood_at);
    const auto joined = world_of(pair.world.cable());
    ASSERT_TRUE(joined.has_value());
    for (const sim::WorldEndView& e : joined->end) EXPECT_EQ(e.clock_ns, stood_at);
    EXPECT_EQ(receiver.out().find("Done!"), std::string::npos) << receiver.transcript();
    ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [late.bin] 9000 bytes, ", kConnect + transfer_span(9000)));
    EXPECT_TRUE(same_file(read_file(pair.to / "late.bin"), read_file(pair.from / "late.bin")));
    EXPECT_EQ(pair.quit(sender), 0);
    EXPECT_EQ(pair.quit(receiver), 0);
}

// A refused program never joins a world, and a runner's cable is a
// virtual world from the start, where no first program on the real clock
// could wait: both cases run on cables of their own.
TEST(QrvlVirtual, ProgramOfTheOtherClockIsRefused) {
    struct Case {
        const char* first;
        const char* second;
        const char* says;
    };
    const Case cases[] = {
        {"clock=virtual", "clock=real", "runs on the virtual clock, and this machine has clock=real"},
        {"", "clock=virtual", "runs on the real clock, and this machine has clock=virtual"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        const std::string cable = harness::unique_cable(c.second);
        auto first = start_qrvl(cable, c.first);
        ASSERT_TRUE(first->wait_for(kWaitingAlone, kWallStart)) << first->transcript();
        auto second = start_qrvl(cable, c.second);
        EXPECT_EQ(second->wait_exit(kWallAnswer), 2);
        EXPECT_NE(second->err().find(c.says), std::string::npos) << second->err();
        EXPECT_EQ(second->out(), "") << "refused before the program proper starts";
        EXPECT_EQ(quit(*first), 0);
    }
}

// A runner takes a program out of the world before it kills it, and kills
// only at rest, when no program holds the turn: a death while holding it
// is made here, on a world no runner holds.
TEST(QrvlVirtual, ProgramKilledHoldingTheWorldIsReportedNeverAHang) {
    // A sender killed mid-transfer most likely holds the turn, or soon would.
    Scratch scratch;
    const fs::path from = scratch.dir("from"), to = scratch.dir("to");
    write_file(from / "big.bin", pattern_bytes(4'000'000, 3));
    const std::string cable = harness::unique_cable();
    auto receiver = start_qrvl(cable, "clock=virtual", {}, {to.string()});
    ASSERT_TRUE(world_stands_still(cable, 1, std::chrono::seconds(60))) << receiver->transcript();
    auto sender = start_qrvl(cable, "clock=virtual", {"big.bin"}, {from.string()});
    ASSERT_TRUE(receiver->wait_for("[big.bin] block 5/", kWallTransfer)) << receiver->transcript();
    sender->signal(SIGKILL);
    EXPECT_EQ(sender->wait_exit(kWallAnswer), 128 + SIGKILL);
    EXPECT_EQ(receiver->wait_exit(kWallAnswer), 2) << receiver->transcript();
    EXPECT_NE(receiver->err().find("the simulated world stopped: the program at end B (process " +
                                   std::to_string(sender->pid()) + ") died"),
              std::string::npos)
        << receiver->err();
    EXPECT_FALSE(fs::exists(to / "big.bin")) << "no half file left as if it had arrived";
}

}  // namespace
