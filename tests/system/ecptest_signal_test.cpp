// The handshake line test with two ecptest processes on one cable: what F6
// on one machine shows of the lines the other drives with F1..F5 and Esc.
// Catches a control bit driven into the wrong line, a key that disturbs the
// lines it does not name, a status bit read from the wrong place and an Esc
// that leaves the port anywhere but in the listening state.
#include <gtest/gtest.h>

#include <string>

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

// Presses a key in the line test and returns what it printed, up to and
// including the key menu shown after it.
std::string press(Program& p, std::string_view key) {
    const std::size_t mark = p.mark();
    p.send(key);
    if (!p.wait_for(kKeyMenu, kAnswer, mark)) {
        ADD_FAILURE() << "no key menu after " << ::testing::PrintToString(std::string(key)) << "\n"
                      << p.transcript();
        return {};
    }
    return p.out().substr(mark);
}

class EcptestSignalLines : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string cable = harness::unique_cable();
        driver_ = start_ecptest(cable);
        ASSERT_TRUE(driver_->wait_for(kMenu, kStart)) << driver_->transcript();
        reader_ = start_ecptest(cable);
        ASSERT_TRUE(reader_->wait_for(kMenu, kStart)) << reader_->transcript();
        enter(*driver_, "S");
        enter(*reader_, "s");
    }

    void enter(Program& p, std::string_view key) {
        const std::size_t mark = p.mark();
        p.send(key);
        ASSERT_TRUE(p.wait_for(kIntro + kKeyMenu, kAnswer, mark)) << p.transcript();
        EXPECT_EQ(p.out().substr(mark), kIntro + kKeyMenu);
    }

    // What the reader's F6 shows now.
    void expect_read(Lines lines, const std::string& context) {
        EXPECT_EQ(press(*reader_, harness::F6), f6_text(lines)) << context;
    }

    void drive(std::string_view key) {
        EXPECT_EQ(press(*driver_, key), kKeyMenu) << "driver key " << ::testing::PrintToString(std::string(key));
    }

    std::unique_ptr<Program> driver_, reader_;
};

TEST_F(EcptestSignalLines, F6BeforeAnythingShowsThePeerListening) {
    expect_read(kListening, "first read");
    // Reading changes nothing on either side.
    expect_read(kListening, "second read");
    // The other way round: the reader rests in the listening state too.
    EXPECT_EQ(press(*driver_, harness::F6), f6_text(kListening));
    expect_read(kListening, "after the peer's own read");
}

TEST_F(EcptestSignalLines, F1StandsDownAllFourLines) {
    drive(harness::F1);
    expect_read(kStoodDown, "after F1");
    drive(harness::F1);
    expect_read(kStoodDown, "after F1 twice");
}

// After F1, each of F2..F5 asserts exactly the line its menu line names.
TEST_F(EcptestSignalLines, EachKeyAssertsExactlyItsLine) {
    struct Case {
        std::string_view key;
        Lines lines;
    };
    const Case cases[] = {
        {harness::F2, {true, false, false, false}},
        {harness::F3, {false, true, false, false}},
        {harness::F4, {false, false, true, false}},
        {harness::F5, {false, false, false, true}},
    };
    for (const Case& c : cases) {
        const std::string name = ::testing::PrintToString(std::string(c.key));
        drive(harness::F1);
        drive(c.key);
        expect_read(c.lines, "after F1 then " + name);
        drive(c.key);
        expect_read(c.lines, "after F1 then " + name + " twice");
    }
}

// F2..F5 in turn keep what the earlier ones did; with all four every line
// is asserted. Esc then puts the listening state back, nSelectIn released.
TEST_F(EcptestSignalLines, AllFourAssertedThenEscListensAgain) {
    drive(harness::F1);
    drive(harness::F2);
    expect_read({true, false, false, false}, "F2");
    drive(harness::F3);
    expect_read({true, true, false, false}, "F2 F3");
    drive(harness::F4);
    expect_read({true, true, true, false}, "F2 F3 F4");
    drive(harness::F5);
    expect_read({true, true, true, true}, "F2 F3 F4 F5");

    const std::size_t mark = driver_->mark();
    driver_->send_esc();
    ASSERT_TRUE(driver_->wait_for(kMenu, kAnswer, mark)) << driver_->transcript();
    EXPECT_EQ(driver_->out().substr(mark), kMenu);
    expect_read(kListening, "after the peer's Esc");
}

// Keys the line test does not name, menu keys among them, only show its key
// menu again and move no line.
TEST_F(EcptestSignalLines, OtherKeysOnlyReprintTheKeyMenu) {
    drive(harness::F1);
    drive(harness::F4);
    for (std::string_view key : {std::string_view("T"), std::string_view("s"), std::string_view("x"), harness::PGUP,
                                 harness::ENTER}) {
        drive(key);
        expect_read({false, false, true, false}, "after key " + ::testing::PrintToString(std::string(key)));
    }
}

// Esc after F1 and F4 brings the listening state back; both programs then
// leave their tests and end normally.
TEST_F(EcptestSignalLines, EscFromStoodDownListensAgain) {
    drive(harness::F1);
    drive(harness::F4);
    expect_read({false, false, true, false}, "F1 F4");
    driver_->send_esc();
    ASSERT_TRUE(driver_->wait_for(kKeyMenu + kMenu, kAnswer)) << driver_->transcript();
    expect_read(kListening, "after the peer's Esc");

    driver_->send_esc();  // from the menu: ends
    reader_->send_esc();  // leaves the line test
    ASSERT_TRUE(reader_->wait_for(kKeyMenu + kMenu, kAnswer)) << reader_->transcript();
    reader_->send_esc();
    for (Program* p : {driver_.get(), reader_.get()}) {
        const auto status = p->wait_exit(kAnswer);
        ASSERT_TRUE(status.has_value()) << p->transcript();
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(p->out().ends_with(kMenu + kTerminated)) << p->transcript();
    }
}

}  // namespace

namespace {

// While one machine is in its line test it answers no request: the other's
// T fails at block 0, and no receive test runs on the first, during the line
// test or after it.
TEST(EcptestSignalLineTest, PeerRequestIsNotAnsweredMeanwhile) {
    const std::string cable = harness::unique_cable();
    auto tester = start_ecptest(cable);
    ASSERT_TRUE(tester->wait_for(kMenu, kStart)) << tester->transcript();
    auto sender = start_ecptest(cable);
    ASSERT_TRUE(sender->wait_for(kMenu, kStart)) << sender->transcript();
    std::size_t mark = tester->mark();
    tester->send("S");
    ASSERT_TRUE(tester->wait_for(kIntro + kKeyMenu, kAnswer, mark)) << tester->transcript();

    const std::size_t send_mark = sender->mark();
    sender->send("T");
    ASSERT_TRUE(sender->wait_for(kMenu, kAnswer, send_mark)) << sender->transcript();
    EXPECT_EQ(sender->out().substr(send_mark), "No acknowledge when starting block 0\n" + kMenu);

    mark = tester->mark();
    tester->send_esc();
    ASSERT_TRUE(tester->wait_for(kMenu, kAnswer, mark)) << tester->transcript();
    EXPECT_EQ(tester->settle(300ms).substr(mark), kMenu) << "the request was taken up after all";
}

}  // namespace
