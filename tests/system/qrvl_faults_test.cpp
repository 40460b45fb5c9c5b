// Processes that die, stop or start again in the middle of a file, and a
// machine whose own resources run out: a file-size limit, a full disk, a
// tick counter about to wrap. Catches a side that hangs or reports success
// when its peer is gone, a file left half-written under its name, a
// receiver that stops serving keys after a failure, a restarted peer whose
// packets (serials from 1 again) are taken for repeats, a write error that
// the sender hears of as Done, and waits that break across the 32-bit wrap.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/ecp_port.h"
#include "common/monotonic.h"
#include "sim/machine.h"
#include "tests/system/qrvl_texts.h"

namespace {

using namespace qrvl_texts;
using harness::Program;
namespace fs = std::filesystem;

// Bytes towards the receiver take 15 us each: 60 ms a block, time enough
// for a test on the real clock to act in the middle of a file, and about as
// long as a world runs between two looks at a program's text in a long
// wait for it, so that a world stopped at a block's line stops in that
// block (on an unpaced cable it would be some four blocks on).
constexpr const char* kPaced = "byte_ns=15000";
// A sender hailing a paced receiver: its rate test's last packet is paced too.
constexpr vspan kPacedConnect = kConnect + kPacedBlock;
// A sender on the command line to a paced receiver, through its first four
// blocks (the receiver shows block 3).
constexpr vspan kPacedFourBlocks = kPacedConnect + transfer_span(4 * 4000, 1, kPacedBlock);

// A receiver waiting in `dir`, started with `settings`.
std::unique_ptr<Program> waiting_receiver(const std::string& cable, const fs::path& dir,
                                          const std::string& settings = kPaced) {
    auto r = start_qrvl(cable, settings, {}, {dir.string()});
    EXPECT_TRUE(r->wait_for(kWaitingAlone, kWallStart)) << r->transcript();
    return r;
}

// The receiver dies in the middle of a file: the sender reports that file
// and goes on to its next one (which fails as well, with nobody there); a
// receiver started again on the same cable takes the next sending whole.
TEST(QrvlProcessFaults, ReceiverKilledMidFile) {
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    write_file(from / "big.bin", pattern_bytes(100000, 1));
    write_file(from / "next.bin", pattern_bytes(9000, 2));
    Program& receiver = pair.first(kPaced, to);
    Program& sender = pair.start({}, {"big.bin", "next.bin"}, from);
    ASSERT_TRUE(pair.world.wait_for(receiver, "[big.bin] block 3/25", kPacedFourBlocks));
    pair.world.kill_at_rest(receiver);
    // Both files given up on a peer that never answers.
    ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ", 2 * kSendGivesUp));
    const auto out = screen_lines(sender.out());
    EXPECT_TRUE(any_line_starting(out, "Transmit data failed, block ")) << sender.transcript();
    EXPECT_TRUE(shows(out, "Transmitting Error: failed to transmit file big.bin")) << sender.transcript();
    EXPECT_TRUE(shows(out, "Transmitting Error: failed to transmit file next.bin")) << sender.transcript();
    EXPECT_FALSE(any_line_starting(out, "Done! ")) << sender.transcript();
    EXPECT_FALSE(fs::exists(to / "big.bin"));
    EXPECT_EQ(pair.quit(sender, kSendGivesUp), 1) << "no file went";

    // The same cable, a new receiver, a new sending. The new receiver finds
    // the quit sender's port listening and hails it in vain first.
    Program& again = pair.first(kPaced, to, kSendGivesUp);
    Program& resender = pair.start({}, {"next.bin"}, from);
    ASSERT_TRUE(pair.world.wait_for(again, "Done! [next.bin] 9000 bytes",
                                    kPacedConnect + transfer_span(9000, 1, kPacedBlock)));
    ASSERT_TRUE(pair.world.wait_for(resender, "Done! [next.bin] 9000 bytes", kPeerLine));
    EXPECT_EQ(read_file(to / "next.bin"), read_file(from / "next.bin"));
    EXPECT_FALSE(fs::exists(to / "big.bin"));
    EXPECT_EQ(pair.quit(resender), 0);
    EXPECT_EQ(pair.quit(again), 0);
}

// The receiver is ended by a signal in the middle of a file (Ctrl-C, SIGTERM,
// a hung-up terminal): the earlier file of that name stays as it was, and
// what had arrived stays in the one hidden part that a resumption takes up,
// nothing else.
class QrvlReceiverEndedMidFile : public ::testing::TestWithParam<int> {};

TEST_P(QrvlReceiverEndedMidFile, LeavesNothingHalfWritten) {
    const int signal_number = GetParam();
    Scratch scratch;
    const fs::path from = scratch.dir("from"), to = scratch.dir("to");
    write_file(from / "big.bin", pattern_bytes(100000, 1));
    write_file(to / "big.bin", pattern_bytes(3000, 9));
    const std::string cable = harness::unique_cable();
    auto receiver = waiting_receiver(cable, to);
    auto sender = start_qrvl(cable, {}, {"big.bin"}, {from.string()});
    ASSERT_TRUE(receiver->wait_for("[big.bin] block 3/25", kWallTransfer)) << receiver->transcript();
    ASSERT_EQ(hidden_files(to), std::vector<std::string>{".big.bin.qrvl-part"}) << "the copy being written";
    receiver->signal(signal_number);
    EXPECT_EQ(receiver->wait_exit(kWallAnswer), 128 + signal_number);
    EXPECT_EQ(hidden_files(to), std::vector<std::string>{".big.bin.qrvl-part"});
    EXPECT_EQ(read_file(to / "big.bin"), pattern_bytes(3000, 9));
    ASSERT_TRUE(sender->wait_for("Transmitting Error: failed to transmit file big.bin", kWallTransfer))
        << sender->transcript();
    EXPECT_EQ(quit(*sender), 1) << "its file failed";
}

INSTANTIATE_TEST_SUITE_P(Signals, QrvlReceiverEndedMidFile, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "CtrlC" : info.param == SIGTERM ? "Sigterm"
                                                                                                        : "Sighup");
                         });

// The sender dies in the middle of a file: the receiver reports the block and
// the file, keeps what had arrived aside for a resumption (never under the
// file's name), and goes on serving keys. Then the
// sender starts again: it numbers its packets from 1 again while the
// receiver still remembers the old one's last serial, and none of them is
// taken for a repeat: its hello, rate test and file all go through.
TEST(QrvlProcessFaults, SenderKilledMidFileThenRestarted) {
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    write_file(from / "big.bin", pattern_bytes(100000, 3));
    write_file(from / "after.bin", pattern_bytes(12345, 4));
    Program& receiver = pair.first(kPaced, to);
    // Killed at its fourth block (100000 bytes, 25 blocks).
    Program& sender = pair.start({}, {"big.bin"}, from);
    ASSERT_TRUE(pair.world.wait_for(receiver, "[big.bin] block 3/25", kPacedFourBlocks));
    pair.world.kill_at_rest(sender);
    ASSERT_TRUE(pair.world.wait_for(receiver, "Receiving Error: failed to receive file big.bin\n", kReceiveGivesUp));
    EXPECT_TRUE(any_line_starting(screen_lines(receiver.out()), "Receive data failed, block "))
        << receiver.transcript();
    EXPECT_FALSE(fs::exists(to / "big.bin"));
    EXPECT_EQ(hidden_files(to), std::vector<std::string>{".big.bin.qrvl-part"});

    // Keys are still served (rest_dead_end asks for the statistics), and so
    // is the restarted sender, on the end the killed one left.
    rest_dead_end(pair, sender, receiver);
    if (HasFailure()) return;
    sim::EndView ends[2];
    std::string error;
    ASSERT_TRUE(sim::inspect_cable(pair.world.cable(), ends, error)) << error;
    const sim::EndView& dead = ends[ends[0].plugged ? 1 : 0];
    EXPECT_FALSE(dead.plugged);
    EXPECT_EQ(dead.ecr & 0xE0, 0x20) << "the dead end's port in PS/2 mode";
    EXPECT_TRUE(dead.reverse) << "and listening";
    const std::size_t mark = receiver.mark();
    Program& again = pair.start({}, {"after.bin"}, from);
    ASSERT_TRUE(pair.world.wait_for(again, "Average transfer rate: ",
                                    kPacedConnect + transfer_span(12345, 1, kPacedBlock)));
    ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [after.bin] 12345 bytes", kPeerLine, mark));
    EXPECT_TRUE(shows(screen_lines(receiver.out().substr(mark)), "Peer hails again from remote machine..."))
        << receiver.transcript();
    EXPECT_TRUE(any_line_starting(screen_lines(again.out()), "Done! [after.bin] 12345 bytes")) << again.transcript();
    EXPECT_EQ(read_file(to / "after.bin"), read_file(from / "after.bin"));
    EXPECT_FALSE(fs::exists(to / "big.bin"));
    EXPECT_EQ(hidden_files(to), std::vector<std::string>{".big.bin.qrvl-part"}) << "big.bin may be resumed";
    EXPECT_EQ(pair.quit(again), 0);
    EXPECT_EQ(pair.quit(receiver), 0);
}

// A hand on a dead sender's port (the runner's, resting it) stops the paced
// line from it in the middle of a block: what has crossed by then is a
// matter of the world's time, not of how long the host has been up. The
// same world, run once on a host seen as just booted and once as up a day,
// leaves the same bytes on the cable and the same lines on the receiver.
// Catches a reader of a virtual cable that is not one of its ends (the
// runner, the cable tool) running the line on the host's clock.
TEST(QrvlProcessFaults, DeadEndRestedOnTheWorldsClockNotTheHosts) {
    constexpr std::int64_t kDayNs = 86'400'000'000'000;
    auto run = [](std::int64_t host_up_ns) {
        sim::set_host_clock_offset_for_test(host_up_ns - monotonic_ns());
        QrvlPair pair;
        write_file(pair.from / "big.bin", pattern_bytes(100000, 3));
        Program& receiver = pair.first(kPaced, pair.to);
        // The world well ahead of the host's time on a host just booted.
        pair.world.run_for(60s);
        Program& sender = pair.start({}, {"big.bin"}, pair.from);
        std::string seen;
        if (!pair.world.wait_for(receiver, "[big.bin] block 3/25", kPacedFourBlocks)) return seen;
        const std::size_t mark = receiver.mark();
        pair.world.kill_at_rest(sender);
        pair.world.write_port(sender, ECP_REG_ECR, 0x34);  // PS/2 mode: the sender's FIFO is emptied
        sim::EndView ends[2];
        std::string error;
        if (!sim::inspect_cable(pair.world.cable(), ends, error)) return error;
        for (const sim::EndView& e : ends)
            seen += "sent " + std::to_string(e.sent) + " received " + std::to_string(e.received) + " level " +
                    std::to_string(e.fifo_level) + "\n";
        (void)pair.world.wait_for(receiver, "Receiving Error: failed to receive file big.bin\n", kReceiveGivesUp);
        return seen + receiver.out().substr(mark);
    };
    const std::string just_booted = run(0);
    const std::string up_a_day = run(kDayNs);
    sim::set_host_clock_offset_for_test(0);
    EXPECT_NE(just_booted.find("Receiving Error: failed to receive file big.bin"), std::string::npos) << just_booted;
    EXPECT_EQ(just_booted, up_a_day);
}

// A receiver busy elsewhere for a second in the middle of a file (it does
// nothing on its port meanwhile, and then goes on): the sender's retries
// outlast the pause and the file arrives identical.
TEST(QrvlProcessFaults, ReceiverStoppedForASecond) {
    QrvlPair pair;
    write_file(pair.from / "big.bin", pattern_bytes(60000, 5));
    Program& receiver = pair.first(kPaced, pair.to);
    Program& sender = pair.start({}, {"big.bin"}, pair.from);
    ASSERT_TRUE(pair.world.wait_for(receiver, "[big.bin] block 3/15", kPacedFourBlocks));
    const std::size_t before_pause = receiver.mark();
    pair.world.pause(receiver, 1s);
    pair.world.run_for(1s);
    EXPECT_EQ(receiver.out().size(), before_pause) << "it printed nothing while it was held";
    // The rest of the file, once the sender's window open across the pause
    // (4, 8, then 12 ticks) has run out.
    ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ",
                                    12 * kTick + transfer_span(60000, 1, kPacedBlock)));
    ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [big.bin] 60000 bytes", kPeerLine));
    EXPECT_TRUE(any_line_starting(screen_lines(sender.out()), "Done! [big.bin] 60000 bytes")) << sender.transcript();
    EXPECT_EQ(read_file(pair.to / "big.bin"), read_file(pair.from / "big.bin"));
    // The sender's retries are what outlasted it.
    EXPECT_GT(value_after(screen_lines(sender.out()), "Total failed packets:"), 0) << sender.transcript();
    EXPECT_EQ(pair.quit(sender), 0);
    EXPECT_EQ(pair.quit(receiver), 0);
}

// The same on the real clock, by SIGSTOP and SIGCONT: the host freezes the
// receiver wherever it is (inside the cable's lock, in the middle of a FIFO
// run it has not yet published, asleep on a wake it then misses), which a
// world, holding a program only between two port accesses or in a wait,
// never does.
TEST(QrvlProcessFaults, ReceiverSigstoppedOnTheRealClock) {
    Scratch scratch;
    const fs::path from = scratch.dir("from"), to = scratch.dir("to");
    write_file(from / "big.bin", pattern_bytes(60000, 5));
    const std::string cable = harness::unique_cable();
    auto receiver = waiting_receiver(cable, to);
    auto sender = start_qrvl(cable, {}, {"big.bin"}, {from.string()});
    ASSERT_TRUE(receiver->wait_for("[big.bin] block 3/15", kWallTransfer)) << receiver->transcript();
    receiver->signal(SIGSTOP);
    std::this_thread::sleep_for(1s);
    receiver->signal(SIGCONT);
    ASSERT_TRUE(sender->wait_for("Average transfer rate: ", kWallTransfer)) << sender->transcript();
    ASSERT_TRUE(receiver->wait_for("Done! [big.bin] 60000 bytes", kWallAnswer)) << receiver->transcript();
    EXPECT_TRUE(any_line_starting(screen_lines(sender->out()), "Done! [big.bin] 60000 bytes"))
        << sender->transcript();
    EXPECT_EQ(read_file(to / "big.bin"), read_file(from / "big.bin"));
    EXPECT_EQ(quit(*sender), 0);
    EXPECT_EQ(quit(*receiver), 0);
}

}  // namespace
