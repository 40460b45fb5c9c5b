// A stand-in for the sending ecptest that can send what ecptest never does:
// a block that does not follow its seed's pattern, a header with a wrong
// checksum, a payload that does not match its CRC. Plugs into the cable of
// PECP_SIM like any program and prints one line per block: "block <n>: <r>".
//
//   block_sender pattern   three blocks; block 1 has two bytes off the pattern
//   block_sender checksum  block 0, then a header-only block 1 with a bad checksum
//   block_sender crc       block 0, then a block 1 of 100 units with one byte
//                          changed after its CRC was taken
#include <cstring>
#include <string_view>

#include "pecp/packet.h"
#include "pecp/pattern.h"
#include "platform/platform.h"

namespace {

constexpr std::int32_t kBlockUnits = 250;
std::uint8_t block[PKT_MAX_PAYLOAD];

bool wait_peer(bool (*state)()) {
    const plat_ticks_t deadline = tick_deadline(plat_ticks(), PKT_WAIT_TICKS);
    while (!state()) {
        if (tick_reached(plat_ticks(), deadline)) return false;
    }
    return true;
}

// The sender's side of one exchange for a wire image and payload as given.
int send_raw(const std::uint8_t wire[PKT_HEADER_SIZE], const std::uint8_t* payload, std::int32_t len) {
    int r = PECP_OK;
    pecp_request();
    if (!wait_peer(pecp_peer_ready)) {
        r = PECP_E_NOACK;
    } else {
        pecp_start_send();
        r = pecp_write(wire, PKT_HEADER_SIZE);
        if (r == PECP_OK && len > 0) r = pecp_write(payload, len);
        if (r == PECP_OK && !wait_peer(pecp_peer_done)) r = PECP_E_NOEND;
    }
    if (r != PECP_OK) {
        pecp_abort();
    } else {
        pecp_listen();
    }
    return r;
}

int send_test_block(std::int32_t units, void (*spoil)(std::int32_t size)) {
    const std::int32_t size = units * pecp_fifo_size;
    pkt_header hdr;
    pkt_init(&hdr, PKT_TEST);
    hdr.units = static_cast<std::uint8_t>(units);
    hdr.arg = static_cast<std::uint8_t>(pattern_fill(block, size));
    if (spoil) spoil(size);
    return pkt_send(&hdr, block, size);
}

int send_bad_checksum() {
    pkt_header hdr;
    pkt_init(&hdr, PKT_TEST);
    std::uint8_t wire[PKT_HEADER_SIZE];
    if (pkt_seal(&hdr, nullptr, 0, wire) != PECP_OK) return -1;
    wire[2] ^= 0x5A;
    return send_raw(wire, nullptr, 0);
}

int send_bad_crc() {
    constexpr std::int32_t units = 100;
    const std::int32_t size = units * pecp_fifo_size;
    pkt_header hdr;
    pkt_init(&hdr, PKT_TEST);
    hdr.units = units;
    hdr.arg = static_cast<std::uint8_t>(pattern_fill(block, size));
    std::uint8_t wire[PKT_HEADER_SIZE];
    if (pkt_seal(&hdr, block, size, wire) != PECP_OK) return -1;
    block[size / 2] ^= 0x01;
    return send_raw(wire, block, size);
}

}  // namespace

int main(int argc, char** argv) {
    plat_start();
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (pecp_probe() != 0) {
        plat_puts("probe failed");
        plat_exit(1);
    }
    pecp_idle();

    int results[3];
    int count = 0;
    if (mode == "pattern") {
        results[count++] = send_test_block(kBlockUnits, nullptr);
        results[count++] = send_test_block(kBlockUnits, [](std::int32_t size) {
            block[0] ^= 0xFF;
            block[size - 1] ^= 0x10;
        });
        results[count++] = send_test_block(kBlockUnits, nullptr);
    } else if (mode == "checksum") {
        results[count++] = send_test_block(kBlockUnits, nullptr);
        results[count++] = send_bad_checksum();
    } else if (mode == "crc") {
        results[count++] = send_test_block(kBlockUnits, nullptr);
        results[count++] = send_bad_crc();
    } else {
        plat_puts("usage: block_sender pattern|checksum|crc");
        plat_exit(1);
    }
    for (int i = 0; i < count; ++i) plat_printf("block %d: %d\n", i, results[i]);
    plat_exit(0);
}
