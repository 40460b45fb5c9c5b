// The acknowledged exchange: every packet of the conversation is answered by
// a header-only PKT_ACK or PKT_NAK naming the low byte of its serial. The
// sender retransmits after silence or rejection, waiting longer each time
// the peer stays silent; the receiver answers a retransmission of the packet
// it delivered last again, but does not deliver it twice.
#include "platform/platform.h"
#include "transfer/extension.h"
#include "transfer/transfer.h"

namespace {

std::uint8_t low_byte(std::uint32_t serial) { return static_cast<std::uint8_t>(serial & 0xFF); }

// Polls for the peer's request until `deadline` is reached; true when the
// request shows at the end, however late.
bool request_before(plat_ticks_t deadline) {
    (void)poll_until(pecp_peer_requests, deadline);
    return pecp_peer_requests();
}

// The extension word of the last acknowledgement of a delivered packet, so
// that a repeat of that packet gets the same answer again.
std::uint16_t g_last_answer_word = 0;

// A header-only answer naming `serial`, with `word` in its reserved field
// (0 but for an answer to one of our own extensions); whether it arrives is
// the peer's concern (it retransmits when it hears nothing).
void answer(std::uint8_t command, std::uint32_t serial, std::uint16_t word = 0) {
    pkt_header reply;
    pkt_init(&reply, command);
    reply.arg = low_byte(serial);
    reply.reserved = word;
    (void)pkt_send(&reply, nullptr, 0);
}

// What an acknowledgement answered at once says beyond the original
// conversation: to a hello that offers extensions, those this side speaks
// too. Every other packet, and a hello without an offer, gets 0.
std::uint16_t word_for(const pkt_header& hdr) { return hdr.command == PKT_HELLO ? ext_answer_to(hdr.reserved) : 0; }

// A new packet taken in: counted, and the one whose repeats are answered
// again but not delivered.
void count_delivered(const pkt_header& hdr, std::int32_t len) {
    ++RX_total_blocks;
    RX_total_bytes += len;
    last_rx_serial = hdr.serial;
}

}  // namespace

int send_acked(pkt_header* hdr, const std::uint8_t* payload, std::int32_t len, std::uint16_t* answer_word) {
    const std::uint8_t expected = low_byte(hdr->serial);
    int send_failures = 0;
    int misses = 0;
    std::uint32_t window = XFER_WAIT_TICKS;
    pkt_header reply;
    std::uint8_t reply_area[XFER_AREA_SIZE];

    for (;;) {
        if (pkt_send(hdr, payload, len) != PECP_OK) {
            ++TX_total_fails;
            if (++send_failures > XFER_MAX_RETRIES) return XFER_E_SEND;
            continue;
        }
        // Wait for the answer; a late acknowledgement of an earlier packet is
        // skipped and the wait starts again with the same window.
        bool missed = true;
        for (;;) {
            if (!request_before(tick_deadline(plat_ticks(), window))) {
                window += XFER_WAIT_TICKS;
                break;
            }
            std::int32_t reply_len = 0;
            if (pkt_recv(&reply, reply_area, XFER_AREA_SIZE, &reply_len) != PECP_OK) break;
            if (reply.command != PKT_ACK) break;
            if (reply.arg == expected) {
                missed = false;
                if (answer_word != nullptr) *answer_word = reply.reserved;
                break;
            }
            if (reply.arg > expected) break;
        }
        if (!missed) {
            ++TX_total_blocks;
            TX_total_bytes += len;
            return PECP_OK;
        }
        if (++misses > XFER_MAX_RETRIES) return XFER_E_NOACK;
        ++TX_total_fails;
    }
}

int recv_acked(pkt_header* hdr, std::uint8_t* payload, std::int32_t* len, orphan_blocks orphans, answering how) {
    int misses = 0;
    std::uint32_t window = XFER_WAIT_TICKS;
    plat_ticks_t deadline = tick_deadline(plat_ticks(), window);

    for (;;) {
        if (!pecp_peer_requests()) {
            if (tick_passed(plat_ticks(), deadline)) {
                window += XFER_WAIT_TICKS;
                ++RX_total_fails;
                deadline = tick_deadline(plat_ticks(), window);
                if (++misses > XFER_MAX_RETRIES) return XFER_E_RECV;
            }
            continue;
        }

        bool good = pkt_recv(hdr, payload, XFER_AREA_SIZE, len) == PECP_OK;
        // Only a packet that arrived whole is known to be a retransmission.
        // A failed receive is a miss even when the header still names the
        // packet delivered last: a peer that died with its request raised
        // would otherwise be answered for ever.
        const bool repeat = good && hdr->serial == last_rx_serial;
        // A block for a file this side is not receiving: refused, so that its
        // sender does not report a file that was never kept. The last block
        // delivered, whose acknowledgement was lost, is still acknowledged.
        if (good && !repeat && orphans == orphan_blocks::refuse &&
            (hdr->command == PKT_FILE_DATA || hdr->command == PKT_X_ZDATA))
            good = false;
        if (!good) {
            ++misses;
            ++RX_total_fails;
        }
        const bool hold = how == answering::held || (how == answering::held_extensions && ext_held(*hdr));
        if (good && !repeat && hold) return PECP_OK;
        if (good && !repeat) g_last_answer_word = word_for(*hdr);
        answer(good ? PKT_ACK : PKT_NAK, hdr->serial, good ? g_last_answer_word : 0);

        if (repeat) {
            misses = 0;
        } else if (misses > XFER_MAX_RETRIES) {
            return XFER_E_RECV;
        } else if (good) {
            count_delivered(*hdr, *len);
            return PECP_OK;
        }
        deadline = tick_deadline(plat_ticks(), window);
    }
}

void answer_held(const pkt_header& hdr, std::int32_t len, bool kept, std::uint16_t word) {
    if (kept) g_last_answer_word = word;
    answer(kept ? PKT_ACK : PKT_NAK, hdr.serial, kept ? word : 0);
    if (!kept) {
        ++RX_total_fails;
        return;
    }
    count_delivered(hdr, len);
}
