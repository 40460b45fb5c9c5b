// The program's side of the link: the port found and judged, put idle, and a
// listening peer hailed; then the rate test that decides whether the link is
// fit for sending files.
#include "pecp/pattern.h"
#include "platform/platform.h"
#include "transfer/extension.h"
#include "transfer/transfer.h"

std::int32_t link_state = 0;
std::int32_t link_rate = 0;
char file_buffer[FILE_BUFFER_SIZE];

namespace {

constexpr std::size_t kMessageSize = 80;

// The warnings of the probe, reported and cleared in this order; whatever
// is left is fatal.
struct ProbeWarning {
    int flag;
    const char* text;
};
constexpr ProbeWarning kWarnings[] = {
    {PROBE_INTR_CONFLICT, "Warning: interrupt conflict reported, non-fatal\n"},
    {PROBE_IRQ_DEFAULT, "Warning: IRQ conflict reported, non-fatal\n"},
    {PROBE_DMA_DEFAULT, "Warning: DMA conflict reported, non-fatal\n"},
};

void judge_probe(int flags) {
    for (const ProbeWarning& w : kWarnings) {
        if (flags & w.flag) {
            report(w.text);
            flags &= ~w.flag;
        }
    }
    if (flags != 0) {
        char message[kMessageSize];
        plat_snprintf(message, sizeof message, "Fatal config error: code %4X\n", static_cast<unsigned>(flags));
        report_fatal(message);
    }
}

constexpr std::uint32_t kRateTestTicks = 17;
constexpr int kRateTestErrorLimit = 8;

// Whole FIFO units of this port that a 4000-byte test packet needs.
std::int32_t test_units() {
    return (FILE_BLOCK_SIZE + pecp_fifo_size - 1) / pecp_fifo_size;
}

}  // namespace

void link_connect() {
    (void)plat_lock(file_buffer, sizeof file_buffer);
    judge_probe(pecp_probe());
    link_state = STATE_NO_PEER;
    pecp_idle();
    if (!pecp_peer_done()) {
        report("No peer detected\n");
        return;
    }
    // The hello offers what this program speaks beyond the original
    // conversation, in the word an original peer neither reads nor answers.
    ext_peer_features = 0;
    pkt_header hello;
    pkt_init_hello(&hello);
    hello.reserved = ext_offer();
    std::uint16_t answer = 0;
    const int r = send_acked(&hello, nullptr, 0, &answer);
    if (r == PECP_OK) {
        ext_peer_features = ext_high(ext_answer_to(answer));
        link_state = STATE_CONNECTED;
        return;
    }
    report_formatted("Failed to connect to peer: code %4X\n", static_cast<unsigned>(r));
}

void rate_test() {
    if (link_state == STATE_NO_PEER) {
        link_rate = 0;
        return;
    }
    // A 4000-byte packet goes in whole units of this port's FIFO; a shallow
    // FIFO needs more units than a header can announce, and this port
    // cannot send the 4000-byte blocks of a file at all.
    if (test_units() > PKT_MAX_UNITS) {
        report_formatted("Cannot rate test: a FIFO of %d bytes cannot send %d-byte blocks\n", pecp_fifo_size,
                         FILE_BLOCK_SIZE);
        link_rate = 0;
        if (link_state == STATE_TESTED) link_state = STATE_CONNECTED;
        return;
    }

    std::uint8_t buffer[XFER_AREA_SIZE] = {};
    int good = 0;
    int errors = 0;
    const plat_ticks_t start = plat_ticks();
    show_progress(nullptr, 0);
    while (tick_elapsed(plat_ticks(), start) <= kRateTestTicks) {
        pkt_header hdr;
        pkt_init(&hdr, PKT_TEST);
        hdr.units = static_cast<std::uint8_t>(test_units());
        hdr.arg = static_cast<std::uint8_t>(pattern_fill(buffer, FILE_BLOCK_SIZE));
        const int r = send_acked(&hdr, buffer, FILE_BLOCK_SIZE);
        show_progress(nullptr, 16);
        if (r == PECP_OK) {
            ++good;
            continue;
        }
        if (++errors > kRateTestErrorLimit) {
            report_formatted("Too many errors rate testing: %4X\n", static_cast<unsigned>(r));
            link_rate = 0;
            if (link_state == STATE_TESTED) link_state = STATE_CONNECTED;
            return;
        }
    }
    link_state = STATE_TESTED;
    link_rate = rate_of_packets(good);
}
