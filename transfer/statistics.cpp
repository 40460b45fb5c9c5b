// The statistics of the whole conversation and the serial of the packet
// delivered last: kept by the acknowledged exchange (acked.cpp), printed by
// the command loop, never reset.
#include "transfer/transfer.h"

std::int64_t TX_total_blocks = 0;
std::int64_t TX_total_fails = 0;
std::int64_t TX_total_bytes = 0;
std::int64_t RX_total_blocks = 0;
std::int64_t RX_total_fails = 0;
std::int64_t RX_total_bytes = 0;
std::int64_t TX_file_bytes = 0;
std::int64_t RX_file_bytes = 0;
std::uint32_t last_rx_serial = 0;
