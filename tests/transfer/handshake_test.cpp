// The end of each exchange when the answer follows at once. A receiver goes
// back to listening (000) and at once raises the request of its answer
// (001); a sender that polls slowly can miss the 000 between the two. Our
// side takes the request as the end as well, and after a receive raises its
// own request only once the peer has left its sending state, so that a peer
// which waits for 000 alone still sees it. Catches either half missing: a
// clean cable then shows retransmissions (a missed end runs out the wait
// and the packet goes again). One side polls as slowly as an ISA bus, the
// other twenty times as fast.
#include <gtest/gtest.h>

#include <string>

#include "tests/pecp/forked_pcs.h"
#include "tests/transfer/peer.h"
#include "transfer/transfer.h"

namespace {

constexpr int kPackets = 300;
constexpr std::int32_t kPayload = 64;
// The usual clock: nothing runs out on a clean cable, and a stall must not
// pass for a missed end. An access of the fast side costs something too: a
// free one would let its polling run for ever at one instant.
constexpr const char* kIsaBus = "io_ns=1000";
constexpr const char* kFastBus = "io_ns=50";

// ---- a peer that does the handshake to the letter and nothing more

bool literal_wait(bool (*peer_state)()) {
    const plat_ticks_t deadline = tick_deadline(plat_ticks(), PKT_WAIT_TICKS);
    for (;;) {
        if (peer_state()) break;
        if (tick_reached(plat_ticks(), deadline)) break;
    }
    return !tick_reached(plat_ticks(), deadline);
}

int literal_fail(int result) {
    pecp_abort();
    return result;
}

// Request, ready, the bytes, then the done state 000 and nothing else.
int literal_send(pkt_header* hdr, const std::uint8_t* data, std::int32_t len) {
    std::uint8_t wire[PKT_HEADER_SIZE];
    if (pkt_seal(hdr, data, len, wire) != PECP_OK) return PECP_E_HEADER;
    pecp_request();
    if (!literal_wait(pecp_peer_ready)) return literal_fail(PECP_E_NOACK);
    pecp_start_send();
    if (pecp_write(wire, PKT_HEADER_SIZE) != PECP_OK) return literal_fail(PECP_E_TIMEOUT);
    const std::int32_t payload = hdr->units * hdr->unit_size;
    if (payload > 0 && pecp_write(data, payload) != PECP_OK) return literal_fail(PECP_E_TIMEOUT);
    if (!literal_wait(pecp_peer_done)) return literal_fail(PECP_E_NOEND);
    pecp_listen();
    return PECP_OK;
}

// Request seen, ready, the bytes, back to listening; whatever follows is
// the caller's, at once.
int literal_recv(pkt_header* hdr, std::uint8_t* data, std::int32_t* len) {
    if (!literal_wait(pecp_peer_requests)) return literal_fail(PECP_E_NOREQ);
    pecp_start_receive();
    std::uint8_t wire[PKT_HEADER_SIZE];
    if (pecp_read(wire, PKT_HEADER_SIZE) != PECP_OK) return literal_fail(PECP_E_TIMEOUT);
    pkt_decode(hdr, wire);
    if (hdr->magic != PKT_MAGIC || pkt_checksum(hdr) != hdr->checksum) return literal_fail(PECP_E_HEADER);
    *len = hdr->units * hdr->unit_size;
    if (*len > XFER_AREA_SIZE) return literal_fail(PECP_E_HEADER);
    if (*len > 0 && pecp_read(data, *len) != PECP_OK) return literal_fail(PECP_E_TIMEOUT);
    if (*len > 0 && crc32_block(data, *len) != hdr->crc) return literal_fail(PECP_E_CRC);
    pecp_listen();
    return PECP_OK;
}

struct Report {
    std::int64_t packets;  // acknowledged (sender) or delivered (receiver)
    std::int64_t fails;    // retransmissions, failed sends and receives, missed answers
};

std::uint8_t g_area[XFER_AREA_SIZE];

void our_sender(Report& r) {
    static std::uint8_t block[kPayload];
    for (int i = 0; i < kPackets; ++i) {
        block[0] = static_cast<std::uint8_t>(i);
        pkt_header h;
        pkt_init(&h, PKT_FILE_DATA);
        if (send_acked(&h, block, kPayload) != PECP_OK) break;
    }
    r = {TX_total_blocks, TX_total_fails};
}

void our_receiver(Report& r) {
    for (int i = 0; i < kPackets; ++i) {
        pkt_header h;
        std::int32_t len = 0;
        if (peer::recv_when_asked(&h, g_area, &len) != PECP_OK) break;
    }
    r = {RX_total_blocks, RX_total_fails};
}

// Takes each packet and answers it at once.
void literal_receiver(Report& r) {
    for (int i = 0; i < kPackets;) {
        pkt_header h;
        std::int32_t len = 0;
        if (!pcs::poll_for(pecp_peer_requests, 10)) break;
        if (literal_recv(&h, g_area, &len) != PECP_OK) {
            ++r.fails;
            continue;
        }
        pkt_header ack;
        pkt_init(&ack, PKT_ACK);
        ack.arg = peer::low_byte(h.serial);
        if (literal_send(&ack, nullptr, 0) != PECP_OK) ++r.fails;
        ++i;
        ++r.packets;
    }
}

// Sends each packet, takes the answer and sends the next at once.
void literal_sender(Report& r) {
    static std::uint8_t block[kPayload];
    for (int i = 0; i < kPackets; ++i) {
        pkt_header h;
        pkt_init(&h, PKT_FILE_DATA);
        block[0] = static_cast<std::uint8_t>(i);
        bool acknowledged = false;
        for (int attempt = 0; attempt <= XFER_MAX_RETRIES && !acknowledged; ++attempt) {
            pkt_header reply;
            std::int32_t len = 0;
            acknowledged = literal_send(&h, block, kPayload) == PECP_OK && pcs::poll_for(pecp_peer_requests, 1) &&
                           literal_recv(&reply, g_area, &len) == PECP_OK && reply.command == PKT_ACK &&
                           reply.arg == peer::low_byte(h.serial);
            if (!acknowledged) ++r.fails;
        }
        if (!acknowledged) break;
        ++r.packets;
    }
}

TEST(Handshake, NoRetransmissionWhenTheAnswerFollowsAtOnce) {
    struct Case {
        const char* what;
        void (*sender)(Report&);
        void (*receiver)(Report&);
        bool slow_sender;  // else the receiver polls at bus speed
    };
    const Case cases[] = {
        {"ours to ours, slow sender", our_sender, our_receiver, true},
        {"ours to ours, slow receiver", our_sender, our_receiver, false},
        {"ours to a literal peer, slow sender", our_sender, literal_receiver, true},
        {"ours to a literal peer, slow peer", our_sender, literal_receiver, false},
        {"a literal peer to ours, slow peer", literal_sender, our_receiver, true},
        {"a literal peer to ours, slow receiver", literal_sender, our_receiver, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto side = [](void (*run)(Report&)) {
            return [run](Report& r) {
                pcs::bring_up();
                pcs::sync_point();
                run(r);
            };
        };
        pcs::Pc<Report> sender{c.slow_sender ? kIsaBus : kFastBus, side(c.sender)};
        pcs::Pc<Report> receiver{c.slow_sender ? kFastBus : kIsaBus, side(c.receiver)};
        auto r = pcs::run<Report>(pcs::cable_name(std::to_string(row++)), {sender, receiver}, pcs::Clock::world);
        EXPECT_EQ(r[0].packets, kPackets);
        EXPECT_EQ(r[1].packets, kPackets);
        EXPECT_EQ(r[0].fails, 0) << "retransmissions on a clean cable";
        EXPECT_EQ(r[1].fails, 0);
    }
}

}  // namespace
