// The ECP port driver: finds the port at one of the three PC bases, reads its
// configuration, measures its FIFO, and sets the line states that the two
// machines read through the crossed cable. Every DCR and ECR write is a
// read-modify-write that keeps the bits the operation does not name.
#include <cassert>

#include "pecp/pecp.h"
#include "platform/platform.h"

std::int32_t pecp_base = 0;
std::int32_t pecp_pword = 0;
std::int32_t pecp_irq = 0;
std::int32_t pecp_dma = 0;
std::int32_t pecp_fifo_size = 0;

namespace {

// The detection write: mode 001, nErrIntrEn and serviceIntr set, dmaEn
// clear, so DMA and the port's interrupts stay off from here on. An ECR
// with an empty FIFO reads it back with the empty bit.
constexpr std::uint8_t kEcrDetect = static_cast<std::uint8_t>(ECP_MODE_PS2 << ECP_ECR_MODE_SHIFT) |
                                    ECP_ECR_NERR_INTR | ECP_ECR_SERVICE_INTR;
constexpr std::uint8_t kEcrDetectBack = kEcrDetect | ECP_ECR_EMPTY;
static_assert(kEcrDetect == 0x34 && kEcrDetectBack == 0x35);

// The three lines of the handshake (nStrobe, nAutoFd, nInit).
constexpr std::uint8_t kHandshakeLines = ECP_DCR_INIT | ECP_DCR_AUTOFD | ECP_DCR_STROBE;

// What a jumper-set IRQ and DMA channel are taken to be.
constexpr int kJumperIrq = 7;
constexpr int kJumperDma = 1;
// A FIFO of this many bytes or fewer is too small for the link.
constexpr int kSmallFifoMax = 7;
// What an address with no chip behind it reads.
constexpr std::uint8_t kOpenBus = 0xFF;

std::uint16_t reg(std::uint16_t offset) { return static_cast<std::uint16_t>(pecp_base + offset); }

std::uint8_t read_reg(std::uint16_t offset) { return plat_inb(reg(offset)); }
void write_reg(std::uint16_t offset, std::uint8_t value) { plat_outb(reg(offset), value); }

// DCR bits selected by `mask` become `bits`; the others are kept.
void set_dcr_bits(std::uint8_t mask, std::uint8_t bits) {
    std::uint8_t dcr = read_reg(ECP_REG_DCR);
    write_reg(ECP_REG_DCR, static_cast<std::uint8_t>((dcr & ~mask) | bits));
}

// Step 1 of a probe pass: an ECR that shows an empty, not full FIFO and takes
// the detection write.
bool ecr_present() {
    std::uint8_t ecr = read_reg(ECP_REG_ECR);
    if ((ecr & (ECP_ECR_FULL | ECP_ECR_EMPTY)) != ECP_ECR_EMPTY) return false;
    write_reg(ECP_REG_ECR, kEcrDetect);
    return read_reg(ECP_REG_ECR) == kEcrDetectBack;
}

bool find_port() {
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint16_t base : ECP_PORT_BASES) {
            pecp_base = base;
            if (ecr_present()) return true;
        }
        // A port left in ECP mode with bytes in its FIFO fails the test above;
        // PS/2 mode empties the FIFO, so it passes next time.
        for (std::uint16_t base : ECP_PORT_BASES) {
            pecp_base = base;
            if (read_reg(ECP_REG_ECR) != kOpenBus) pecp_abort();
        }
    }
    return false;
}

// Fills the FIFO in test mode, which sends nothing, counting the bytes up to
// and including the one that reports it full. 0 when it never reports full
// within PECP_FIFO_PROBE_MAX bytes.
int measure_fifo() {
    for (int count = 1; count <= PECP_FIFO_PROBE_MAX; ++count) {
        write_reg(ECP_REG_FIFO, 0x00);
        if (read_reg(ECP_REG_ECR) & ECP_ECR_FULL) return count;
    }
    return 0;
}

}  // namespace

int pecp_probe() {
    if (!find_port()) return PROBE_NOT_FOUND;

    int flags = 0;
    pecp_set_mode(PECP_MODE_CONFIG);
    std::uint8_t cnfga = read_reg(ECP_REG_CNFGA);
    std::uint8_t cnfgb = read_reg(ECP_REG_CNFGB);

    pecp_pword = (cnfga & ECP_CNFGA_PWORD_MASK) >> ECP_CNFGA_PWORD_SHIFT;
    if (pecp_pword != 1) flags |= PROBE_NOT_8BIT;
    if (!(cnfgb & ECP_CNFGB_INTR_LINE)) flags |= PROBE_INTR_CONFLICT;
    pecp_dma = ECP_DMA_OF_FIELD[cnfgb & ECP_CNFGB_DMA_MASK];
    pecp_irq = ECP_IRQ_OF_FIELD[(cnfgb & ECP_CNFGB_IRQ_MASK) >> ECP_CNFGB_IRQ_SHIFT];
    if (pecp_irq == 0) {
        pecp_irq = kJumperIrq;
        flags |= PROBE_IRQ_DEFAULT;
    }
    if (pecp_dma == 0) {
        pecp_dma = kJumperDma;
        flags |= PROBE_DMA_DEFAULT;
    }

    // A port that cannot read the data lines cannot receive.
    pecp_set_mode(PECP_MODE_PS2);
    std::uint8_t dcr = read_reg(ECP_REG_DCR);
    write_reg(ECP_REG_DCR, dcr | ECP_DCR_REVERSE);
    std::uint8_t r = read_reg(ECP_REG_DCR);
    write_reg(ECP_REG_DCR, static_cast<std::uint8_t>(r & ~ECP_DCR_REVERSE));
    if (!(r & ECP_DCR_REVERSE)) flags |= PROBE_NO_BIDIR;

    pecp_set_mode(PECP_MODE_PS2);
    pecp_set_reverse(0);
    pecp_set_mode(PECP_MODE_TEST);
    int count = measure_fifo();
    pecp_set_mode(PECP_MODE_PS2);
    pecp_fifo_size = count;
    if (count == 0) {
        flags |= PROBE_FIFO_NO_FULL;
    } else {
        if (count <= kSmallFifoMax) flags |= PROBE_SMALL_FIFO;
        // A header's unit_size is one byte.
        if (count > PECP_FIFO_MAX_UNIT) flags |= PROBE_BIG_FIFO;
    }
    return flags;
}

void pecp_set_mode(int mode) {
    assert(mode >= ECP_MODE_SPP && mode <= ECP_MODE_CONFIG);
    std::uint8_t ecr = read_reg(ECP_REG_ECR);
    write_reg(ECP_REG_ECR, static_cast<std::uint8_t>((ecr & ~ECP_ECR_MODE_MASK) |
                                                     ((mode << ECP_ECR_MODE_SHIFT) & ECP_ECR_MODE_MASK)));
}

void pecp_set_reverse(int reverse) {
    assert(reverse == 0 || reverse == ECP_DCR_REVERSE);
    set_dcr_bits(ECP_DCR_REVERSE, static_cast<std::uint8_t>(reverse & ECP_DCR_REVERSE));
}

std::uint8_t pecp_status() {
    std::uint8_t dsr = read_reg(ECP_REG_DSR);
    std::uint8_t ecr = read_reg(ECP_REG_ECR);
    return static_cast<std::uint8_t>((dsr & PECP_STATUS_PINS) | (ecr & (PECP_STATUS_FULL | PECP_STATUS_EMPTY)));
}

namespace {
std::uint8_t peer_lines() { return pecp_status() & PECP_PEER_LINES; }
}  // namespace

bool pecp_peer_requests() { return peer_lines() == PECP_PEER_REQUEST; }
bool pecp_peer_ready() { return peer_lines() == PECP_PEER_READY; }
bool pecp_peer_done() { return peer_lines() == PECP_PEER_DONE; }
bool pecp_peer_sending() { return peer_lines() == PECP_PEER_SENDING; }

// The line states' contracts are in pecp.h.
void pecp_listen() {
    pecp_set_mode(PECP_MODE_PS2);
    pecp_set_reverse(ECP_DCR_REVERSE);
    set_dcr_bits(kHandshakeLines, ECP_DCR_STROBE);
}

void pecp_request() { set_dcr_bits(kHandshakeLines, ECP_DCR_INIT | ECP_DCR_STROBE); }

void pecp_start_receive() {
    set_dcr_bits(kHandshakeLines, 0);
    pecp_set_reverse(ECP_DCR_REVERSE);
    pecp_set_mode(PECP_MODE_ECP);
}

void pecp_start_send() {
    set_dcr_bits(kHandshakeLines, ECP_DCR_INIT);
    pecp_set_reverse(0);
    pecp_set_mode(PECP_MODE_ECP);
}

void pecp_idle() {
    pecp_set_mode(PECP_MODE_PS2);
    pecp_set_reverse(ECP_DCR_REVERSE);
    set_dcr_bits(ECP_DCR_LINES, ECP_DCR_INIT);
    pecp_listen();
}

void pecp_abort() {
    set_dcr_bits(ECP_DCR_STROBE, ECP_DCR_STROBE);
    pecp_set_mode(PECP_MODE_PS2);
    pecp_idle();
}

void pecp_release() { pecp_set_mode(PECP_MODE_PS2); }

void pecp_set_lines(std::uint8_t mask, std::uint8_t lines) {
    const std::uint8_t named = mask & ECP_DCR_LINES;
    set_dcr_bits(named, lines & named);
}
