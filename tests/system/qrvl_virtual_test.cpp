// Two QRVL programs in one simulated world (PECP_SIM clock=virtual): one
// virtual clock, one program running at a time, every run a function of
// its settings and seeds. Catches a file that does not arrive identical on
// the virtual clock, a run whose console output or waveform trace differs
// from the same run again (on a quiet machine or one with a CPU hog per
// core), a transfer across the tick counter's wrap that is not the same
// every time, stalls (a loaded host's) that break a transfer or differ from
// one run to the next, a late joiner whose virtual day costs real time, a program of
// the other clock let onto a cable, and a dead program that hangs the one
// left with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine.h"
#include "tests/system/qrvl_texts.h"

namespace {

using namespace qrvl_texts;
using harness::Program;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 150'000;
constexpr time_t kFileTime = 1234567890;  // 38 blocks: rate test, header and data on the world's clock

// Waits (real time) until the cable's world has `ends` programs in it and
// stands still: every program waits with nothing to wake it but a key or
// the other end. Only then is what they have printed all they will print.
bool world_stands_still(const std::string& cable, int ends, std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        sim::EndView view[2];
        sim::CableWorldView world;
        std::string error;
        if (sim::inspect_cable(cable, view, error, &world) && world.present) {
            int present = 0;
            for (const sim::WorldEndView& e : world.world.end) present += e.state != sim::EndState::absent;
            if (present >= ends && world.world.state == sim::WorldState::still) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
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
};

// A receiver alone in the world until it stands still, then a sender of
// one file; both ended (SIGTERM) once the world stands still again.
// `settings` go to both programs, after clock=virtual.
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

WorldRun transfer(const std::string& settings) {
    WorldRun run;
    Scratch scratch;
    const fs::path& from = file_to_send();
    const fs::path to = scratch.dir("to");
    run.sent = read_file(from / "data.bin");
    const std::string cable = harness::unique_cable();
    const std::string common = "clock=virtual," + settings;
    const fs::path rx_trace = scratch.path() / "rx.vcd", tx_trace = scratch.path() / "tx.vcd";
    {
        auto receiver = start_qrvl(cable, common + ",trace=" + rx_trace.string(), {}, {to.string()});
        EXPECT_TRUE(world_stands_still(cable, 1, std::chrono::seconds(60))) << receiver->transcript();
        auto sender = start_qrvl(cable, common + ",trace=" + tx_trace.string(), {"data.bin"}, {from.string()});
        EXPECT_TRUE(sender->wait_for(kWaitingData, kTransfer)) << sender->transcript();
        EXPECT_TRUE(world_stands_still(cable, 2, std::chrono::seconds(60)));
        sender->signal(SIGTERM);
        EXPECT_EQ(sender->wait_exit(kAnswer), 128 + SIGTERM);
        receiver->signal(SIGTERM);
        EXPECT_EQ(receiver->wait_exit(kAnswer), 128 + SIGTERM);
        run.sender_out = sender->out();
        run.receiver_out = receiver->out();
        run.transcript = "sender:\n" + sender->transcript() + "\nreceiver:\n" + receiver->transcript();
    }
    if (fs::exists(to / "data.bin")) run.received = read_file(to / "data.bin");
    run.sender_trace = read_file(tx_trace);
    run.receiver_trace = read_file(rx_trace);
    return run;
}

TEST(QrvlVirtual, FileArrivesIdenticalOnTheVirtualClock) {
    const WorldRun run = transfer("world=1");
    EXPECT_EQ(run.received, run.sent) << run.transcript;
    EXPECT_TRUE(any_line_starting(screen_lines(run.receiver_out), "Done! [data.bin] 150000 bytes, ")) << run.transcript;
    EXPECT_TRUE(any_line_starting(screen_lines(run.sender_out), "Done! [data.bin] 150000 bytes, ")) << run.transcript;
}

TEST(QrvlVirtual, SameSeedsSameRunByteForByteEvenUnderLoad) {
    const std::string settings = "world=7,ticks0=1000";
    const WorldRun first = transfer(settings);
    ASSERT_EQ(first.received, first.sent) << first.transcript;
    ASSERT_FALSE(first.sender_trace.empty());
    const WorldRun again = transfer(settings);
    WorldRun loaded;
    {
        CpuHogs hogs;
        loaded = transfer(settings);
    }
    for (const WorldRun* other : {&again, static_cast<const WorldRun*>(&loaded)}) {
        EXPECT_EQ(other->received, first.sent) << other->transcript;
        EXPECT_EQ(other->sender_out, first.sender_out);
        EXPECT_EQ(other->receiver_out, first.receiver_out);
        EXPECT_TRUE(other->sender_trace == first.sender_trace) << "the sender's trace differs";
        EXPECT_TRUE(other->receiver_trace == first.receiver_trace) << "the receiver's trace differs";
    }
    // Another world's seed is another schedule, and the file still arrives.
    const WorldRun other_world = transfer("world=8,ticks0=1000");
    EXPECT_EQ(other_world.received, first.sent) << other_world.transcript;
}

TEST(QrvlVirtual, TransferAcrossTheTickWrapIsTheSameEveryRun) {
    // 200 ticks before 2^32: the rate test and the file go over the wrap.
    const std::string settings = "world=3,ticks0=0xFFFFFF37";
    const WorldRun first = transfer(settings);
    EXPECT_EQ(first.received, first.sent) << first.transcript;
    const WorldRun again = transfer(settings);
    EXPECT_EQ(again.received, first.sent) << again.transcript;
    EXPECT_EQ(again.sender_out, first.sender_out);
    EXPECT_EQ(again.receiver_out, first.receiver_out);
}

TEST(QrvlVirtual, StalledProgramsStillDeliverTheSameRunEveryTime) {
    // A stall about every half second of virtual time, of 150 ms on
    // average, on each end (a host with far more to do than these two):
    // the link's time-outs and retries see the file through, and the same
    // seeds give the same stalls and the same run.
    const std::string settings = "world=4,ticks0=5000,stall=0.002";
    const WorldRun first = transfer(settings);
    EXPECT_EQ(first.received, first.sent) << first.transcript;
    EXPECT_TRUE(any_line_starting(screen_lines(first.receiver_out), "Done! [data.bin] 150000 bytes, ")) << first.transcript;
    const WorldRun again = transfer(settings);
    EXPECT_EQ(again.received, first.sent) << again.transcript;
    EXPECT_EQ(again.sender_out, first.sender_out);
    EXPECT_EQ(again.receiver_out, first.receiver_out);
    EXPECT_TRUE(again.sender_trace == first.sender_trace) << "the sender's trace differs";
    EXPECT_TRUE(again.receiver_trace == first.receiver_trace) << "the receiver's trace differs";
    // The stalls were there: the same world without them is another run.
    const WorldRun unstalled = transfer("world=4,ticks0=5000");
    EXPECT_EQ(unstalled.received, first.sent) << unstalled.transcript;
    EXPECT_FALSE(unstalled.sender_trace == first.sender_trace) << "the stalls changed nothing";
}

// The virtual time of the receiver's last change on the cable (the last
// timestamp of its trace: it plugged in at the world's start) in a session
// that sends `blocks` blocks of 4000 bytes; 0 when the file did not arrive.
// (The world's clocks where it comes to stand still would not do: each
// program waits out the tick it last looked at, so they end on ticks.)
std::uint64_t last_change_ns(int blocks) {
    Scratch scratch;
    const fs::path from = scratch.dir("from"), to = scratch.dir("to");
    write_file(from / "blocks.bin", pattern_bytes(static_cast<std::size_t>(blocks) * 4000, 9));
    const std::string cable = harness::unique_cable();
    const fs::path trace = scratch.path() / "rx.vcd";
    auto receiver = start_qrvl(cable, "clock=virtual,trace=" + trace.string(), {}, {to.string()});
    EXPECT_TRUE(world_stands_still(cable, 1, std::chrono::seconds(60))) << receiver->transcript();
    auto sender = start_qrvl(cable, "clock=virtual", {"blocks.bin"}, {from.string()});
    EXPECT_TRUE(receiver->wait_for("Done! [blocks.bin]", kTransfer)) << receiver->transcript();
    EXPECT_TRUE(world_stands_still(cable, 2, std::chrono::seconds(60)));
    // Ended as they rest (a quit would say goodbye on the cable first).
    for (harness::Program* p : {sender.get(), receiver.get()}) {
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait_exit(kAnswer), 128 + SIGTERM);
    }
    if (read_file(to / "blocks.bin") != read_file(from / "blocks.bin")) return 0;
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

TEST(QrvlVirtual, SenderJoiningADayLateIsWaitedForInLittleWallTime) {
    Scratch scratch;
    const fs::path from = scratch.dir("from"), to = scratch.dir("to");
    write_file(from / "late.bin", pattern_bytes(9000, 2));
    const std::string cable = harness::unique_cable();
    auto receiver = start_qrvl(cable, "clock=virtual", {}, {to.string()});
    ASSERT_TRUE(world_stands_still(cable, 1, std::chrono::seconds(60))) << receiver->transcript();
    const auto began = Clock::now();
    auto sender = start_qrvl(cable, "clock=virtual,join_s=86400", {"late.bin"}, {from.string()});
    ASSERT_TRUE(receiver->wait_for("Done! [late.bin] 9000 bytes, ", kTransfer)) << receiver->transcript();
    ASSERT_TRUE(sender->wait_for("Done! [late.bin] 9000 bytes, ", kTransfer)) << sender->transcript();
    const double wall_s = std::chrono::duration<double>(Clock::now() - began).count();
    RecordProperty("wall_s", std::to_string(wall_s));
    std::printf("a day's wait and the transfer took %.3f s of wall time\n", wall_s);
    EXPECT_EQ(read_file(to / "late.bin"), read_file(from / "late.bin"));
    // The receiver's clock ran through the day: the world says so.
    sim::EndView view[2];
    sim::CableWorldView world;
    std::string error;
    ASSERT_TRUE(sim::inspect_cable(cable, view, error, &world)) << error;
    ASSERT_TRUE(world.present);
    for (const sim::WorldEndView& e : world.world.end) EXPECT_GE(e.clock_ns, 86400ull * 1'000'000'000);
    EXPECT_EQ(quit(*sender), 0);
    EXPECT_EQ(quit(*receiver), 0);
}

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
        ASSERT_TRUE(first->wait_for(kWaitingAlone, kStart)) << first->transcript();
        auto second = start_qrvl(cable, c.second);
        EXPECT_EQ(second->wait_exit(kAnswer), 2);
        EXPECT_NE(second->err().find(c.says), std::string::npos) << second->err();
        EXPECT_EQ(second->out(), "") << "refused before the program proper starts";
        EXPECT_EQ(quit(*first), 0);
    }
}

TEST(QrvlVirtual, ProgramKilledHoldingTheWorldIsReportedNeverAHang) {
    // A sender killed mid-transfer most likely holds the turn, or soon would.
    Scratch scratch;
    const fs::path from = scratch.dir("from"), to = scratch.dir("to");
    write_file(from / "big.bin", pattern_bytes(4'000'000, 3));
    const std::string cable = harness::unique_cable();
    auto receiver = start_qrvl(cable, "clock=virtual", {}, {to.string()});
    ASSERT_TRUE(world_stands_still(cable, 1, std::chrono::seconds(60))) << receiver->transcript();
    auto sender = start_qrvl(cable, "clock=virtual", {"big.bin"}, {from.string()});
    ASSERT_TRUE(receiver->wait_for("[big.bin] block 5/", kTransfer)) << receiver->transcript();
    sender->signal(SIGKILL);
    EXPECT_EQ(sender->wait_exit(kAnswer), 128 + SIGKILL);
    EXPECT_EQ(receiver->wait_exit(kAnswer), 2) << receiver->transcript();
    EXPECT_NE(receiver->err().find("the simulated world stopped: the program at end B (process " +
                                   std::to_string(sender->pid()) + ") died"),
              std::string::npos)
        << receiver->err();
    EXPECT_FALSE(fs::exists(to / "big.bin")) << "no half file left as if it had arrived";
}

}  // namespace
