// One packet across the link: the request / ready / done handshake on the
// crossed control lines around the FIFO transfer of the header and payload.
// Every failure goes through pecp_abort, so both ends are listening again
// after every call.
#include <cstring>

#include "pecp/packet.h"
#include "platform/platform.h"

namespace {

// Up to PKT_WAIT_TICKS for the peer's lines to show a state (one seen on the
// deadline tick is still too late).
bool wait_peer(bool (*peer_state)()) {
    return poll_until(peer_state, tick_deadline(plat_ticks(), PKT_WAIT_TICKS));
}

int fail(int result) {
    pecp_abort();
    return result;
}

// The end of an exchange: the peer is back to listening (000). A peer that
// has an answer or a packet of its own raises its request (001) straight
// after; that too shows it has left the receiving state, and a poll that
// falls between the two states would otherwise miss the end.
bool peer_ended() { return pecp_peer_done() || pecp_peer_requests(); }

// Up to PKT_WAIT_TICKS for a peer still in its sending state to leave it.
// (Not poll_until: no final look at the clock, since the request goes up
// next whether the peer left in time or not.)
void wait_peer_left_sending() {
    if (!pkt_peer_may_be_sending) return;
    pkt_peer_may_be_sending = false;
    const plat_ticks_t deadline = tick_deadline(plat_ticks(), PKT_WAIT_TICKS);
    while (pecp_peer_sending() && !tick_reached(plat_ticks(), deadline)) {
    }
}

}  // namespace

bool pkt_peer_may_be_sending = false;

int pkt_send(pkt_header* hdr, const std::uint8_t* data, std::int32_t len) {
    std::uint8_t wire[PKT_HEADER_SIZE];
    int r = pkt_seal(hdr, data, len, wire);
    if (r != PECP_OK) return r;  // nothing announceable; no line touched
    const std::int32_t payload = hdr->units * hdr->unit_size;

    wait_peer_left_sending();
    pecp_request();
    if (!wait_peer(pecp_peer_ready)) return fail(PECP_E_NOACK);
    pecp_start_send();
    r = pecp_write(wire, PKT_HEADER_SIZE);
    if (r != PECP_OK) return fail(r);
    if (payload > 0) {
        r = pecp_write(data, payload);
        if (r != PECP_OK) return fail(r);
    }
    // The FIFO has drained: the peer has every byte and ends the exchange by
    // going back to listening, whether or not it liked the packet.
    if (!wait_peer(peer_ended)) return fail(PECP_E_NOEND);
    pecp_listen();
    return PECP_OK;
}

int pkt_recv(pkt_header* hdr, std::uint8_t* data, std::int32_t capacity, std::int32_t* len_out) {
    if (!wait_peer(pecp_peer_requests)) return fail(PECP_E_NOREQ);
    pkt_peer_may_be_sending = true;
    pecp_start_receive();
    std::uint8_t wire[PKT_HEADER_SIZE];
    int r = pecp_read(wire, PKT_HEADER_SIZE);
    if (r != PECP_OK) return fail(r);

    // A byte or two may have been clocked in ahead of the header (line noise
    // while the sender's chip entered ECP mode). Drop up to PKT_RESYNC_MAX of
    // them. Each byte that takes a dropped one's place is awaited like every
    // other byte of the header: on a paced cable it may still be on the
    // wire, and an empty FIFO read gives back its last byte again.
    for (int shifts = 0; wire[0] != PKT_MAGIC; ++shifts) {
        if (shifts == PKT_RESYNC_MAX) return fail(PECP_E_HEADER);
        std::memmove(wire, wire + 1, PKT_HEADER_SIZE - 1);
        r = pecp_read_tail(wire + PKT_HEADER_SIZE - 1, 1);
        if (r != PECP_OK) return fail(r);
    }

    pkt_decode(hdr, wire);
    if (pkt_checksum(hdr) != hdr->checksum) return fail(PECP_E_HEADER);
    const std::int32_t n = hdr->units * hdr->unit_size;
    *len_out = n;
    // A header can announce more than the caller's buffer holds (a damaged
    // header that passed the 8-bit checksum, or a peer with other ideas):
    // take nothing rather than write past the buffer.
    if (n > capacity) return fail(PECP_E_HEADER);
    if (n > 0) {
        r = pecp_read(data, n);
        if (r != PECP_OK) return fail(r);
        if (crc32_block(data, n) != hdr->crc) return fail(PECP_E_CRC);
    }
    pecp_listen();
    return PECP_OK;
}
