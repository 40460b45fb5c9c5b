// Scripted peers: see peer.h.
#include "tests/transfer/peer.h"

#include "tests/pecp/forked_pcs.h"
#include "tests/transfer/capture.h"

namespace peer {

int take(pkt_header* hdr, std::uint8_t* area, std::int32_t* len, double seconds, plat_ticks_t* seen_at) {
    if (!pcs::poll_for(pecp_peer_requests, seconds)) return PECP_E_NOREQ;
    // Read before pkt_recv runs, so the tick marks the request and not the end of the transfer.
    if (seen_at != nullptr) *seen_at = plat_ticks();
    return pkt_recv(hdr, area, XFER_AREA_SIZE, len);
}

int answer(std::uint8_t command, std::uint8_t arg) {
    pkt_header reply;
    pkt_init(&reply, command);
    reply.arg = arg;
    return pkt_send(&reply, nullptr, 0);
}

int recv_when_asked(pkt_header* hdr, std::uint8_t* area, std::int32_t* len, orphan_blocks orphans, double seconds) {
    if (!pcs::poll_for(pecp_peer_requests, seconds)) return XFER_E_RECV;
    return recv_acked(hdr, area, len, orphans);
}

std::string serve_until_bye() {
    // link_state is tested first, so once a served packet has ended the link the loop stops
    // without another 20-second wait; each packet served starts that wait afresh.
    return capture::stdout_of([] {
        while (link_state != STATE_NO_PEER && pcs::poll_for(pecp_peer_requests, 20)) serve_incoming();
    });
}

pkt_header exchange(pkt_header* hdr, const std::uint8_t* payload, std::int32_t len) {
    pkt_header reply{};
    reply.command = 0xFF;
    static std::uint8_t area[XFER_AREA_SIZE];
    std::int32_t reply_len = 0;
    // A failed send skips the wait for an answer. The command is set again because a take that
    // fails after the request may already have written into reply.
    if (pkt_send(hdr, payload, len) != PECP_OK || take(&reply, area, &reply_len, 5) != PECP_OK) reply.command = 0xFF;
    return reply;
}

}  // namespace peer
