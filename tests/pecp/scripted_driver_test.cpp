// The port driver access by access, on the scripted PC. Catches a probe
// step done out of order or left out (the direction test, the passes, the
// abort between them), a candidate touched after the port was found, a line
// state whose register writes differ from its own in number, order or value,
// a write that is not preceded by the read of its own register, and a status
// word or predicate that reads more than it should.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/ecp_port.h"
#include "pecp/pecp.h"
#include "tests/pecp/scripted_port.h"

namespace {

using scripted::Log;

class Scripted : public ::testing::Test {
protected:
    void SetUp() override {
        scripted::reset();
        pecp_base = pecp_pword = pecp_irq = pecp_dma = pecp_fifo_size = 0;
    }
    scripted::Machine& m() { return scripted::machine(); }
    scripted::Port& port(std::uint16_t base = 0x378) { return m().at(base); }
};

std::string joined(const Log& log) {
    std::string text;
    for (const auto& a : log) text += a + "\n";
    return text;
}

// The accesses of `log` to the port at `base`.
Log on_base(const Log& log, const std::string& base) {
    Log out;
    for (const auto& a : log) {
        const std::size_t space = a.find(' ');
        if (space == std::string::npos) continue;
        const std::string name = a.substr(space + 1);
        const bool other = name.rfind("0x", 0) == 0;
        if (base == "0x378" ? !other : name.rfind(base + ":", 0) == 0) out.push_back(a);
    }
    return out;
}

}  // namespace

// Every step of the probe of a good 8-byte-FIFO port, in order: detection,
// cnfgA then cnfgB in configuration mode, the direction test, forward, the
// count in test mode, PS/2 mode at the end, every write read-modify-write.
TEST_F(Scripted, ProbeStepsInOrder) {
    port().present = true;
    port().depth = 8;
    Log expect = {
        "in ECR", "out ECR 0x34", "in ECR",                        // 0x15, then 0x35 back: found
        "in ECR", "out ECR 0xF5", "in FIFO", "in CNFGB",           // configuration mode
        "in ECR", "out ECR 0x35",                                  // PS/2
        "in DCR", "out DCR 0x2C", "in DCR", "out DCR 0x0C",        // direction test
        "in ECR", "out ECR 0x35", "in DCR", "out DCR 0x0C",        // PS/2, forward
        "in ECR", "out ECR 0xD5",                                  // test mode
    };
    for (int i = 0; i < 8; ++i) {
        expect.push_back("out FIFO 0x00");
        expect.push_back("in ECR");
    }
    expect.insert(expect.end(), {"in ECR", "out ECR 0x36"});  // PS/2; bits 4..0 written back as read
    EXPECT_EQ(pecp_probe(), 0);
    EXPECT_EQ(joined(m().log), joined(expect));
    EXPECT_EQ(pecp_base, 0x378);
    EXPECT_EQ(pecp_pword, 1);
    EXPECT_EQ(pecp_irq, 7);
    EXPECT_EQ(pecp_dma, 3);
    EXPECT_EQ(pecp_fifo_size, 8);
}

// With ports at 0x378 and 0x278 the first is taken and the second never
// touched; an ECR that shows an empty FIFO but does not take the 0x34 is no
// ECP port, and the search goes on to the next base.
TEST_F(Scripted, ProbeCandidates) {
    struct Case {
        const char* what;
        int fixed_378;  // -1: an ECP port at 0x378; else its ECR's constant value
        bool port_278;
        std::int32_t base;
    };
    const Case cases[] = {
        {"ports at 0x378 and 0x278", -1, true, 0x378},
        {"0x378 reads 01 but no 0x35 back", 0x01, true, 0x278},
        {"0x378 reads 00: neither empty nor full", 0x00, true, 0x278},
        {"0x378 reads 10: full", 0x02, true, 0x278},
        {"0x378 reads 11: full and empty", 0x03, true, 0x278},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scripted::reset();
        port(0x378).present = true;
        port(0x378).fixed_ecr = c.fixed_378;
        port(0x278).present = c.port_278;
        EXPECT_EQ(pecp_probe(), 0);
        EXPECT_EQ(pecp_base, c.base);
        const Log& log = m().log;
        if (c.base == 0x378) {
            EXPECT_EQ(joined(on_base(log, "0x278")), "");
        } else {
            // 0x378 was read, written with 0x34 only where it showed 01, and left alone after.
            Log first = c.fixed_378 == 0x01 ? Log{"in ECR", "out ECR 0x34", "in ECR"} : Log{"in ECR"};
            EXPECT_EQ(joined(on_base(log, "0x378")), joined(first));
        }
        EXPECT_EQ(joined(on_base(log, "0x3BC")), "");
    }
}

// No candidate passes: after each pass every base whose ECR reads other than
// 0xFF goes through pecp_abort (and so listens), the empty 0x278 is only
// read; the result is PROBE_NOT_FOUND, pecp_base is 0x3BC, nothing else set.
TEST_F(Scripted, ProbeNotFoundAbortsAfterEachPass) {
    port(0x378).present = true;
    port(0x378).fixed_ecr = 0x00;  // not 01: never a candidate
    port(0x3BC).present = true;
    port(0x3BC).fixed_ecr = 0x01;  // 01, but no 0x35 back
    pecp_pword = 11;
    pecp_irq = 12;
    pecp_dma = 13;
    pecp_fifo_size = 14;
    EXPECT_EQ(pecp_probe(), PROBE_NOT_FOUND);
    EXPECT_EQ(pecp_base, 0x3BC);
    EXPECT_EQ(pecp_pword, 11);
    EXPECT_EQ(pecp_irq, 12);
    EXPECT_EQ(pecp_dma, 13);
    EXPECT_EQ(pecp_fifo_size, 14);

    const Log& log = m().log;
    EXPECT_EQ(scripted::count(log, "in 0x278:ECR"), 4) << "read in each pass and before each clean-up";
    EXPECT_EQ(scripted::count(log, "out 0x278"), 0);
    EXPECT_EQ(scripted::count(log, "out 0x3BC:ECR 0x34"), 2) << "one detection write per pass";
    EXPECT_EQ(scripted::count(log, "out ECR 0x34"), 0);
    // pecp_abort writes the DCR five times: nStrobe, then idle's direction
    // and lines, then listen's direction and lines.
    EXPECT_EQ(scripted::count(log, "out DCR"), 10);
    EXPECT_EQ(scripted::count(log, "out 0x3BC:DCR"), 10);
    // The first clean-up comes before the second pass.
    std::size_t first_abort = 0, second_detection = 0;
    int detections = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (first_abort == 0 && log[i].rfind("out DCR", 0) == 0) first_abort = i;
        if (log[i] == "out 0x3BC:ECR 0x34" && ++detections == 2) second_detection = i;
    }
    EXPECT_LT(first_abort, second_detection);
    for (std::uint16_t base : {0x378, 0x3BC}) {
        EXPECT_EQ(port(base).dcr & 0x2F, 0x21) << std::hex << base << ": listening, nSelectIn released";
    }
}

// A port left in ECP mode with bytes in its FIFO fails the first pass, is
// emptied by the abort and found in the second.
TEST_F(Scripted, ProbeStaleFifoFoundInSecondPass) {
    port().present = true;
    port().ecr = 0x6C;  // ECP mode; bits 4..2 other than the probe's, so its 0x34 stands out
    port().count = 5;
    EXPECT_EQ(pecp_probe(), 0);
    EXPECT_EQ(pecp_base, 0x378);
    const Log& log = m().log;
    EXPECT_EQ(scripted::count(log, "out ECR 0x34"), 1);
    std::size_t abort_at = 0, detect_at = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (abort_at == 0 && log[i].rfind("out DCR", 0) == 0) abort_at = i;
        if (log[i] == "out ECR 0x34") detect_at = i;
    }
    EXPECT_GT(abort_at, 0u);
    EXPECT_LT(abort_at, detect_at);
}

// The FIFO count stops at 1024 bytes for a FIFO that never reports full.
TEST_F(Scripted, ProbeFifoCountIsBounded) {
    struct Case {
        int depth;
        bool never_full;
        int flags, fifo, writes;
    };
    const Case cases[] = {
        {1024, false, PROBE_BIG_FIFO, 1024, 1024},
        {256, false, PROBE_BIG_FIFO, 256, 256},
        {255, false, 0, 255, 255},
        {7, false, PROBE_SMALL_FIFO, 7, 7},
        {16, true, PROBE_FIFO_NO_FULL, 0, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << (c.never_full ? ", never full" : ""));
        scripted::reset();
        port().present = true;
        port().depth = c.depth;
        port().never_full = c.never_full;
        EXPECT_EQ(pecp_probe(), c.flags);
        EXPECT_EQ(pecp_fifo_size, c.fifo);
        EXPECT_EQ(scripted::count(m().log, "out FIFO 0x00"), c.writes);
        EXPECT_EQ(port().mode(), PECP_MODE_PS2);
    }
}

namespace {

enum Op { LISTEN, REQUEST, START_RECEIVE, START_SEND, IDLE, ABORT, RELEASE, MODE_ECP, MODE_TEST, REVERSE, FORWARD };

void perform(Op op) {
    switch (op) {
        case LISTEN: pecp_listen(); break;
        case REQUEST: pecp_request(); break;
        case START_RECEIVE: pecp_start_receive(); break;
        case START_SEND: pecp_start_send(); break;
        case IDLE: pecp_idle(); break;
        case ABORT: pecp_abort(); break;
        case RELEASE: pecp_release(); break;
        case MODE_ECP: pecp_set_mode(PECP_MODE_ECP); break;
        case MODE_TEST: pecp_set_mode(PECP_MODE_TEST); break;
        case REVERSE: pecp_set_reverse(ECP_DCR_REVERSE); break;
        case FORWARD: pecp_set_reverse(0); break;
    }
}

}  // namespace

// Each line state's register accesses, exactly, from a port whose DCR has
// bits 7..6, the interrupt enable and every line bit set (0xDB) or a
// reverse port with nInit set only (0x24), and whose ECR has the probe's
// bits (0x34) or other bits 4..2 (0x2C).
TEST_F(Scripted, LineStatesWriteExactlyTheirRows) {
    struct Case {
        const char* what;
        Op op;
        std::uint8_t dcr, ecr;
        Log accesses;
    };
    const Case cases[] = {
        {"listen", LISTEN, 0xDB, 0x34,
         {"in ECR", "out ECR 0x35", "in DCR", "out DCR 0xFB", "in DCR", "out DCR 0xF9"}},
        {"listen", LISTEN, 0x24, 0x2C,
         {"in ECR", "out ECR 0x2D", "in DCR", "out DCR 0x24", "in DCR", "out DCR 0x21"}},
        {"request", REQUEST, 0xDB, 0x34, {"in DCR", "out DCR 0xDD"}},
        {"request", REQUEST, 0x24, 0x2C, {"in DCR", "out DCR 0x25"}},
        {"start_receive", START_RECEIVE, 0xDB, 0x34,
         {"in DCR", "out DCR 0xD8", "in DCR", "out DCR 0xF8", "in ECR", "out ECR 0x75"}},
        {"start_receive", START_RECEIVE, 0x24, 0x2C,
         {"in DCR", "out DCR 0x20", "in DCR", "out DCR 0x20", "in ECR", "out ECR 0x6D"}},
        {"start_send", START_SEND, 0xDB, 0x34,
         {"in DCR", "out DCR 0xDC", "in DCR", "out DCR 0xDC", "in ECR", "out ECR 0x75"}},
        {"start_send", START_SEND, 0x24, 0x2C,
         {"in DCR", "out DCR 0x24", "in DCR", "out DCR 0x04", "in ECR", "out ECR 0x6D"}},
        {"idle", IDLE, 0xDB, 0x34,
         {"in ECR", "out ECR 0x35", "in DCR", "out DCR 0xFB", "in DCR", "out DCR 0xF4",  //
          "in ECR", "out ECR 0x35", "in DCR", "out DCR 0xF4", "in DCR", "out DCR 0xF1"}},
        {"abort", ABORT, 0xDA, 0x74,
         {"in DCR", "out DCR 0xDB", "in ECR", "out ECR 0x35",                             //
          "in ECR", "out ECR 0x35", "in DCR", "out DCR 0xFB", "in DCR", "out DCR 0xF4",  //
          "in ECR", "out ECR 0x35", "in DCR", "out DCR 0xF4", "in DCR", "out DCR 0xF1"}},
        {"release", RELEASE, 0xDB, 0x74, {"in ECR", "out ECR 0x35"}},
        {"release", RELEASE, 0x24, 0x6C, {"in ECR", "out ECR 0x2D"}},
        {"set_mode ECP", MODE_ECP, 0xDB, 0x34, {"in ECR", "out ECR 0x75"}},
        {"set_mode test", MODE_TEST, 0xDB, 0x2C, {"in ECR", "out ECR 0xCD"}},
        {"set_reverse", REVERSE, 0xDB, 0x34, {"in DCR", "out DCR 0xFB"}},
        {"set_reverse forward", FORWARD, 0xFF, 0x34, {"in DCR", "out DCR 0xDF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " from DCR " << std::hex << int(c.dcr) << ", ECR "
                                        << int(c.ecr));
        scripted::reset();
        pecp_base = 0x378;
        port().present = true;
        port().dcr = c.dcr;
        port().ecr = c.ecr;
        perform(c.op);
        EXPECT_EQ(joined(m().log), joined(c.accesses));
    }
}

// The signal-line test's hand-set lines: one read and one write of the DCR,
// the named lines changed, every other bit (bits 7..6, the interrupt enable,
// the direction, the lines not named) kept, whatever else the mask holds.
TEST_F(Scripted, SetLinesChangesTheNamedLinesAlone) {
    struct Case {
        std::uint8_t dcr, mask, lines, written;
    };
    const Case cases[] = {
        {0xF5, ECP_DCR_LINES, ECP_DCR_AUTOFD, 0xF2},          // all four: 0010, bits 7..4 kept
        {0x02, ECP_DCR_LINES, ECP_DCR_AUTOFD, 0x02},          // already there: written as it is
        {0x22, ECP_DCR_STROBE, ECP_DCR_STROBE, 0x23},         // nStrobe low, reverse kept
        {0x33, ECP_DCR_AUTOFD, 0, 0x31},                      // nAutoFd high, interrupt enable kept
        {0xC2, ECP_DCR_INIT, ECP_DCR_INIT, 0xC6},             // nInit high, bits 7..6 kept
        {0x06, ECP_DCR_SELECTIN, ECP_DCR_SELECTIN, 0x0E},     // nSelectIn low
        {0x0F, ECP_DCR_STROBE, 0xFF, 0x0F},                   // bits outside the mask are not set
        {0x20, 0xFF, 0x0F, 0x2F},                             // a mask past the lines: direction kept
        {0xDF, 0xF0, 0x00, 0xDF},                             // no line named: nothing changes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "DCR " << int(c.dcr) << ", mask " << int(c.mask)
                                        << ", lines " << int(c.lines));
        scripted::reset();
        pecp_base = 0x378;
        port().present = true;
        port().dcr = c.dcr;
        pecp_set_lines(c.mask, c.lines);
        char write[16];
        std::snprintf(write, sizeof write, "out DCR 0x%02X", c.written);
        EXPECT_EQ(joined(m().log), joined({"in DCR", write}));
        EXPECT_EQ(port().dcr, c.written);
    }
}

// The status word is DSR bits 7..3 and ECR bits 1..0, read in that order;
// the predicates look at bits 7..5 alone, whatever the others show.
TEST_F(Scripted, StatusWordAndPredicates) {
    pecp_base = 0x378;
    port().present = true;
    port().ecr = 0x74;  // ECP mode, forward: the FIFO bits follow the count
    for (int dsr = 0; dsr < 256; dsr += 8) {
        for (int fifo : {0, 5, 16}) {
            SCOPED_TRACE(testing::Message() << "DSR " << std::hex << dsr << ", FIFO bytes " << std::dec << fifo);
            port().dsr = static_cast<std::uint8_t>(dsr);
            port().count = fifo;
            const std::uint8_t fifo_bits = fifo == 0 ? 0x01 : fifo == 16 ? 0x02 : 0x00;
            m().log.clear();
            EXPECT_EQ(pecp_status(), dsr | fifo_bits);
            EXPECT_EQ(joined(m().log), "in DSR\nin ECR\n");
            const int lines = dsr >> 5;
            EXPECT_EQ(pecp_peer_requests(), lines == 1);
            EXPECT_EQ(pecp_peer_ready(), lines == 2);
            EXPECT_EQ(pecp_peer_done(), lines == 0);
            for (const auto& a : m().log) EXPECT_EQ(a.rfind("out", 0), std::string::npos) << a;
        }
    }
}

// A mode outside 0..7 or a direction other than 0 and ECP_DCR_REVERSE is a
// caller's mistake that the register write would quietly mask into some
// other mode or direction; a build with assertions stops it instead.
TEST(ScriptedDeathTest, ModeAndDirectionOutOfRangeStop) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out of this build";
#else
    scripted::reset();
    pecp_base = 0x378;
    scripted::machine().at(0x378).present = true;
    EXPECT_DEATH(pecp_set_mode(8), "mode");
    EXPECT_DEATH(pecp_set_mode(-1), "mode");
    EXPECT_DEATH(pecp_set_reverse(1), "reverse");
    EXPECT_DEATH(pecp_set_reverse(0xFF), "reverse");
#endif
}
