// FIFO block transfer: a run of bytes through the ECP data FIFO, cut into
// loads of the measured depth and paced on the ECR's empty and full bits.
// Every wait has a budget of PECP_FIFO_TICKS ticks.
#include "pecp/pecp.h"
#include "platform/platform.h"

namespace {

std::uint16_t fifo_port() { return static_cast<std::uint16_t>(pecp_base + ECP_REG_FIFO); }
std::uint16_t ecr_port() { return static_cast<std::uint16_t>(pecp_base + ECP_REG_ECR); }

// Polls the ECR until (ECR & mask) == want or the deadline is reached (a
// FIFO that came ready at the last moment still counts as a time-out).
bool wait_fifo(std::uint8_t mask, std::uint8_t want, plat_ticks_t deadline) {
    const std::uint16_t ecr = ecr_port();
    return poll_until([&] { return (plat_inb(ecr) & mask) == want; }, deadline);
}

bool wait_empty(plat_ticks_t deadline) { return wait_fifo(ECP_ECR_EMPTY, ECP_ECR_EMPTY, deadline); }
bool wait_full(plat_ticks_t deadline) { return wait_fifo(ECP_ECR_FULL, ECP_ECR_FULL, deadline); }
bool wait_not_empty(plat_ticks_t deadline) { return wait_fifo(ECP_ECR_EMPTY, 0, deadline); }

plat_ticks_t fifo_deadline() { return tick_deadline(plat_ticks(), PECP_FIFO_TICKS); }

}  // namespace

int pecp_write(const std::uint8_t* data, std::int32_t len) {
    const std::int32_t load = pecp_fifo_size;
    // (load <= 0 only on a port that was never measured; the tail path needs
    // no depth.)
    if (len < load || load <= 0) return pecp_write_tail(data, len);
    const std::int32_t loads = len / load;
    const std::int32_t rest = len % load;
    const std::uint16_t fifo = fifo_port();
    plat_ticks_t deadline = 0;
    // Each load goes into an empty FIFO, so it never overfills it and needs
    // no look at the ECR while it is written.
    for (std::int32_t i = 0; i < loads; ++i) {
        deadline = fifo_deadline();
        if (!wait_empty(deadline)) return PECP_E_TIMEOUT;
        for (std::int32_t k = 0; k < load; ++k) plat_outb(fifo, *data++);
    }
    if (rest != 0) return pecp_write_tail(data, rest);
    // Done only once the last load has left for the cable.
    return wait_empty(deadline) ? PECP_OK : PECP_E_TIMEOUT;
}

int pecp_write_tail(const std::uint8_t* data, std::int32_t len) {
    plat_ticks_t deadline = fifo_deadline();
    if (!wait_empty(deadline)) return PECP_E_TIMEOUT;
    if (len > 0) plat_outsb(fifo_port(), data, static_cast<std::size_t>(len));
    return wait_empty(deadline) ? PECP_OK : PECP_E_TIMEOUT;
}

int pecp_read(std::uint8_t* data, std::int32_t len) {
    const std::int32_t load = pecp_fifo_size;
    if (len < load || load <= 0) return pecp_read_tail(data, len);
    const std::int32_t loads = len / load;
    const std::int32_t rest = len % load;
    const std::uint16_t fifo = fifo_port();
    // A full FIFO holds exactly one load, read without a look at the ECR.
    for (std::int32_t i = 0; i < loads; ++i) {
        if (!wait_full(fifo_deadline())) return PECP_E_TIMEOUT;
        for (std::int32_t k = 0; k < load; ++k) *data++ = plat_inb(fifo);
    }
    if (rest == 0) return PECP_OK;
    return pecp_read_tail(data, rest);
}

// Fewer bytes than fill the FIFO: each byte is awaited on its own.
int pecp_read_tail(std::uint8_t* data, std::int32_t len) {
    const std::uint16_t fifo = fifo_port();
    for (std::int32_t i = 0; i < len; ++i) {
        if (!wait_not_empty(fifo_deadline())) return PECP_E_TIMEOUT;
        data[i] = plat_inb(fifo);
    }
    return PECP_OK;
}
