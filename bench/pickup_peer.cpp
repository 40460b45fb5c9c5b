// The peer of a waiting QRVL, for the pickup benchmark: plugs into the cable
// of PECP_SIM, says "ready", then for each line on standard input raises its
// request, times how long the waiting program takes to answer it (its lines
// show ready to receive), and completes the exchange as a hail: the packet
// sent, the program's acknowledgement taken. Prints "pickup_ns N" per
// exchange, or "failed" when the program did not answer or acknowledge.
#include <cstdio>

#include "common/monotonic.h"
#include "pecp/packet.h"
#include "pecp/pecp.h"
#include "platform/platform.h"

int main() {
    plat_start();
    if (pecp_probe() != 0) plat_exit(1);
    pecp_idle();
    plat_puts("ready");
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const long long raised = monotonic_ns();
        pecp_request();
        long long answered = 0;
        while (!pecp_peer_ready())
            if (monotonic_ns() - raised > 5'000'000'000LL) break;
        if (pecp_peer_ready()) answered = monotonic_ns();
        // The request is up and answered: the same hail pkt_send makes.
        pkt_header hello;
        pkt_init_hello(&hello);
        pkt_header reply;
        std::uint8_t area[PKT_HEADER_SIZE];
        std::int32_t len = 0;
        const bool acked = answered != 0 && pkt_send(&hello, nullptr, 0) == PECP_OK &&
                           pkt_recv(&reply, area, 0, &len) == PECP_OK && reply.command == PKT_ACK;
        if (acked) plat_printf("pickup_ns %lld\n", answered - raised);
        else plat_puts("failed");
    }
    pecp_release();
    plat_exit(0);
}
