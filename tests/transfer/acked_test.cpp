// The acknowledged exchange against scripted peers on simulated PCs.
// Catches a sender that takes a NAK, an acknowledgement of another packet
// or a late one as its own (or a late one as a miss), that forgets the
// wrap of the serial's low byte, that counts its failures of one kind with
// the other's limit, that grows its window on a NAK or waits before
// resending, that changes the serial on a retransmission; a receiver that
// delivers a repeated packet twice, counts payload bytes before rounding,
// gives up too soon or too late, or refuses (or accepts) the wrong orphan
// blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/pecp/forked_pcs.h"
#include "tests/transfer/peer.h"
#include "transfer/transfer.h"

namespace {

// The usual clock (a 5-tick handshake wait is 0.27 s, a FIFO wait 0.16 s),
// as on a real PC; in the world, nine growing windows take ten seconds of
// virtual time and next to none of the wall.
constexpr const char* kClock = "";

struct Counters {
    std::int64_t tx_blocks, tx_fails, tx_bytes, rx_blocks, rx_fails, rx_bytes;
};
Counters counters() {
    return {TX_total_blocks, TX_total_fails, TX_total_bytes, RX_total_blocks, RX_total_fails, RX_total_bytes};
}

// One answer of the scripted peer: a command (0: none) and the answer
// number, relative to the low byte of the serial it answers.
struct Answer {
    std::uint8_t command;
    int offset;
};
constexpr Answer kAck{PKT_ACK, 0};
constexpr Answer kNak{PKT_NAK, 0};
constexpr Answer kSilence{0, 0};
constexpr Answer kLateAck{PKT_ACK, -1};
constexpr Answer kAckOfNext{PKT_ACK, +1};
constexpr Answer kWrongCommand{PKT_HELLO, 0};

constexpr int kMaxTransmissions = 16;

// What each machine reports: the sender its result and counters, the
// scripted peer what it took.
struct Report {
    int result;
    std::uint32_t serial;
    Counters after;
    int transmissions;  // packets taken
    int unexpected;     // packets taken that were not the same packet again
    int answers_failed;
    plat_ticks_t seen_at[kMaxTransmissions];  // when each request showed
    plat_ticks_t done_at[kMaxTransmissions];  // when the answers to it were out
};
using M = pcs::Pc<Report>;

// The peer takes one transmission per row of `script`, answers it with the
// row's answers, then stays listening without taking anything more.
M scripted_peer(const std::vector<std::vector<Answer>>& script, const char* clock) {
    return {clock, [script](Report& r) {
                pcs::bring_up();
                pcs::sync_point();
                static std::uint8_t area[XFER_AREA_SIZE];
                pkt_header first{};
                for (const std::vector<Answer>& answers : script) {
                    pkt_header h;
                    std::int32_t len = 0;
                    const int t = r.transmissions;
                    if (peer::take(&h, area, &len, 20, &r.seen_at[t]) != PECP_OK) break;
                    if (t == 0) first = h;
                    if (h.serial != first.serial || h.crc != first.crc || h.units != first.units) ++r.unexpected;
                    ++r.transmissions;
                    for (const Answer& a : answers)
                        if (a.command != 0 &&
                            peer::answer(a.command, static_cast<std::uint8_t>(h.serial + a.offset)) != PECP_OK)
                            ++r.answers_failed;
                    r.done_at[t] = plat_ticks();
                }
                pcs::sync_point();  // until the sender is done
            }};
}

// send_acked of one 100-byte data packet whose serial follows `serial_before`.
M sender_of_one(std::uint32_t serial_before, const char* clock) {
    return {clock, [serial_before](Report& r) {
                pcs::bring_up();
                pkt_serial = serial_before;
                pcs::sync_point();
                std::uint8_t payload[112] = {};
                for (int i = 0; i < 100; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
                pkt_header h;
                pkt_init(&h, PKT_FILE_DATA);
                h.arg = 3;
                r.serial = h.serial;
                r.result = send_acked(&h, payload, 100);
                r.after = counters();
            }};
}

std::vector<std::vector<Answer>> times(int n, Answer a) { return std::vector<std::vector<Answer>>(n, {a}); }

// One row a case, so that the slow ones (nine growing windows, nine
// handshake time-outs) run beside the others.
struct AnswerCase {
    const char* name;
    std::uint32_t serial_before;  // the packet's serial is one more
    std::vector<std::vector<Answer>> script;
    int result;
    std::int64_t fails;
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class SendAcked : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SendAcked, AnswersAndFailures) {
    const AnswerCase& c = GetParam();
    auto r =
        pcs::run<Report>(pcs::cable_name(), {sender_of_one(c.serial_before, kClock), scripted_peer(c.script, kClock)},
                         pcs::Clock::world);
    const bool ok = c.result == PECP_OK;
    EXPECT_EQ(r[0].result, c.result);
    EXPECT_EQ(r[0].after.tx_fails, c.fails);
    EXPECT_EQ(r[0].after.tx_blocks, ok ? 1 : 0);
    EXPECT_EQ(r[0].after.tx_bytes, ok ? 100 : 0) << "the payload before rounding";
    EXPECT_EQ(r[1].transmissions, static_cast<int>(c.script.size()));
    EXPECT_EQ(r[1].unexpected, 0) << "every retransmission is the same packet";
    EXPECT_EQ(r[1].answers_failed, 0);
    if (c.serial_before == 255) {
        EXPECT_EQ(r[0].serial & 0xFF, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SendAcked,
    ::testing::Values(AnswerCase{"AcknowledgedAtOnce", 0, {{kAck}}, PECP_OK, 0},
                      AnswerCase{"NakThenAcknowledged", 0, {{kNak}, {kAck}}, PECP_OK, 1},
                      AnswerCase{"SilenceThenAcknowledged", 0, {{kSilence}, {kAck}}, PECP_OK, 1},
                      AnswerCase{"LateAckSkippedThenItsOwn", 0x1233, {{kLateAck, kAck}}, PECP_OK, 0},
                      AnswerCase{"LateAck255AtLowByte0IsAMiss", 255, {{kLateAck}, {kAck}}, PECP_OK, 1},
                      AnswerCase{"AckAboveTheExpectedNumberIsAMiss", 0x40, {{kAckOfNext}, {kAck}}, PECP_OK, 1},
                      AnswerCase{"AnswerThatIsNoAckIsAMiss", 0, {{kWrongCommand}, {kAck}}, PECP_OK, 1},
                      AnswerCase{"NineNaks", 0, times(9, kNak), XFER_E_NOACK, 8},
                      AnswerCase{"TakenEveryTimeNeverAnswered", 0, times(9, kSilence), XFER_E_NOACK, 8},
                      AnswerCase{"ListeningNeverTaking", 0, {}, XFER_E_SEND, 9},
                      AnswerCase{"NakThenNineFailedTransmissions", 0, {{kNak}}, XFER_E_SEND, 10}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// After a NAK the packet goes again at once and the next silence is waited
// for with the first window (4 ticks); after a silence the window has grown
// (8 ticks). On the virtual clock the ticks between are exact: the peer
// sees each request within the tick its answers went out in, and the
// window runs out on a tick boundary.
TEST(SendAckedWindow, NakResendsAtOnceWithTheWindowUnchanged) {
    auto r = pcs::run<Report>(pcs::cable_name(), {sender_of_one(0, kClock),
                                                  scripted_peer({{kNak}, {kSilence}, {kSilence}, {kAck}}, kClock)},
                              pcs::Clock::world);
    EXPECT_EQ(r[0].result, PECP_OK);
    EXPECT_EQ(r[0].after.tx_fails, 3);
    ASSERT_EQ(r[1].transmissions, 4);
    const std::uint32_t after_nak = tick_elapsed(r[1].seen_at[1], r[1].done_at[0]);
    const std::uint32_t first_silence = tick_elapsed(r[1].seen_at[2], r[1].done_at[1]);
    const std::uint32_t second_silence = tick_elapsed(r[1].seen_at[3], r[1].done_at[2]);
    EXPECT_LE(after_nak, 1u) << "resent at once";
    EXPECT_GE(first_silence, 3u);
    EXPECT_LE(first_silence, 6u) << "the NAK did not grow the window";
    EXPECT_GE(second_silence, 7u) << "the silence did";
    if (!pcs::world_stalls()) {
        EXPECT_EQ(after_nak, 0u);
        EXPECT_EQ(first_silence, 4u) << "the first window";
        EXPECT_EQ(second_silence, 8u) << "the window doubled";
    }
}

// Both sides real: a header-only hello and a 100-byte block, counted on
// each side; the receiver counts whole 16-byte units (112).
TEST(AckedExchange, CountersOfHeaderOnlyAndPayloadPackets) {
    struct Both {
        int results[2];
        Counters after_hello, after_block;
        std::int32_t lens[2];
        std::uint32_t serials[2];
        std::uint32_t last_rx_serial;
        bool payload_intact;
    };
    pcs::Pc<Both> sender{kClock, [](Both& r) {
                             pcs::bring_up();
                             pcs::sync_point();
                             pkt_header h;
                             pkt_init_hello(&h);
                             r.serials[0] = h.serial;
                             r.results[0] = send_acked(&h, nullptr, 0);
                             r.after_hello = counters();
                             std::uint8_t block[112] = {};
                             for (int i = 0; i < 100; ++i) block[i] = static_cast<std::uint8_t>(i + 1);
                             pkt_init(&h, PKT_FILE_DATA);
                             r.serials[1] = h.serial;
                             r.results[1] = send_acked(&h, block, 100);
                             r.after_block = counters();
                         }};
    pcs::Pc<Both> receiver{kClock, [](Both& r) {
                               pcs::bring_up();
                               pcs::sync_point();
                               static std::uint8_t area[XFER_AREA_SIZE];
                               pkt_header h;
                               r.results[0] = peer::recv_when_asked(&h, area, &r.lens[0]);
                               r.serials[0] = h.serial;
                               r.after_hello = counters();
                               r.results[1] = peer::recv_when_asked(&h, area, &r.lens[1]);
                               r.serials[1] = h.serial;
                               r.after_block = counters();
                               r.last_rx_serial = last_rx_serial;
                               r.payload_intact = true;
                               for (int i = 0; i < 112; ++i)
                                   if (area[i] != (i < 100 ? i + 1 : 0)) r.payload_intact = false;
                           }};
    auto r = pcs::run<Both>(pcs::cable_name(), {sender, receiver}, pcs::Clock::world);
    for (const Both& side : r) {
        EXPECT_EQ(side.results[0], PECP_OK);
        EXPECT_EQ(side.results[1], PECP_OK);
    }
    const Counters tx_hello{1, 0, 0, 0, 0, 0}, tx_block{2, 0, 100, 0, 0, 0};
    const Counters rx_hello{0, 0, 0, 1, 0, 0}, rx_block{0, 0, 0, 2, 0, 112};
    auto same = [](const Counters& a, const Counters& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    EXPECT_TRUE(same(r[0].after_hello, tx_hello));
    EXPECT_TRUE(same(r[0].after_block, tx_block)) << r[0].after_block.tx_bytes;
    EXPECT_TRUE(same(r[1].after_hello, rx_hello));
    EXPECT_TRUE(same(r[1].after_block, rx_block)) << r[1].after_block.rx_bytes;
    EXPECT_EQ(r[1].lens[0], 0);
    EXPECT_EQ(r[1].lens[1], 112);
    EXPECT_EQ(r[1].serials[0], r[0].serials[0]);
    EXPECT_EQ(r[1].serials[1], r[0].serials[1]);
    EXPECT_EQ(r[1].last_rx_serial, r[0].serials[1]);
    EXPECT_TRUE(r[1].payload_intact);
}

// The receiving side against a scripted sender: what it delivers, what it
// answers, and what it counts.
struct Rx {
    int results[3];
    std::uint32_t delivered[3];
    std::uint8_t commands[3];
    std::uint32_t elapsed_ticks;
    Counters after;
    // the scripted sender
    pkt_header answers[4];
    std::uint32_t serials[4];
    int sends[4];
};

// A packet sent twice under one serial (its acknowledgement lost) is
// answered both times and delivered once; the next packet is delivered.
TEST(RecvAcked, RepeatAnsweredAgainNotDelivered) {
    pcs::Pc<Rx> sender{kClock, [](Rx& r) {
                           pcs::bring_up();
                           pcs::sync_point();
                           std::uint8_t block[16] = {1, 2, 3};
                           pkt_header h;
                           pkt_init(&h, PKT_FILE_DATA);
                           r.serials[0] = h.serial;
                           r.sends[0] = send_acked(&h, block, 16);
                           r.sends[1] = send_acked(&h, block, 16);  // the same packet again
                           pkt_init(&h, PKT_FILE_DATA);
                           r.serials[1] = h.serial;
                           r.sends[2] = send_acked(&h, block, 16);
                       }};
    pcs::Pc<Rx> receiver{kClock, [](Rx& r) {
                             pcs::bring_up();
                             pcs::sync_point();
                             static std::uint8_t area[XFER_AREA_SIZE];
                             for (int i = 0; i < 2; ++i) {
                                 pkt_header h;
                                 std::int32_t len = 0;
                                 r.results[i] = peer::recv_when_asked(&h, area, &len);
                                 r.delivered[i] = h.serial;
                             }
                             r.after = counters();
                         }};
    auto r = pcs::run<Rx>(pcs::cable_name(), {sender, receiver}, pcs::Clock::world);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r[0].sends[i], PECP_OK) << "send " << i << ": every one answered";
    EXPECT_EQ(r[1].results[0], PECP_OK);
    EXPECT_EQ(r[1].results[1], PECP_OK);
    EXPECT_EQ(r[1].delivered[0], r[0].serials[0]);
    EXPECT_EQ(r[1].delivered[1], r[0].serials[1]) << "the repeat was not delivered";
    EXPECT_EQ(r[1].after.rx_blocks, 2);
    EXPECT_EQ(r[1].after.rx_bytes, 32);
    EXPECT_EQ(r[1].after.rx_fails, 0);
}

// No request at all: nine windows of 4, 8, ... 36 ticks, each ending one
// tick after its deadline (189 ticks), every one counted.
TEST(RecvAcked, NoRequestGivesUpAfterNineWindows) {
    pcs::Pc<Rx> silent{kClock, [](Rx&) {
                           pcs::bring_up();
                           pcs::sync_point();
                           pcs::sync_point();
                       }};
    pcs::Pc<Rx> receiver{kClock, [](Rx& r) {
                             pcs::bring_up();
                             pcs::sync_point();
                             static std::uint8_t area[XFER_AREA_SIZE];
                             pkt_header h{};
                             std::int32_t len = 0;
                             const plat_ticks_t t0 = plat_ticks();
                             r.results[0] = recv_acked(&h, area, &len);
                             r.elapsed_ticks = tick_elapsed(plat_ticks(), t0);
                             r.after = counters();
                             pcs::sync_point();
                         }};
    auto r = pcs::run<Rx>(pcs::cable_name(), {silent, receiver}, pcs::Clock::world);
    EXPECT_EQ(r[1].results[0], XFER_E_RECV);
    EXPECT_EQ(r[1].after.rx_fails, 9);
    EXPECT_EQ(r[1].after.rx_blocks, 0);
    EXPECT_GE(r[1].elapsed_ticks, 189u);
    EXPECT_LE(r[1].elapsed_ticks, 189u + 60u) << "windows that grow by more than 4 ticks";
}

// While no file is being received: a new data block is refused with a NAK
// and not delivered; a repeat of the block delivered last is still
// acknowledged; other packets are delivered as usual.
TEST(RecvAcked, OrphanBlocksRefused) {
    pcs::Pc<Rx> sender{kClock, [](Rx& r) {
                           pcs::bring_up();
                           pcs::sync_point();
                           std::uint8_t block[16] = {9};
                           pkt_header delivered, orphan, hello;
                           pkt_init(&delivered, PKT_FILE_DATA);
                           r.serials[0] = delivered.serial;
                           r.sends[0] = send_acked(&delivered, block, 16);
                           pcs::sync_point();  // the receiver now refuses orphans
                           r.answers[0] = peer::exchange(&delivered, block, 16);
                           pkt_init(&orphan, PKT_FILE_DATA);
                           r.serials[1] = orphan.serial;
                           r.answers[1] = peer::exchange(&orphan, block, 16);
                           pkt_init_hello(&hello);
                           r.serials[2] = hello.serial;
                           r.sends[1] = send_acked(&hello, nullptr, 0);
                       }};
    pcs::Pc<Rx> receiver{kClock, [](Rx& r) {
                             pcs::bring_up();
                             pcs::sync_point();
                             static std::uint8_t area[XFER_AREA_SIZE];
                             pkt_header h;
                             std::int32_t len = 0;
                             r.results[0] = peer::recv_when_asked(&h, area, &len);
                             r.delivered[0] = h.serial;
                             pcs::sync_point();
                             r.results[1] = peer::recv_when_asked(&h, area, &len, orphan_blocks::refuse);
                             r.delivered[1] = h.serial;
                             r.commands[1] = h.command;
                             r.after = counters();
                         }};
    auto r = pcs::run<Rx>(pcs::cable_name(), {sender, receiver}, pcs::Clock::world);
    EXPECT_EQ(r[0].sends[0], PECP_OK);
    EXPECT_EQ(r[1].delivered[0], r[0].serials[0]);
    EXPECT_EQ(r[0].answers[0].command, PKT_ACK) << "the repeat of the block delivered last";
    EXPECT_EQ(r[0].answers[0].arg, peer::low_byte(r[0].serials[0]));
    EXPECT_EQ(r[0].answers[1].command, PKT_NAK) << "a new block outside a file";
    EXPECT_EQ(r[0].answers[1].arg, peer::low_byte(r[0].serials[1]));
    EXPECT_EQ(r[0].sends[1], PECP_OK);
    EXPECT_EQ(r[1].results[1], PECP_OK);
    EXPECT_EQ(r[1].delivered[1], r[0].serials[2]) << "the hello, not the refused block";
    EXPECT_EQ(r[1].commands[1], PKT_HELLO);
    EXPECT_EQ(r[1].after.rx_blocks, 2);
    EXPECT_EQ(r[1].after.rx_fails, 1) << "the refusal counts as a failed receive";
}

}  // namespace
