// The rate test against a peer that acknowledges and against one that
// refuses every test packet. Catches a run that does not end in the tested
// state, a rate not computed from the acknowledged packets, a progress line
// that does not move once per packet, an error limit off by one, the wrong
// abandon line or code, and a state left tested (or dropped to no peer)
// after an abandoned run.
#include <gtest/gtest.h>

#include <string>

#include "tests/pecp/forked_pcs.h"
#include "tests/transfer/capture.h"
#include "tests/transfer/peer.h"
#include "transfer/transfer.h"

namespace {

struct Report {
    std::int32_t state_after, rate_after;
    std::int64_t acknowledged;
    std::int64_t steps;  // spinner steps that open the tester's transcript, after the clear
    int bye;
    peer::Text out;
};

const std::string kClear = "\r" + std::string(78, ' ') + "\r";

// Step `i` of the spinner: its character redrawn at the start of the line.
std::string spinner_step(std::size_t i) { return std::string("\r") + "-\\|/"[i % 64 / 16] + "\r"; }

// How many spinner steps, in order, follow the clear at the start of `out`
// (-1 when it does not start with the clear). Counted in the machine that
// printed them, on the whole transcript: a fast machine prints more than a
// report record holds.
std::int64_t spinner_steps(const std::string& out) {
    if (!out.starts_with(kClear)) return -1;
    std::size_t steps = 0;
    for (std::size_t at = kClear.size(); out.compare(at, 3, spinner_step(steps)) == 0; at += 3) ++steps;
    return static_cast<std::int64_t>(steps);
}

// The tester: a probed port, link_state as given, a rate test, then an
// unconnect that ends the peer's session.
pcs::Pc<Report> tester(const char* clock, std::int32_t state) {
    return {clock, [state](Report& r) {
                pcs::bring_up();
                pcs::sync_point();
                link_state = state;
                link_rate = 99;
                const std::string out = capture::stdout_of([] { rate_test(); });
                r.out.set(out);
                r.steps = spinner_steps(out);
                r.state_after = link_state;
                r.rate_after = link_rate;
                r.acknowledged = TX_total_blocks;
                pkt_header bye;
                pkt_init_bye(&bye);
                r.bye = send_acked(&bye, nullptr, 0);
            }};
}

TEST(RateTest, AcknowledgedRunEndsTested) {
    constexpr const char* kClock = "";  // the usual clock: 17 ticks are under a second
    pcs::Pc<Report> serving{kClock, [](Report& r) {
                                pcs::bring_up();
                                pcs::sync_point();
                                link_state = STATE_CONNECTED;
                                r.out.set(peer::serve_until_bye());
                                r.state_after = link_state;
                                r.acknowledged = RX_total_blocks;
                            }};
    auto r = pcs::run<Report>(pcs::cable_name(), {tester(kClock, STATE_CONNECTED), serving}, pcs::Clock::world);
    EXPECT_EQ(r[0].state_after, STATE_TESTED);
    ASSERT_GT(r[0].acknowledged, 0);
    EXPECT_EQ(r[0].rate_after, rate_of_packets(static_cast<std::int32_t>(r[0].acknowledged)));
    // One spinner step per packet sent, acknowledged or not (a stalled
    // machine may make one retransmit and fail the odd packet), and nothing
    // else: the steps run to the transcript's very end.
    EXPECT_GE(r[0].steps, r[0].acknowledged);
    if (!pcs::world_stalls()) {
        // Without stalls the count is the link's own, the same for every
        // seed. The window runs from the test's start, some 70 us into the
        // first tick, to the 18th tick boundary: 18 / 18.2065 Hz = 988.66 ms.
        // A test packet and its acknowledgement take 4363 us at io_ns=1000:
        // the receiver's 4321 accesses of a 4000-byte block (4016 FIFO
        // reads, 251 ECR looks, the answer's 16 writes and 2 looks, 26 line
        // state and 5 peer line accesses), each a 1 us bus cycle, and the
        // sender's turns between them. 226 packets end at 986.1 ms, inside
        // the window; the 227th begins there and is the last.
        EXPECT_EQ(r[0].acknowledged, 227);
        EXPECT_EQ(r[0].steps, r[0].acknowledged) << "no retransmission on a clean cable";
    }
    EXPECT_EQ(r[0].out.size, static_cast<std::int64_t>(kClear.size()) + 3 * r[0].steps)
        << "begins:\n" << r[0].out.head() << "\nends:\n" << r[0].out.tail();
    EXPECT_EQ(r[0].bye, PECP_OK);
    EXPECT_EQ(r[1].acknowledged, r[0].acknowledged + 1) << "the test packets and the unconnect";
    EXPECT_EQ(r[1].out.str(), "Transfer rate testing (see transmitter)...\nUnconnected from peer...\n");
}

// Every test packet refused: nine send_acked calls fail with XFER_E_NOACK
// after nine NAKs each, and the run is abandoned. A slow clock, so that the
// 81 refusals fit in the 17 ticks whatever the world's stalls.
TEST(RateTest, RefusedRunIsAbandoned) {
    constexpr const char* kClock = "tick_hz=4";
    for (std::int32_t state : {STATE_CONNECTED, STATE_TESTED}) {
        SCOPED_TRACE(state);
        pcs::Pc<Report> refusing{kClock, [](Report& r) {
                                     pcs::bring_up();
                                     pcs::sync_point();
                                     static std::uint8_t area[XFER_AREA_SIZE];
                                     for (;;) {
                                         pkt_header h;
                                         std::int32_t len = 0;
                                         if (peer::take(&h, area, &len) != PECP_OK) break;
                                         const bool test = h.command == PKT_TEST;
                                         (void)peer::answer(test ? PKT_NAK : PKT_ACK, peer::low_byte(h.serial));
                                         if (!test) break;
                                         ++r.acknowledged;  // here: test packets refused
                                     }
                                 }};
        auto r = pcs::run<Report>(pcs::cable_name(std::to_string(state)), {tester(kClock, state), refusing},
                                  pcs::Clock::world);
        std::string expected = kClear;
        for (std::size_t i = 0; i < 9; ++i) expected += spinner_step(i);
        expected += "Too many errors rate testing:    8\n";
        EXPECT_EQ(r[0].out.str(), expected);
        EXPECT_EQ(r[0].rate_after, 0);
        EXPECT_EQ(r[0].state_after, STATE_CONNECTED);
        EXPECT_EQ(r[0].acknowledged, 0);
        EXPECT_EQ(r[1].acknowledged, 81) << "nine transmissions of each of nine packets";
        EXPECT_EQ(r[0].bye, PECP_OK);
    }
}

}  // namespace
