// The handshake line test with two ecptest processes on one cable: what F6
// on one machine shows of the lines the other drives with F1..F5 and Esc.
// Catches a control bit driven into the wrong line, a key that disturbs the
// lines it does not name, a status bit read from the wrong place and an Esc
// that leaves the port anywhere but in the listening state, and the lines
// a line test leaves taken for a block-test request.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "tests/system/ecptest_texts.h"

namespace {

using namespace ecptest_texts;
using harness::Program;

const std::string kIntro =
    "Select one write option [F1] to [F5] and read the result on the\n"
    "remote computer using [F6]...\n";
const std::string kKeyMenu =
    "[F1]  STAND DOWN all lines, seen as DEASSERTED on remote machine\n"
    "[F2]  ASSERT   [0] nStrobe (pin 1)    --> ASSERT [0] nAck (pin 10)\n"
    "[F3]  DEASSERT [1] nAutoFd (pin 14)   --> ASSERT [1] busy (pin 11)\n"
    "[F4]  DEASSERT [1] nInit (pin 16)     --> ASSERT [1] PError (pin 12)\n"
    "[F5]  ASSERT   [0] nSelectIn (pin 17) --> ASSERT [0] nFault (pin 15)\n"
    "[F6]  READ signal lines\n"
    "[Esc] Exits this utility\n"
    "\n";
const std::string kDashes = std::string(56, '-') + "\n";

// Which of the four status lines read as asserted, in F6's order.
struct Lines {
    bool ack, busy, perror, fault;
};

std::string f6_text(Lines l) {
    return kDashes +
           (l.ack ? "-- [nAck]   is ASSERTED   [0]\n" : "-- [nAck]   is DEASSERTED [1]\n") +
           (l.busy ? "-- [busy]   is ASSERTED   [1]\n" : "-- [busy]   is DEASSERTED [0]\n") +
           (l.perror ? "-- [PError] is ASSERTED   [1]\n" : "-- [PError] is DEASSERTED [0]\n") +
           (l.fault ? "-- [nFault] is ASSERTED   [0]\n\n" : "-- [nFault] is DEASSERTED [1]\n\n") + kDashes +
           kKeyMenu;
}

// A peer resting in the listening state: nStrobe asserted, nAutoFd and
// nSelectIn released, nInit asserted.
constexpr Lines kListening{true, true, false, false};
constexpr Lines kStoodDown{false, false, false, false};

// Two ecptest machines on one cable, both at their menus: `driver_` started
// first, `reader_` second.
class EcptestPair : public ::testing::Test {
protected:
    void SetUp() override {
        for (Program** p : {&driver_, &reader_}) {
            *p = &world_.start(ECPTEST_PATH);
            ASSERT_TRUE(world_.wait_for(**p, kMenu, kWorldStart));
        }
    }

    // Presses `key` on `p` and returns what it printed, up to and including
    // `last` (empty: nothing came within a key's answer).
    std::string press(Program& p, int key, const std::string& last) {
        const std::size_t mark = p.mark();
        world_.key(p, key);
        if (!world_.wait_for(p, last, kKeyAnswer, mark)) {
            ADD_FAILURE() << "no answer to key " << key_name(key);
            return {};
        }
        return p.out().substr(mark);
    }

    harness::WorldRunner world_;
    Program* driver_ = nullptr;
    Program* reader_ = nullptr;
};

// The pair, both machines in their line tests.
class EcptestSignalLines : public EcptestPair {
protected:
    void SetUp() override {
        EcptestPair::SetUp();
        if (HasFatalFailure()) return;
        EXPECT_EQ(press(*driver_, 'S', kIntro + kKeyMenu), kIntro + kKeyMenu);
        EXPECT_EQ(press(*reader_, 's', kIntro + kKeyMenu), kIntro + kKeyMenu);
    }

    // What the reader's F6 shows now.
    void expect_read(Lines lines, const std::string& context) {
        EXPECT_EQ(press(*reader_, KEY_F6, kKeyMenu), f6_text(lines)) << context;
    }

    void drive(int key) { EXPECT_EQ(press(*driver_, key, kKeyMenu), kKeyMenu) << "driver key " << key_name(key); }
};

TEST_F(EcptestSignalLines, F6BeforeAnythingShowsThePeerListening) {
    expect_read(kListening, "first read");
    // Reading changes nothing on either side.
    expect_read(kListening, "second read");
    // The other way round: the reader rests in the listening state too.
    EXPECT_EQ(press(*driver_, KEY_F6, kKeyMenu), f6_text(kListening));
    expect_read(kListening, "after the peer's own read");
}

TEST_F(EcptestSignalLines, F1StandsDownAllFourLines) {
    drive(KEY_F1);
    expect_read(kStoodDown, "after F1");
    drive(KEY_F1);
    expect_read(kStoodDown, "after F1 twice");
}

// After F1, each of F2..F5 asserts exactly the line its menu line names.
TEST_F(EcptestSignalLines, EachKeyAssertsExactlyItsLine) {
    struct Case {
        int key;
        Lines lines;
    };
    const Case cases[] = {
        {KEY_F2, {true, false, false, false}},
        {KEY_F3, {false, true, false, false}},
        {KEY_F4, {false, false, true, false}},
        {KEY_F5, {false, false, false, true}},
    };
    for (const Case& c : cases) {
        const std::string name = key_name(c.key);
        drive(KEY_F1);
        drive(c.key);
        expect_read(c.lines, "after F1 then " + name);
        drive(c.key);
        expect_read(c.lines, "after F1 then " + name + " twice");
    }
}

// F2..F5 in turn keep what the earlier ones did; with all four every line
// is asserted. Esc then puts the listening state back, nSelectIn released.
TEST_F(EcptestSignalLines, AllFourAssertedThenEscListensAgain) {
    drive(KEY_F1);
    drive(KEY_F2);
    expect_read({true, false, false, false}, "F2");
    drive(KEY_F3);
    expect_read({true, true, false, false}, "F2 F3");
    drive(KEY_F4);
    expect_read({true, true, true, false}, "F2 F3 F4");
    drive(KEY_F5);
    expect_read({true, true, true, true}, "F2 F3 F4 F5");

    EXPECT_EQ(press(*driver_, KEY_ESC, kMenu), kMenu);
    expect_read(kListening, "after the peer's Esc");
}

// Keys the line test does not name, menu keys among them, only show its key
// menu again and move no line.
TEST_F(EcptestSignalLines, OtherKeysOnlyReprintTheKeyMenu) {
    drive(KEY_F1);
    drive(KEY_F4);
    for (int key : {int{'T'}, int{'s'}, int{'x'}, KEY_PGUP, KEY_ENTER}) {
        drive(key);
        expect_read({false, false, true, false}, "after key " + key_name(key));
    }
}

// Esc after F1 and F4 brings the listening state back; both programs then
// leave their tests and end normally.
TEST_F(EcptestSignalLines, EscFromStoodDownListensAgain) {
    drive(KEY_F1);
    drive(KEY_F4);
    expect_read({false, false, true, false}, "F1 F4");
    EXPECT_EQ(press(*driver_, KEY_ESC, kMenu), kMenu);
    expect_read(kListening, "after the peer's Esc");

    world_.key(*driver_, KEY_ESC);  // from the menu: ends
    EXPECT_EQ(press(*reader_, KEY_ESC, kMenu), kMenu);  // leaves the line test
    world_.key(*reader_, KEY_ESC);
    for (Program* p : {driver_, reader_}) {
        const auto status = world_.wait_exit(*p, kKeyAnswer);
        ASSERT_TRUE(status.has_value()) << p->transcript();
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(p->out().ends_with(kKeyMenu + kMenu + kTerminated)) << p->transcript();
    }
}

// Both machines leave their line tests with all four lines asserted, which
// the other reads as a block-test request: whichever menu comes back first
// sees the other's lines still standing so. Nobody asked for a block test,
// so neither side prints anything but its menu; the menus still take up a
// real request afterwards. Catches the lines left by a line test read as a
// request ("Timeout error at block 0" and an empty summary).
TEST_F(EcptestSignalLines, BothLeavingWithAllAssertedStartNoBlockTest) {
    for (Program* p : {driver_, reader_})
        for (int key : {KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5})
            EXPECT_EQ(press(*p, key, kKeyMenu), kKeyMenu) << key_name(key);
    const std::size_t marks[] = {driver_->mark(), reader_->mark()};
    // At once as two hands press them: the second a millisecond later, when
    // the first side's menu is back and looking at the lines.
    world_.key(*driver_, KEY_ESC);
    world_.run_for(1ms);
    world_.key(*reader_, KEY_ESC);
    // A request taken up would end on the receive test's time-out.
    world_.run_for(kNoAcknowledge);
    EXPECT_EQ(driver_->out().substr(marks[0]), kMenu) << driver_->transcript();
    EXPECT_EQ(reader_->out().substr(marks[1]), kMenu) << reader_->transcript();

    const std::size_t mark = reader_->mark();
    world_.key(*driver_, 'T');
    EXPECT_TRUE(world_.wait_for(*reader_, "\nBlocks of 4000 bytes received in ", blocks_span(4000), mark))
        << reader_->transcript();
    EXPECT_TRUE(world_.wait_for(*driver_, "\nBlocks of 4000 bytes transmitted in ", kKeyAnswer, marks[0]))
        << driver_->transcript();
}

// One machine leaves its line test while the other stays in its own with
// the request's lines set: the menu, shown again for any key, never takes
// them up; once the other leaves its test too, its T is answered.
TEST_F(EcptestSignalLines, LinesLeftByAPeerInItsLineTestAreNoRequest) {
    for (int key : {KEY_F1, KEY_F2, KEY_F3, KEY_F4}) drive(key);
    const std::size_t mark = reader_->mark();
    world_.key(*reader_, KEY_ESC);
    world_.run_for(kNoAcknowledge);
    world_.key(*reader_, 'x');
    world_.run_for(kNoAcknowledge);
    EXPECT_EQ(reader_->out().substr(mark), kMenu + kMenu) << reader_->transcript();

    EXPECT_EQ(press(*driver_, KEY_ESC, kMenu), kMenu);
    world_.key(*driver_, 'T');
    EXPECT_TRUE(world_.wait_for(*reader_, "\nBlocks of 4000 bytes received in ", blocks_span(4000), mark))
        << reader_->transcript();
}

// While one machine is in its line test it answers no request: the other's
// T fails at block 0, and no receive test runs on the first, during the line
// test or after it.
class EcptestSignalLineTest : public EcptestPair {};

TEST_F(EcptestSignalLineTest, PeerRequestIsNotAnsweredMeanwhile) {
    Program& tester = *driver_;
    Program& sender = *reader_;
    EXPECT_EQ(press(tester, 'S', kIntro + kKeyMenu), kIntro + kKeyMenu);

    const std::size_t send_mark = sender.mark();
    world_.key(sender, 'T');
    ASSERT_TRUE(world_.wait_for(sender, kMenu, kNoAcknowledge, send_mark));
    EXPECT_EQ(sender.out().substr(send_mark), "No acknowledge when starting block 0\n" + kMenu);

    const std::size_t mark = tester.mark();
    EXPECT_EQ(press(tester, KEY_ESC, kMenu), kMenu);
    // A request taken up after all would run a receive test, which ends on
    // its time-out with a line and a summary.
    world_.run_for(kNoAcknowledge);
    EXPECT_EQ(tester.out().substr(mark), kMenu) << "the request was taken up after all";
}

}  // namespace
