// Two chips on one cable: what each reads of the other's lines, and the bytes
// that cross between their FIFOs. Both ends plug in from this process; each
// end's chip lives in the cable, as it would for two programs.
#include <gtest/gtest.h>

#include <vector>

#include "sim_test_util.h"

using namespace sim;
using simtest::Port;

namespace {

struct Pair {
    Port a, b;
    explicit Pair(const std::string& a_settings = "", const std::string& b_settings = "") {
        std::string cable = "cable=" + simtest::cable_name();
        EXPECT_TRUE(a.plug(cable + (a_settings.empty() ? "" : "," + a_settings))) << a.error();
        EXPECT_TRUE(b.plug(cable + (b_settings.empty() ? "" : "," + b_settings))) << b.error();
        EXPECT_EQ(machine_end(a.machine()), 0);
        EXPECT_EQ(machine_end(b.machine()), 1);
        a.out(ECP_REG_ECR, 0x34);
        b.out(ECP_REG_ECR, 0x34);
    }
};

TEST(SimCrossing, PowerOnLinesSeenByThePeer) {
    // Catches a wiring error in the idle levels a freshly powered port shows the other side.
    Pair m;
    // DCR 0x0C: nStrobe high, nAutoFd high, nInit high, nSelectIn low.
    EXPECT_EQ(m.b.dsr() & 0xF8, ECP_DSR_NACK | ECP_DSR_PERROR | ECP_DSR_SELECT);
    EXPECT_EQ(m.a.dsr() & 0xF8, ECP_DSR_NACK | ECP_DSR_PERROR | ECP_DSR_SELECT);
}

TEST(SimCrossing, LineStatesOutOfEcpMode) {
    // Catches a crossed line wired to the wrong status bit or with the wrong sense.
    struct Case { const char* state; std::uint8_t dcr2_0; std::uint8_t peer_bits7_5; };
    const Case cases[] = {
        {"listen", 0b001, 0b000},        // peer reads done
        {"request", 0b101, 0b001},       // peer reads requests
        {"start_receive", 0b000, 0b010}, // peer reads ready
        {"start_send", 0b100, 0b011},
        {"nAutoFd asserted", 0b010, 0b110},
        {"all asserted", 0b011, 0b100},
    };
    Pair m;
    for (bool a_to_b : {true, false}) {
        Port& driver = a_to_b ? m.a : m.b;
        Port& reader = a_to_b ? m.b : m.a;
        driver.mode(ECP_MODE_PS2);
        driver.direction(true);
        for (const Case& c : cases) {
            for (bool select_in : {false, true}) {
                driver.dcr_bits(0x0F, static_cast<std::uint8_t>(c.dcr2_0 | (select_in ? ECP_DCR_SELECTIN : 0)));
                std::uint8_t dsr = reader.dsr();
                EXPECT_EQ(dsr >> 5, c.peer_bits7_5) << c.state;
                EXPECT_EQ(dsr & ECP_DSR_NFAULT, select_in ? 0 : ECP_DSR_NFAULT) << c.state << ": nSelectIn -> nFault";
                EXPECT_EQ(dsr & ECP_DSR_SELECT, ECP_DSR_SELECT) << "Select is not wired: pulled high";
            }
        }
    }
}

TEST(SimCrossing, EcpModeRestsStrobeAndAutoFdHigh) {
    // Catches a chip in ECP mode that lets DCR bits 0 and 1 drive the lines: a receiver would not read as ready.
    Pair m;
    for (bool reverse : {true, false}) {
        for (std::uint8_t low2 = 0; low2 < 4; ++low2) {
            for (std::uint8_t init : {std::uint8_t{0}, ECP_DCR_INIT}) {
                m.a.mode(ECP_MODE_PS2);
                m.a.direction(reverse);
                m.a.dcr_bits(0x07, static_cast<std::uint8_t>(low2 | init));
                m.a.mode(ECP_MODE_ECP);
                std::uint8_t dsr = m.b.dsr();
                EXPECT_EQ(dsr & ECP_DSR_NACK, ECP_DSR_NACK) << "nStrobe high";
                EXPECT_EQ(dsr & ECP_DSR_NBUSY, 0) << "nAutoFd high: Busy high, bit 7 reads 0";
                EXPECT_EQ(dsr & ECP_DSR_PERROR, init ? ECP_DSR_PERROR : 0) << "nInit still follows the DCR";
                if (reverse && low2 == 0 && !init) {
                    EXPECT_EQ(dsr >> 5, 0b010) << "ready";
                }
            }
        }
    }
}

TEST(SimCrossing, OpenInputsUntilAMachineIsPluggedIn) {
    // Catches a lone port that reads some driven level from an empty cable end.
    Port a("cable=" + simtest::cable_name());
    EXPECT_EQ(a.dsr() & 0xF8, ECP_DSR_NACK | ECP_DSR_PERROR | ECP_DSR_SELECT | ECP_DSR_NFAULT);
}

// Moves `n` bytes from `from` (forward) to `to` (reverse) in loads the way
// the FIFO transfer paces them; returns what arrived.
std::vector<std::uint8_t> transfer(Port& from, Port& to, int n, int send_depth, int recv_depth) {
    from.enter_ecp(false);
    to.enter_ecp(true);
    std::vector<std::uint8_t> got;
    int sent = 0;
    for (int guard = 0; guard < 100000 && static_cast<int>(got.size()) < n; ++guard) {
        if (sent < n && from.empty())
            for (int i = 0; i < send_depth && sent < n; ++i) from.put(static_cast<std::uint8_t>(sent++ * 7 + 1));
        if (to.full() || (sent == n && !to.empty())) {
            int k = to.full() ? recv_depth : 1;
            for (int i = 0; i < k; ++i) got.push_back(to.get());
        }
    }
    return got;
}

TEST(SimFlow, BytesCrossForEachDepthPair) {
    // Catches bytes lost, repeated or reordered between FIFOs of equal or unequal depth.
    struct Case { int send_depth, recv_depth; };
    for (Case c : {Case{16, 16}, Case{32, 16}, Case{16, 32}, Case{8, 1024}, Case{1024, 8}}) {
        Pair m("fifo=" + std::to_string(c.send_depth), "fifo=" + std::to_string(c.recv_depth));
        const int n = 4000;
        std::vector<std::uint8_t> got = transfer(m.a, m.b, n, c.send_depth, c.recv_depth);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(n)) << c.send_depth << "->" << c.recv_depth;
        for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
        // And back the other way.
        got = transfer(m.b, m.a, n, c.recv_depth, c.send_depth);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
    }
}

TEST(SimFlow, FullReceiverHoldsTheSender) {
    // Catches a sender whose FIFO drains into a receiver that has no room.
    Pair m("fifo=16", "fifo=16");
    m.a.enter_ecp(false);
    m.b.enter_ecp(true);
    for (int i = 0; i < 40; ++i) m.a.put(static_cast<std::uint8_t>(i));
    EXPECT_TRUE(m.b.full());
    EXPECT_TRUE(m.a.full()) << "16 crossed, 16 held, the rest refused";
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m.b.get(), i);
    // Reading made room: the sender's bytes crossed at once.
    EXPECT_TRUE(m.a.empty());
    EXPECT_TRUE(m.b.full());
    for (int i = 16; i < 32; ++i) EXPECT_EQ(m.b.get(), i);
    EXPECT_TRUE(m.b.empty());
    EXPECT_EQ(m.b.get(), 31) << "empty: the last byte again";
}

TEST(SimFlow, NothingCrossesUntilBothAreInEcpMode) {
    // Catches bytes crossing to a port that is not in reverse ECP mode.
    Pair m;
    m.a.enter_ecp(false);
    for (int i = 0; i < 10; ++i) m.a.put(static_cast<std::uint8_t>(i));
    EXPECT_EQ(m.a.ecr() & 3, 0) << "held in the sender";
    m.b.enter_ecp(false);  // forward as well: no link
    EXPECT_EQ(m.a.ecr() & 3, 0);
    m.b.enter_ecp(true);
    EXPECT_TRUE(m.a.empty());
    EXPECT_EQ(m.b.ecr() & 3, 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(m.b.get(), i);
}

TEST(SimFlow, ModeSwitchesEmptyTheFifos) {
    // Catches bytes surviving a switch to PS/2 mode on either side (stale data in the next packet).
    Pair m;
    m.a.enter_ecp(false);
    m.b.enter_ecp(true);
    for (int i = 0; i < 32; ++i) m.a.put(static_cast<std::uint8_t>(i));
    ASSERT_TRUE(m.a.full());
    ASSERT_TRUE(m.b.full());
    m.b.mode(ECP_MODE_PS2);  // the receiver gives up: its 16 bytes go
    EXPECT_EQ(m.b.ecr() & 3, 1);
    EXPECT_TRUE(m.a.full()) << "the sender still holds its own";
    m.a.mode(ECP_MODE_PS2);  // the sender gives up too
    EXPECT_EQ(m.a.ecr() & 3, 1);
    m.a.enter_ecp(false);
    m.b.enter_ecp(true);
    EXPECT_TRUE(m.b.empty()) << "nothing left over for the next transfer";
    m.a.put(0x42);
    EXPECT_EQ(m.b.get(), 0x42);
}

}  // namespace
