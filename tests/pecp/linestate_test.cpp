// The line states, register by register, and what the other machine reads
// of each through the crossed cable. Catches a line state that writes a
// whole DCR or ECR instead of changing its own bits (losing the interrupt
// enable, bits 7..6, nSelectIn or the ECR's DMA/interrupt bits), a wrong
// line pattern, a direction left wrong, and predicates that look at more
// than status bits 7..5.
#include <gtest/gtest.h>

#include <array>

#include "common/ecp_port.h"
#include "pecp/pecp.h"
#include "platform/platform.h"
#include "tests/pecp/forked_pcs.h"

namespace {

enum Op { SET_DCR, SET_ECR, IDLE, LISTEN, REQUEST, START_RECEIVE, START_SEND, ABORT, RELEASE, REVERSE, FORWARD };

struct Step {
    const char* what;
    Op op;
    std::uint8_t value;  // for SET_DCR / SET_ECR
    std::uint8_t dcr, ecr;  // on this side afterwards
    // What the other side reads: status bits 7..5 and 3, and its predicates.
    std::uint8_t peer_lines;
    bool requests, ready, done;
};

// Starts from the probe's forward PS/2 port, then a DCR with bits 7..6, the
// interrupt enable and nSelectIn set, which every step must keep unless it
// names them. (Bits 7..6 do nothing on this chip but latch as written.)
const Step kSteps[] = {
    {"bits 7..6, interrupt enable and nSelectIn set", SET_DCR, 0xD8, 0xD8, 0x35, 0x40, false, true, false},
    {"idle", IDLE, 0, 0xF1, 0x35, 0x08, false, false, true},
    {"request", REQUEST, 0, 0xF5, 0x35, 0x28, true, false, false},
    {"start_receive", START_RECEIVE, 0, 0xF0, 0x75, 0x48, false, true, false},
    {"listen", LISTEN, 0, 0xF1, 0x35, 0x08, false, false, true},
    {"start_send", START_SEND, 0, 0xD4, 0x75, 0x68, false, false, false},
    {"abort from sending", ABORT, 0, 0xF1, 0x35, 0x08, false, false, true},
    {"nSelectIn asserted", SET_DCR, 0xF9, 0xF9, 0x35, 0x00, false, false, true},
    {"request with nSelectIn", REQUEST, 0, 0xFD, 0x35, 0x20, true, false, false},
    {"release", RELEASE, 0, 0xFD, 0x35, 0x20, true, false, false},
    {"start_send with nSelectIn", START_SEND, 0, 0xDC, 0x75, 0x60, false, false, false},
    // Out of ECP mode the DCR drives the pins again: nInit high, nStrobe high.
    {"release from ECP", RELEASE, 0, 0xDC, 0x35, 0x60, false, false, false},
    {"reverse", REVERSE, 0, 0xFC, 0x35, 0x60, false, false, false},
    {"forward", FORWARD, 0, 0xDC, 0x35, 0x60, false, false, false},
    {"abort releases nSelectIn", ABORT, 0, 0xF1, 0x35, 0x08, false, false, true},
    // ECR bits 4..2 other than the probe's: kept by every mode change.
    {"ECR dmaEn and serviceIntr", SET_ECR, 0x2C, 0xF1, 0x2D, 0x08, false, false, true},
    {"start_receive keeps ECR bits", START_RECEIVE, 0, 0xF0, 0x6D, 0x48, false, true, false},
    {"abort from receiving", ABORT, 0, 0xF1, 0x2D, 0x08, false, false, true},
};
constexpr int kStepCount = static_cast<int>(std::size(kSteps));

void perform(const Step& s) {
    switch (s.op) {
    case SET_DCR: pcs::reg_out(ECP_REG_DCR, s.value); break;
    case SET_ECR: pcs::reg_out(ECP_REG_ECR, s.value); break;
    case IDLE: pecp_idle(); break;
    case LISTEN: pecp_listen(); break;
    case REQUEST: pecp_request(); break;
    case START_RECEIVE: pecp_start_receive(); break;
    case START_SEND: pecp_start_send(); break;
    case ABORT: pecp_abort(); break;
    case RELEASE: pecp_release(); break;
    case REVERSE: pecp_set_reverse(ECP_DCR_REVERSE); break;
    case FORWARD: pecp_set_reverse(0); break;
    }
}

struct Report {
    int flags;
    std::array<std::uint8_t, 32> dcr, ecr;           // actor
    std::array<std::uint8_t, 32> status;             // observer
    std::array<bool, 32> requests, ready, done;      // observer
};
static_assert(kStepCount <= 32);

}  // namespace

TEST(LineState, RegistersAndWhatThePeerReads) {
    pcs::Pc<Report> actor{"", [](Report& r) {
                                       r.flags = pecp_probe();  // PS/2, forward, DCR 0x0C
                                       for (int i = 0; i < kStepCount; ++i) {
                                           perform(kSteps[i]);
                                           r.dcr[i] = pcs::reg_in(ECP_REG_DCR);
                                           r.ecr[i] = pcs::reg_in(ECP_REG_ECR);
                                           pcs::sync_point();  // observer looks
                                           pcs::sync_point();
                                       }
                                   }};
    pcs::Pc<Report> observer{"", [](Report& r) {
                                          r.flags = pcs::bring_up();
                                          for (int i = 0; i < kStepCount; ++i) {
                                              pcs::sync_point();
                                              r.status[i] = pecp_status();
                                              r.requests[i] = pecp_peer_requests();
                                              r.ready[i] = pecp_peer_ready();
                                              r.done[i] = pecp_peer_done();
                                              pcs::sync_point();
                                          }
                                      }};
    auto reports = pcs::run<Report>(pcs::cable_name(), {actor, observer});
    const Report& a = reports[0];
    const Report& o = reports[1];
    ASSERT_EQ(a.flags, 0);
    ASSERT_EQ(o.flags, 0);
    for (int i = 0; i < kStepCount; ++i) {
        const Step& s = kSteps[i];
        SCOPED_TRACE(s.what);
        EXPECT_EQ(a.dcr[i], s.dcr) << std::hex << int(a.dcr[i]);
        EXPECT_EQ(a.ecr[i], s.ecr) << std::hex << int(a.ecr[i]);
        EXPECT_EQ(o.status[i] & 0xE8, s.peer_lines) << std::hex << int(o.status[i]);
        EXPECT_EQ(o.status[i] & 0x07, 0x01) << "bit 2 is 0; the listening observer's FIFO is empty";
        EXPECT_EQ(o.requests[i], s.requests);
        EXPECT_EQ(o.ready[i], s.ready);
        EXPECT_EQ(o.done[i], s.done);
    }
}

// The status word is the DSR's bits 7..3 and the ECR's FIFO bits, nothing
// else; a FIFO holding bytes shows in it, and no predicate minds.
TEST(LineState, StatusWordAndFifoBits) {
    struct Report {
        std::uint8_t dsr, ecr, status;
        bool requests;
    };
    pcs::Pc<Report> sender{"", [](Report&) {
                                        pcs::bring_up();
                                        pecp_request();
                                        pcs::sync_point();
                                        pcs::sync_point();  // receiver looks at its own port
                                    }};
    pcs::Pc<Report> receiver{"", [](Report& r) {
                                          pcs::bring_up();
                                          pcs::sync_point();
                                          // Test mode: FIFO bytes that go nowhere.
                                          pecp_set_mode(PECP_MODE_PS2);
                                          pecp_set_mode(PECP_MODE_TEST);
                                          pcs::reg_out(ECP_REG_FIFO, 0x11);
                                          r.dsr = pcs::reg_in(ECP_REG_DSR);
                                          r.ecr = pcs::reg_in(ECP_REG_ECR);
                                          r.status = pecp_status();
                                          r.requests = pecp_peer_requests();
                                          pecp_listen();
                                          pcs::sync_point();
                                      }};
    auto reports = pcs::run<Report>(pcs::cable_name(), {sender, receiver});
    const Report& r = reports[1];
    EXPECT_EQ(r.ecr & 0x03, 0x00) << "one byte: neither empty nor full";
    EXPECT_EQ(r.status, (r.dsr & 0xF8) | (r.ecr & 0x03));
    EXPECT_EQ(r.status & 0xE0, 0x20);
    EXPECT_TRUE(r.requests);
}
