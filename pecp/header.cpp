// The packet header: builders, the serial counter, the checksum, the wire
// encoding and the payload rule that turns a byte length into whole units.
#include "pecp/le_bytes.h"
#include "pecp/packet.h"

std::uint32_t pkt_serial = 0;

std::uint32_t pkt_set_crc(pkt_header* hdr, const std::uint8_t* data, std::int32_t len) {
    hdr->crc = crc32_block(data, len);
    return hdr->crc;
}

// Wire bytes 0, 1 and 3..15; byte 2 is the checksum's own place.
std::uint8_t pkt_checksum(const pkt_header* hdr) {
    std::uint8_t wire[PKT_HEADER_SIZE];
    pkt_encode(hdr, wire);
    unsigned sum = 0;
    for (int i = 0; i < PKT_HEADER_SIZE; ++i)
        if (i != 2) sum += wire[i];
    return static_cast<std::uint8_t>(sum);
}

// `reserved` is a 16-bit field of two wire bytes; it goes low byte first like
// the 32-bit fields, so the wire image is the record's bytes on a
// little-endian host.
void pkt_encode(const pkt_header* hdr, std::uint8_t wire[PKT_HEADER_SIZE]) {
    wire[0] = hdr->magic;
    wire[1] = hdr->command;
    wire[2] = hdr->checksum;
    wire[3] = hdr->unit_size;
    wire[4] = hdr->units;
    wire[5] = hdr->arg;
    store_le16(wire + 6, hdr->reserved);
    store_le32(wire + 8, hdr->crc);
    store_le32(wire + 12, hdr->serial);
}

void pkt_decode(pkt_header* hdr, const std::uint8_t wire[PKT_HEADER_SIZE]) {
    hdr->magic = wire[0];
    hdr->command = wire[1];
    hdr->checksum = wire[2];
    hdr->unit_size = wire[3];
    hdr->units = wire[4];
    hdr->arg = wire[5];
    hdr->reserved = load_le16(wire + 6);
    hdr->crc = load_le32(wire + 8);
    hdr->serial = load_le32(wire + 12);
}

void pkt_init(pkt_header* hdr, std::uint8_t command) {
    hdr->magic = PKT_MAGIC;
    hdr->command = command;
    hdr->checksum = 0;
    hdr->unit_size = static_cast<std::uint8_t>(pecp_fifo_size);
    hdr->units = 0;
    hdr->arg = 0;
    hdr->reserved = 0;
    ++pkt_serial;
    hdr->serial = pkt_serial;
    hdr->crc = 0;
}

void pkt_init_hello(pkt_header* hdr) { pkt_init(hdr, PKT_HELLO); }
void pkt_init_bye(pkt_header* hdr) { pkt_init(hdr, PKT_BYE); }

int pkt_seal(pkt_header* hdr, const std::uint8_t* data, std::int32_t len,
             std::uint8_t wire[PKT_HEADER_SIZE]) {
    int units = hdr->units;
    if (len > 0 && units == 0) {
        // A unit count that does not fit the header's one byte is refused:
        // cutting its high bits would send a different payload than asked.
        if (pecp_fifo_size <= 0) return PECP_E_HEADER;
        std::int64_t need = (std::int64_t{pecp_fifo_size} + len - 1) / pecp_fifo_size;
        if (need > PKT_MAX_UNITS) return PECP_E_HEADER;
        units = static_cast<int>(need);
    }
    // A payload announced with no bytes to take it from cannot be sent.
    if (units != 0 && data == nullptr) return PECP_E_HEADER;
    hdr->units = static_cast<std::uint8_t>(units);
    // The payload is always whole units of the announced size, fill bytes
    // included; a header sent again keeps its units and so its payload.
    if (units != 0) pkt_set_crc(hdr, data, units * hdr->unit_size);
    hdr->checksum = pkt_checksum(hdr);
    pkt_encode(hdr, wire);
    return PECP_OK;
}
