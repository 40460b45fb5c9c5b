// Packets: the 16-byte header, its wire encoding, checksum and CRC-32, the
// serial counter, and one packet's send and receive with the line-state
// handshake around the FIFO transfer.
#pragma once

#include <cstdint>

#include "pecp/pecp.h"

constexpr std::uint8_t PKT_MAGIC = 0x67;
constexpr int PKT_HEADER_SIZE = 16;
constexpr std::uint32_t PKT_WAIT_TICKS = 5;  // bound of each line-state wait
constexpr int PKT_RESYNC_MAX = 2;            // most leading stray bytes dropped
constexpr int PKT_MAX_UNITS = 255;
// The longest payload any header can announce: 255 units of 255 bytes.
constexpr std::int32_t PKT_MAX_PAYLOAD = 255 * 255;

// Command codes.
constexpr std::uint8_t PKT_TEST = 0;
constexpr std::uint8_t PKT_HELLO = 1;
constexpr std::uint8_t PKT_BYE = 2;
constexpr std::uint8_t PKT_FILE_HEADER = 5;
constexpr std::uint8_t PKT_FILE_DATA = 6;
constexpr std::uint8_t PKT_ACK = 7;
constexpr std::uint8_t PKT_NAK = 8;

// Same field order in memory and on the wire; the 32-bit fields go least
// significant byte first on the wire whatever the host.
struct pkt_header {
    std::uint8_t magic;
    std::uint8_t command;
    std::uint8_t checksum;   // sum of bytes 0, 1, 3..15 modulo 256
    std::uint8_t unit_size;  // sender's FIFO depth, low 8 bits
    std::uint8_t units;      // payload length in units; 0 = none
    std::uint8_t arg;
    std::uint16_t reserved;
    std::uint32_t crc;       // crc32_block of the payload as sent
    std::uint32_t serial;
};
static_assert(sizeof(pkt_header) == PKT_HEADER_SIZE);

// Serial counter: 0 at start, incremented by every pkt_init.
extern std::uint32_t pkt_serial;

// Set once a receive has started, cleared by the next pkt_send: the peer may
// still be in its sending state, waiting to see this side listening, and a
// request raised before it has seen that would hide the listening state from
// a peer that waits for 000 alone. So that send first waits (up to
// PKT_WAIT_TICKS) for the peer to leave its sending state. False at start.
extern bool pkt_peer_may_be_sending;

// CRC-32 (IEEE 802.3, reflected, table-driven), started at 0xFFFFFFFF and
// returned without the final inversion: the complement of the usual CRC-32.
std::uint32_t crc32_block(const std::uint8_t* data, std::int32_t len);
std::uint32_t pkt_set_crc(pkt_header* hdr, const std::uint8_t* data, std::int32_t len);
std::uint8_t pkt_checksum(const pkt_header* hdr);
void pkt_encode(const pkt_header* hdr, std::uint8_t wire[PKT_HEADER_SIZE]);
void pkt_decode(pkt_header* hdr, const std::uint8_t wire[PKT_HEADER_SIZE]);

void pkt_init(pkt_header* hdr, std::uint8_t command);
void pkt_init_hello(pkt_header* hdr);
void pkt_init_bye(pkt_header* hdr);

// Everything a send does before it touches a line: the payload rule (units =
// ceil(len / pecp_fifo_size) when len > 0 and units is 0), the CRC over
// units * unit_size bytes of `data`, the checksum, and the wire image.
// PECP_E_HEADER, with the header untouched, when the payload needs more than
// PKT_MAX_UNITS units or there is a payload but no `data`; else PECP_OK.
[[nodiscard]] int pkt_seal(pkt_header* hdr, const std::uint8_t* data, std::int32_t len,
                           std::uint8_t wire[PKT_HEADER_SIZE]);

// Sends one packet: PECP_OK, PECP_E_TIMEOUT, PECP_E_NOACK or PECP_E_NOEND
// (and PECP_E_HEADER, before any line is touched, for a payload no header
// can announce or one given without `data`). `data` must hold
// units * unit_size bytes.
[[nodiscard]] int pkt_send(pkt_header* hdr, const std::uint8_t* data, std::int32_t len);

// Receives one packet into `hdr` and up to `capacity` bytes of `data`:
// PECP_OK, PECP_E_TIMEOUT, PECP_E_HEADER, PECP_E_CRC or PECP_E_NOREQ. A
// header announcing more than `capacity` bytes is refused with
// PECP_E_HEADER before any payload byte is stored; `hdr` and `*len_out` then
// describe the header that arrived.
[[nodiscard]] int pkt_recv(pkt_header* hdr, std::uint8_t* data, std::int32_t capacity, std::int32_t* len_out);
