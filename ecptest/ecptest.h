// The link test program's operations: the block throughput tests, run from
// the menu or, for the receive test, by a peer's request, and the manual test
// of the four crossed handshake lines.
#pragma once

#include <cstdint>

#include "pecp/packet.h"

constexpr int TEST_BLOCKS = 300;  // blocks per test
constexpr int TEST_UNITS = 250;   // FIFO loads per block: 4000 bytes with a 16-byte FIFO

// The one test header and block buffer shared by the three block tests; the
// last test's block stays in them. The buffer holds the largest payload any
// header can announce (255 units of 255 bytes), so a block of 250 units fits
// whatever FIFO depth either machine has.
extern pkt_header test_header;
extern std::uint8_t test_block[PKT_MAX_PAYLOAD];

// Kilobytes per second for `bytes` moved in `ticks` (0 taken as 1), in the
// order (bytes / ticks) * 182 / 10240, each division truncating. The product
// is taken in 64 bits: the quotient of a fast run of big blocks times 182
// does not fit 32 bits, and for every run where it does the figure is the same.
constexpr std::int32_t block_rate(std::int32_t bytes, std::int32_t ticks) {
    if (ticks < 1) ticks = 1;  // never a division by zero
    return static_cast<std::int32_t>(static_cast<std::int64_t>(bytes / ticks) * 182 / 10240);
}

// T: sends TEST_BLOCKS blocks to the peer's receive test and prints the time
// and rate, or the error of the first block that failed.
void block_test_send();
// Started by the peer's request: takes blocks until TEST_BLOCKS have arrived
// or one fails, checks each against its seed, prints the time and rate.
void block_test_receive();
// D: the sender's per-block work without the port.
void block_test_dry();
// Everything a send does to a header before it touches a line; the wire
// image is dropped.
void seal_without_sending(pkt_header* hdr, const std::uint8_t* data, std::int32_t len);

// S: drives the local control lines with F1..F5, reads the peer's with F6,
// back to the listening state and the menu with Esc.
void signal_line_test();
