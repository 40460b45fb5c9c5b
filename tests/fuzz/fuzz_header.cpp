// The packet header's decoder and its checks, on any 16 bytes and any
// sealing request: decoding and encoding give back the same wire bytes, a
// header that passes the checksum is the one the bytes say, and sealing
// never announces more than a header can hold nor reads past its payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pecp/packet.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < PKT_HEADER_SIZE) return 0;
    std::uint8_t wire[PKT_HEADER_SIZE];
    std::memcpy(wire, data, PKT_HEADER_SIZE);
    pkt_header hdr;
    pkt_decode(&hdr, wire);
    std::uint8_t again[PKT_HEADER_SIZE];
    pkt_encode(&hdr, again);
    check(std::memcmp(wire, again, PKT_HEADER_SIZE) == 0);
    // The checks a receiver makes: the magic, the checksum over every byte
    // but its own, and the announced length against its area.
    unsigned sum = 0;
    for (int i = 0; i < PKT_HEADER_SIZE; ++i)
        if (i != 2) sum += wire[i];
    check(pkt_checksum(&hdr) == static_cast<std::uint8_t>(sum));
    check(hdr.units * hdr.unit_size <= PKT_MAX_PAYLOAD);

    // Sealing: the rest of the input is the payload, the FIFO depth comes
    // from the header's unit size (never 0: the probe refuses such a port).
    pecp_fifo_size = hdr.unit_size == 0 ? 1 : hdr.unit_size;
    hdr.unit_size = static_cast<std::uint8_t>(pecp_fifo_size);
    const std::size_t len = size - PKT_HEADER_SIZE;
    // The caller's rule: a payload buffer of whole units.
    const std::size_t units = (len + static_cast<std::size_t>(pecp_fifo_size) - 1) / pecp_fifo_size;
    const std::size_t room = std::max<std::size_t>(units, hdr.units) * static_cast<std::size_t>(pecp_fifo_size);
    std::vector<std::uint8_t> payload(room);
    if (len > 0) std::memcpy(payload.data(), data + PKT_HEADER_SIZE, len);
    const pkt_header before = hdr;
    std::uint8_t sealed[PKT_HEADER_SIZE];
    const int r = pkt_seal(&hdr, room == 0 ? nullptr : payload.data(), static_cast<std::int32_t>(len), sealed);
    if (r != PECP_OK) {
        check(r == PECP_E_HEADER);
        check(std::memcmp(&before, &hdr, sizeof hdr) == 0);  // refused untouched
        return 0;
    }
    pkt_header back;
    pkt_decode(&back, sealed);
    check(std::memcmp(&back, &hdr, sizeof hdr) == 0);
    check(pkt_checksum(&back) == back.checksum);
    // A header given no unit count gets enough for the payload; one given a
    // count keeps it (a header sent again sends the same payload).
    check(before.units != 0 ? back.units == before.units
                            : static_cast<std::size_t>(back.units) * back.unit_size >= len);
    if (back.units != 0) check(back.crc == crc32_block(payload.data(), back.units * back.unit_size));
    return 0;
}
