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
    int bye;
    peer::Text out;
};

const std::string kClear = "\r" + std::string(78, ' ') + "\r";

// The tester: a probed port, link_state as given, a rate test, then an
// unconnect that ends the peer's session.
pcs::Pc<Report> tester(const char* clock, std::int32_t state) {
    return {clock, [state](Report& r) {
                pcs::bring_up();
                pcs::sync_point();
                link_state = state;
                link_rate = 99;
                r.out.set(capture::stdout_of([] { rate_test(); }));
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
    auto r = pcs::run<Report>(pcs::cable_name(), {tester(kClock, STATE_CONNECTED), serving});
    EXPECT_EQ(r[0].state_after, STATE_TESTED);
    ASSERT_GT(r[0].acknowledged, 0);
    EXPECT_EQ(r[0].rate_after, rate_of_packets(static_cast<std::int32_t>(r[0].acknowledged)));
    // One spinner step per packet sent, acknowledged or not (a busy machine
    // may make one retransmit and fail the odd packet).
    const std::string out = r[0].out.str();
    ASSERT_EQ(out.rfind(kClear, 0), 0u) << out;
    const std::size_t steps = (out.size() - std::string(kClear).size()) / 3;
    EXPECT_GE(steps, static_cast<std::size_t>(r[0].acknowledged));
    std::string expected = kClear;
    for (std::size_t i = 0; i < steps; ++i) expected += std::string("\r") + "-\\|/"[i % 64 / 16] + "\r";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(r[0].bye, PECP_OK);
    EXPECT_EQ(r[1].acknowledged, r[0].acknowledged + 1) << "the test packets and the unconnect";
    EXPECT_EQ(r[1].out.str(), "Transfer rate testing (see transmitter)...\nUnconnected from peer...\n");
}

// Every test packet refused: nine send_acked calls fail with XFER_E_NOACK
// after nine NAKs each, and the run is abandoned. A slow clock, so that the
// 81 refusals fit in the 17 ticks whatever the load.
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
        auto r = pcs::run<Report>(pcs::cable_name(std::to_string(state)), {tester(kClock, state), refusing});
        std::string expected = kClear;
        for (int i = 0; i < 9; ++i) expected += "\r-\r";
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
