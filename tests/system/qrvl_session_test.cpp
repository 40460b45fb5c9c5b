// QRVL from start to quit, two programs on one simulated cable, judged by
// the lines each prints. Catches a wrong or missing banner, configuration
// or waiting line, a peer that is not hailed or not told goodbye, counters
// that do not match the traffic, a rate off its formula, commands answered
// in the wrong state, keys that are not hinted, a packet left waiting behind
// a key, a fatal port finding reported as success, and a signal that leaves
// the cable end taken.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "tests/system/qrvl_texts.h"

namespace {

using namespace qrvl_texts;
using harness::Program;

// The first program on a cable: alone, it finds no peer and waits.
std::unique_ptr<Program> started_alone(const std::string& cable, const std::string& settings = {}) {
    auto p = start_qrvl(cable, settings);
    EXPECT_TRUE(p->wait_for(kWaitingAlone, kWallStart)) << p->transcript();
    return p;
}

// The second program: it hails the first, rate-tests and waits for data.
std::unique_ptr<Program> started_second(const std::string& cable, const std::string& settings = {},
                                        const std::vector<std::string>& files = {}) {
    auto p = start_qrvl(cable, settings, files);
    EXPECT_TRUE(p->wait_for(kWaitingData, kWallTransfer)) << p->transcript();
    return p;
}

// Sends `keys` and returns what the program printed for them once
// `last_line` has appeared.
std::string answer_to(Program& p, std::string_view keys, const std::string& last_line) {
    const std::size_t mark = p.mark();
    p.send(keys);
    EXPECT_TRUE(p.wait_for(last_line, kWallAnswer, mark)) << p.transcript();
    return p.out().substr(mark);
}

// Q, then "Bye." and `expected_status`: 1 for a program whose command-line
// files did not all go.
void expect_quits(Program& p, const std::string& expected_tail = "[Quit Command...]\nBye.\n",
                  int expected_status = 0) {
    const std::size_t mark = p.settle(50ms).size();
    p.send("q");
    const auto status = p.wait_exit(kWallAnswer);
    ASSERT_TRUE(status.has_value()) << p.transcript();
    EXPECT_EQ(*status, expected_status);
    EXPECT_EQ(p.out().substr(mark), expected_tail);
}

TEST(QrvlSession, AloneThenHailedTestedResetAndLeft) {
    const std::string cable = harness::unique_cable();
    auto first = started_alone(cable);
    EXPECT_EQ(first->out(), kBanner + "No peer detected\n" + configuration() + kWaitingAlone);

    auto second = started_second(cable);
    const auto lines = screen_lines(second->out());
    const std::vector<std::string> head(lines.begin(), lines.begin() + std::min<std::size_t>(lines.size(), 9));
    EXPECT_EQ(head, screen_lines(kBanner + configuration())) << second->transcript();
    const long long rate = value_after(lines, "Transfer rate: ");
    EXPECT_TRUE(second->out().ends_with(" KB/sec\n" + kWaitingData)) << second->transcript();
    EXPECT_FALSE(shows(lines, "Transmit test failed."));

    ASSERT_TRUE(first->wait_for("Transfer rate testing (see transmitter)...\n", kWallAnswer)) << first->transcript();
    const std::string hailed = kBanner + "No peer detected\n" + configuration() + kWaitingAlone +
                               "Peer hails from remote machine...\nTransfer rate testing (see transmitter)...\n";
    EXPECT_EQ(first->settle(200ms), hailed);

    // Every packet the second sent, the first delivered once: the hello and
    // the acknowledged test packets, 4000 bytes each; the rate is theirs.
    const std::string stats_end = "RX_file_bytes   = ";
    const Statistics tx = last_statistics(answer_to(*second, "S", stats_end) + second->settle(100ms));
    const Statistics rx = last_statistics(answer_to(*first, "s", stats_end) + first->settle(100ms));
    EXPECT_GE(tx.tx_blocks, 2);
    EXPECT_EQ(tx.rx_blocks, 0);
    EXPECT_EQ(tx.tx_bytes, (tx.tx_blocks - 1) * 4000);
    EXPECT_EQ(rx.rx_blocks, tx.tx_blocks);
    EXPECT_EQ(rx.rx_bytes, tx.tx_bytes);
    EXPECT_EQ(rx.tx_blocks, 0);
    EXPECT_EQ(rate, (tx.tx_blocks - 1) * 4000 / 1024 * 182 / 180);

    // T on a tested link runs the test again; the peer shows no new line.
    const std::size_t first_mark = first->mark();
    const std::string test = answer_to(*second, "T", " KB/sec\n");
    EXPECT_EQ(screen_lines(test).front(), "[Transfer Test Command...]");
    EXPECT_EQ(screen_lines(test).back().rfind("Transfer rate: ", 0), 0u) << test;
    EXPECT_EQ(first->settle(300ms).substr(first_mark), "");

    // R: a new hello, which the peer (tested) sees as a second one.
    EXPECT_EQ(answer_to(*second, "r", "hello packet.\n"),
              "[Reset Command...]\nPort initialized, peer acknowledged hello packet.\n");
    ASSERT_TRUE(first->wait_for("Peer hails again from remote machine...\n", kWallAnswer, first_mark));

    // Q from the connected state: the peer is told.
    expect_quits(*second);
    ASSERT_TRUE(first->wait_for("Unconnected from peer...\n", kWallAnswer, first_mark)) << first->transcript();
    EXPECT_EQ(first->settle(100ms).substr(first_mark),
              "Peer hails again from remote machine...\nUnconnected from peer...\n");
    // Alone again: Q sends nothing and ends at once.
    expect_quits(*first);
}

// Every command of a program with no peer, each answer exactly.
TEST(QrvlSession, CommandsWithNoPeer) {
    QrvlPair pair;
    Program& p = pair.first();
    EXPECT_EQ(pair.answer_to(p, "t", "test transfer.\n"),
              "[Transfer Test Command...]\nNo peer detected\nPeer not detected, cannot test transfer.\n");
    EXPECT_EQ(pair.answer_to(p, "R", "no peer detected.\n"),
              "[Reset Command...]\nNo peer detected\nPort initialized, no peer detected.\n");
    EXPECT_EQ(pair.answer_to(p, "S", "RX_file_bytes   = 0\n"),
              "[Statistics Command...]\n"
              "TX_total_blocks = 0\tRX_total_blocks = 0\n"
              "TX_total_fails  = 0\tRX_total_fails  = 0\n"
              "TX_total_bytes  = 0\tRX_total_bytes  = 0\n"
              "TX_file_bytes   = 0\tRX_file_bytes   = 0\n");
    // Letters without a command, the space bar, Enter, function, cursor and
    // editing keys, a digit: one hint each.
    const int keys[] = {'x', ' ', KEY_ENTER, KEY_F1, KEY_F6, KEY_PGUP, KEY_UP, '7'};
    std::string hints;
    for (std::size_t i = 0; i < std::size(keys); ++i) hints += kHint;
    const std::size_t mark = p.mark();
    for (int key : keys) pair.world.key(p, key);
    ASSERT_TRUE(pair.world.wait_for(p, hints, kKeyAnswer, mark));
    pair.world.run_for(200ms);
    EXPECT_EQ(p.out().substr(mark), hints);
    // Esc quits as Q does.
    const std::size_t quit_mark = p.mark();
    pair.world.key(p, KEY_ESC);
    const auto status = pair.world.wait_exit(p, kKeyAnswer);
    ASSERT_TRUE(status.has_value()) << p.transcript();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(p.out().substr(quit_mark), "[Quit Command...]\nBye.\n");
}

// Files named with no peer listening: refused, and the program waits.
TEST(QrvlSession, FilesWithNoPeerAreRefused) {
    QrvlPair pair;
    Program& p = pair.start({}, {"/etc/hostname", "missing"});
    ASSERT_TRUE(pair.world.wait_for(p, kWaitingAlone, kWorldStart));
    EXPECT_EQ(p.out(), kBanner + "No peer detected\n" + configuration() + "Cannot transmit, no peer detected.\n" +
                           kWaitingAlone);
    pair.expect_quits(p, "[Quit Command...]\nBye.\n", 1);
}

// The peer's program gone, its port still listening: the goodbye runs out
// its retries, then the program ends normally. A hello now fails the same way.
TEST(QrvlSession, PeerGoneQuitRunsOutItsRetries) {
    {
        QrvlPair pair;
        Program& first = pair.first();
        Program& second = pair.second();
        ASSERT_TRUE(pair.world.wait_for(first, "Transfer rate testing (see transmitter)...\n", kKeyAnswer));
        // Killed at rest, so that its port stays listening: a key is read
        // only once it has answered the last test packet (killed while
        // answering, its port would be left in the sending state).
        pair.answer_to(first, "s", "RX_file_bytes   = ");
        pair.world.kill_at_rest(first);
        EXPECT_EQ(pair.answer_to(second, "R", "no peer detected.\n", kSendGivesUp),
                  "[Reset Command...]\nFailed to connect to peer: code    7\nPort initialized, no peer detected.\n");
        // Reset left it alone: quitting sends nothing.
        pair.expect_quits(second);
    }

    // From a tested link, the goodbye to a vanished peer.
    QrvlPair pair({}, "tested");
    Program& a = pair.first();
    Program& b = pair.second();
    ASSERT_TRUE(pair.world.wait_for(a, "Transfer rate testing (see transmitter)...\n", kKeyAnswer));
    pair.answer_to(a, "s", "RX_file_bytes   = ");
    pair.world.kill_at_rest(a);
    const auto t0 = pair.world.now();
    pair.expect_quits(b, "[Quit Command...]\nBye.\n", 0, kSendGivesUp);
    // Nine attempts, each waiting for a ready state that never comes.
    EXPECT_GE(pair.world.now() - t0, 9 * 5 * 1000ms / 19);
}

// A peer whose program stopped while asking to send: every attempt to take
// its packet fails and is reported, and Q still ends the program.
TEST(QrvlSession, PeerStuckRequestingStillLetsTheUserQuit) {
    QrvlPair pair;
    Program& p = pair.first("tick_hz=91");
    Program& stuck = pair.world.start(STUCK_PEER_PATH);
    ASSERT_TRUE(pair.world.wait_for(stuck, "requesting\n", kWorldStart));
    // Each attempt runs out the nine windows of a receive, in ticks of 11 ms
    // at tick_hz=91 (198 of them, as for kReceiveGivesUp); Q is read after.
    constexpr vspan kAttempt = 198 * 11ms + kStallRoom;
    const std::string error = "Packet receive error: cmd 255 code    9\n";
    ASSERT_TRUE(pair.world.wait_for(p, error, kAttempt));
    const std::size_t mark = p.mark();
    pair.world.type(p, "q");
    const auto status = pair.world.wait_exit(p, kAttempt);
    ASSERT_TRUE(status.has_value()) << p.transcript();
    EXPECT_EQ(*status, 0);
    const std::string tail = p.out().substr(mark);
    EXPECT_TRUE(tail == "[Quit Command...]\nBye.\n" || tail == error + "[Quit Command...]\nBye.\n") << tail;
    // Serving the stuck peer delivered nothing.
    EXPECT_EQ(p.out().find("Peer hails"), std::string::npos);
    EXPECT_TRUE(pair.world.terminate(stuck).has_value());
}

// The fatal and the harmless findings of the probe, from the port's settings.
TEST(QrvlSession, PortFindings) {
    struct Case {
        const char* settings;
        std::string text;  // after the banner
        int status;        // -1: the program goes on to wait
    };
    const std::string irq = "Warning: IRQ conflict reported, non-fatal\n";
    const Case cases[] = {
        {"base=none", "Fatal config error: code    F\n", 255},
        {"irq=jumper,intr=0,bidir=0",
         "Warning: interrupt conflict reported, non-fatal\n" + irq + "Fatal config error: code   20\n", 255},
        {"pword=0", "Fatal config error: code   40\n", 255},
        {"fifo=4", "Fatal config error: code   80\n", 255},
        {"nofull=1", "Fatal config error: code  400\n", 255},
        {"fifo=256", "Fatal config error: code  800\n", 255},
        {"irq=jumper,dma=jumper",
         irq + "Warning: DMA conflict reported, non-fatal\nNo peer detected\n" + configuration(16, 7, 1) +
             kWaitingAlone,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        QrvlPair pair({}, std::to_string(&c - cases));
        Program& p = pair.start(c.settings);
        if (c.status >= 0) {
            const auto status = pair.world.wait_exit(p, kWorldStart);
            ASSERT_TRUE(status.has_value()) << p.transcript();
            EXPECT_EQ(*status, c.status);
            EXPECT_EQ(p.out(), kBanner + c.text);
            EXPECT_EQ(p.err(), "");
        } else {
            ASSERT_TRUE(pair.world.wait_for(p, kWaitingAlone, kWorldStart));
            EXPECT_EQ(p.out(), kBanner + c.text);
            pair.expect_quits(p);
        }
    }
}

// A key typed while a file arrives is handled once the file is in.
TEST(QrvlSession, KeyDuringAnExchangeWaitsForIt) {
    QrvlPair pair;
    write_file(pair.from / "slow.bin", pattern_bytes(120000, 3));
    Program& receiver = pair.first("byte_ns=15000", pair.to);  // 60 ms a block
    Program& sender = pair.start({}, {"slow.bin"}, pair.from);
    ASSERT_TRUE(pair.world.wait_for(receiver, "[slow.bin] block 1/30",
                                    kConnect + kPacedBlock + transfer_span(2 * 4000, 1, kPacedBlock)));
    pair.world.type(receiver, "S");
    // The key waits for the file's other 28 blocks.
    ASSERT_TRUE(pair.world.wait_for(receiver, "RX_total_bytes  = ", transfer_span(28 * 4000, 1, kPacedBlock)));
    pair.world.run_for(200ms);
    const std::string out = receiver.out();
    const std::size_t done = out.find("Done! [slow.bin] 120000 bytes, ");
    const std::size_t stats = out.find("[Statistics Command...]");
    ASSERT_NE(done, std::string::npos) << receiver.transcript();
    EXPECT_LT(done, stats) << receiver.transcript();
    EXPECT_EQ(read_file(pair.to / "slow.bin"), read_file(pair.from / "slow.bin"));
    pair.expect_quits(receiver);
    pair.expect_quits(sender);
}

// Ctrl-C and SIGTERM end the program at once with 128 + the signal, and
// free its cable end for the next program.
TEST(QrvlSession, SignalsEndItAndFreeTheCableEnd) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const std::string cable = harness::unique_cable(std::to_string(sig));
        auto first = started_alone(cable);
        auto second = started_second(cable);
        second->signal(sig);
        const auto status = second->wait_exit(kWallAnswer);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 128 + sig);
        auto third = started_second(cable);
        EXPECT_EQ(third->err(), "");
        expect_quits(*third);
        expect_quits(*first);
    }
}

// CPU time of a process so far, in clock ticks of the kernel.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// A waiting QRVL sleeps between its looks at the keyboard and the cable as
// a waiting ecptest does: over the same seconds, no more of a core.
TEST(QrvlSession, WaitingUsesNoMoreCpuThanEcptest) {
    const std::string cable = harness::unique_cable();
    auto qrvl = started_alone(cable);
    auto ecptest = std::make_unique<Program>(ECPTEST_PATH, "cable=" + harness::unique_cable("ecptest"));
    ASSERT_TRUE(ecptest->wait_for("[S] to test the connection of handshake signals\n", kWallStart));
    std::this_thread::sleep_for(300ms);
    const long q0 = cpu_ticks(qrvl->pid()), e0 = cpu_ticks(ecptest->pid());
    std::this_thread::sleep_for(3s);
    const long q = cpu_ticks(qrvl->pid()) - q0, e = cpu_ticks(ecptest->pid()) - e0;
    // A busy poll would take some 300 ticks of 3 s; both stay near nothing.
    EXPECT_LE(q, 2 * e + 15) << "QRVL " << q << " ticks, ecptest " << e;
    expect_quits(*qrvl);
    ecptest->send_esc();
    EXPECT_TRUE(ecptest->wait_exit(kWallAnswer).has_value());
}

}  // namespace
