// The register map is written twice on purpose: once in pecp.h, as the
// driver knows the chip, and once in sim/chip.h, as the simulated chip is
// built, so that the model is not the driver's own idea of the hardware.
// They must agree on every offset, bit and table; this file does not compile
// when they do not.
#include "pecp/pecp.h"
#include "sim/chip.h"

namespace {

static_assert(PECP_REG_DSR == sim::REG_DSR);
static_assert(PECP_REG_DCR == sim::REG_DCR);
static_assert(PECP_REG_FIFO == sim::REG_FIFO);
static_assert(PECP_REG_CNFGA == sim::REG_FIFO);
static_assert(PECP_REG_CNFGB == sim::REG_CNFGB);
static_assert(PECP_REG_ECR == sim::REG_ECR);

static_assert(PECP_ECR_EMPTY == sim::ECR_EMPTY);
static_assert(PECP_ECR_FULL == sim::ECR_FULL);
static_assert(PECP_ECR_MODE_MASK == sim::ECR_MODE_MASK);
static_assert(PECP_ECR_MODE_SHIFT == sim::ECR_MODE_SHIFT);
static_assert(PECP_ECR_PROBE == (sim::MODE_PS2 << sim::ECR_MODE_SHIFT | sim::ECR_NERR_INTR | sim::ECR_SERVICE_INTR));
static_assert(PECP_ECR_PROBE_BACK == (PECP_ECR_PROBE | sim::ECR_EMPTY));
static_assert(PECP_MODE_PS2 == sim::MODE_PS2);
static_assert(PECP_MODE_ECP == sim::MODE_ECP);
static_assert(PECP_MODE_TEST == sim::MODE_TEST);
static_assert(PECP_MODE_CONFIG == sim::MODE_CONFIG);

static_assert(PECP_DCR_STROBE == sim::DCR_STROBE);
static_assert(PECP_DCR_AUTOFD == sim::DCR_AUTOFD);
static_assert(PECP_DCR_INIT == sim::DCR_INIT);
static_assert(PECP_DCR_SELECT == sim::DCR_SELECTIN);
static_assert(PECP_DCR_REVERSE == sim::DCR_REVERSE);

static_assert(PECP_CNFGA_PWORD_MASK == sim::CNFGA_PWORD_MASK);
static_assert(PECP_CNFGA_PWORD_SHIFT == sim::CNFGA_PWORD_SHIFT);
static_assert(PECP_CNFGB_INTR_LINE == sim::CNFGB_INTR_LINE);
static_assert(PECP_CNFGB_IRQ_MASK == sim::CNFGB_IRQ_MASK);
static_assert(PECP_CNFGB_IRQ_SHIFT == sim::CNFGB_IRQ_SHIFT);
static_assert(PECP_CNFGB_DMA_MASK == sim::CNFGB_DMA_MASK);

constexpr bool same_table(const int (&a)[8], const int (&b)[8]) {
    for (int i = 0; i < 8; ++i)
        if (a[i] != b[i]) return false;
    return true;
}
static_assert(same_table(PECP_IRQ_OF_FIELD, sim::CNFGB_IRQ_OF_FIELD));
static_assert(same_table(PECP_DMA_OF_FIELD, sim::CNFGB_DMA_OF_FIELD));

static_assert(PECP_STATUS_NBUSY == sim::DSR_NBUSY);
static_assert(PECP_STATUS_NACK == sim::DSR_NACK);
static_assert(PECP_STATUS_PERROR == sim::DSR_PERROR);
static_assert(PECP_STATUS_SELECT == sim::DSR_SELECT);
static_assert(PECP_STATUS_NFAULT == sim::DSR_NFAULT);

// The peer states, as the crossed cable shows a peer's line states.
constexpr std::uint8_t peer_reads(std::uint8_t peer_dcr) {
    return sim::dsr_of(sim::pins_of(peer_dcr, sim::MODE_PS2)) & PECP_PEER_LINES;
}
static_assert(peer_reads(PECP_DCR_STROBE) == PECP_PEER_DONE);                   // listening
static_assert(peer_reads(PECP_DCR_STROBE | PECP_DCR_INIT) == PECP_PEER_REQUEST);  // request
static_assert(peer_reads(0) == PECP_PEER_READY);                                // ready to receive

}  // namespace
