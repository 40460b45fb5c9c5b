// The block throughput tests: 300 blocks of 250 FIFO loads of test pattern,
// sent back to back with no acknowledgement, received and checked against
// the seed each header carries, or only prepared (the dry run), each timed
// on the tick counter.
#include "ecptest/ecptest.h"

#include "pecp/pattern.h"
#include "platform/platform.h"

pkt_header test_header;
std::uint8_t test_block[PKT_MAX_PAYLOAD];
static_assert(sizeof test_block >= TEST_UNITS * PECP_FIFO_MAX_UNIT, "a block of the deepest usable FIFO fits");

namespace {

// Fills the next block's header and payload the way both the send and the
// dry run do.
void fill_test_block(std::int32_t size) {
    pkt_init(&test_header, PKT_TEST);
    test_header.units = TEST_UNITS;
    test_header.arg = static_cast<std::uint8_t>(pattern_fill(test_block, size));
}

void print_transmit_summary(std::int32_t size, std::int32_t ticks, std::int32_t blocks) {
    plat_printf("\nBlocks of %d bytes transmitted in %d ticks: %d\nTransmission data rate: %d\n\n",
                size, ticks, blocks, block_rate(size * blocks, ticks));
}

std::int32_t ticks_since(plat_ticks_t t0) {
    return static_cast<std::int32_t>(tick_elapsed_nonzero(plat_ticks(), t0));
}

void report_send_error(int r, std::int32_t block) {
    switch (r) {
        case PECP_E_TIMEOUT: plat_printf("Timeout error at block %d\n", block); break;
        case PECP_E_NOACK: plat_printf("No acknowledge when starting block %d\n", block); break;
        case PECP_E_NOEND: plat_printf("No complete when ending block %d\n", block); break;
        default: plat_printf("Unknown error handling block %d\n", block); break;
    }
}

// Prints the line for a failed reception; true when the summary of the
// blocks so far follows it.
bool report_receive_error(int r, std::int32_t block) {
    switch (r) {
        case PECP_E_TIMEOUT: plat_printf("Timeout error at block %d\n", block); return true;
        case PECP_E_HEADER: plat_printf("Checksum error (header) at block %d\n", block); return true;
        case PECP_E_CRC: plat_printf("CRC error (data) at block %d\n", block); return true;
        case PECP_E_NOREQ: plat_printf("Incoming error at block %d\n", block); return true;
        default: plat_printf("Unknown error handling block %d\n", block); return false;
    }
}

}  // namespace

void block_test_send() {
    const std::int32_t size = TEST_UNITS * pecp_fifo_size;
    std::int32_t blocks = 0;
    const plat_ticks_t t0 = plat_ticks();

    while (blocks < TEST_BLOCKS) {
        fill_test_block(size);
        const int r = pkt_send(&test_header, test_block, size);
        if (r != PECP_OK) {
            report_send_error(r, blocks);
            return;
        }
        ++blocks;
    }
    print_transmit_summary(size, ticks_since(t0), blocks);
}

void block_test_receive() {
    // The length announced by the last header of this run that passed its
    // checksum; a run that fails before any does shows 0 bytes and rate 0.
    std::int32_t len = 0;
    std::int32_t blocks = 0;
    const plat_ticks_t t0 = plat_ticks();

    while (blocks < TEST_BLOCKS) {
        const int r = pkt_recv(&test_header, test_block, PKT_MAX_PAYLOAD, &len);
        if (r != PECP_OK) {
            if (!report_receive_error(r, blocks)) return;
            break;
        }
        // A block that arrived intact but does not follow its seed's
        // pattern counts like any other; its differing bytes are reported.
        const std::int32_t errors = pattern_check(test_block, len, test_header.arg);
        if (errors > 0) plat_printf("%d data error(s) at block %d\n", errors, blocks);
        ++blocks;
    }
    const std::int32_t ticks = ticks_since(t0);
    plat_printf("\nBlocks of %d bytes received in %d ticks: %d\nTransmission data rate: %d\n\n",
                len, ticks, blocks, block_rate(len * blocks, ticks));
}

void block_test_dry() {
    const std::int32_t size = TEST_UNITS * pecp_fifo_size;
    const plat_ticks_t t0 = plat_ticks();
    for (int i = 0; i < TEST_BLOCKS; ++i) {
        fill_test_block(size);
        seal_without_sending(&test_header, test_block, size);
    }
    print_transmit_summary(size, ticks_since(t0), TEST_BLOCKS);
}

void seal_without_sending(pkt_header* hdr, const std::uint8_t* data, std::int32_t len) {
    std::uint8_t wire[PKT_HEADER_SIZE];
    // The dry run presets 250 units, which every header can announce, so the
    // seal cannot refuse; the image is only there to cost what a send costs.
    static_cast<void>(pkt_seal(hdr, data, len, wire));
}
