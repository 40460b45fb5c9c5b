// The probe against simulated ports of every kind a PC may have: catches a
// wrong base order, a stale FIFO that is not cleared between the passes, a
// cnfgA/cnfgB field read from the wrong bits or decoded through the wrong
// table, a flag left out or set alone where several belong together, a FIFO
// counted one short or long, and a FIFO-depth loop that never ends.
#include <gtest/gtest.h>

#include "common/ecp_port.h"
#include "pecp/pecp.h"
#include "platform/platform.h"
#include "tests/pecp/forked_pcs.h"

namespace {

struct ProbeReport {
    int flags;
    std::int32_t base, pword, irq, dma, fifo;
    std::uint8_t dcr, ecr;  // after the probe
};

struct ProbeCase {
    const char* sim;
    int flags;
    std::int32_t base, pword, irq, dma, fifo;
    std::uint8_t dcr = 0x0C;  // bits 4..0 as the BIOS left them, forward
};

ProbeReport probe_on(const std::string& cable, const std::string& sim) {
    pcs::Pc<ProbeReport> m{sim, [](ProbeReport& r) {
                                        r.flags = pecp_probe();
                                        r.base = pecp_base;
                                        r.pword = pecp_pword;
                                        r.irq = pecp_irq;
                                        r.dma = pecp_dma;
                                        r.fifo = pecp_fifo_size;
                                        r.dcr = pcs::reg_in(ECP_REG_DCR);
                                        r.ecr = pcs::reg_in(ECP_REG_ECR);
                                    }};
    return pcs::run<ProbeReport>(cable, {m})[0];
}

}  // namespace

TEST(Probe, EdgeCases) {
    const ProbeCase cases[] = {
        // the port's place
        {"base=none", PROBE_NOT_FOUND, 0x3BC, 0, 0, 0, 0},
        {"base=0x378", 0, 0x378, 1, 7, 3, 16},
        {"base=0x278", 0, 0x278, 1, 7, 3, 16},
        {"base=0x3BC", 0, 0x3BC, 1, 7, 3, 16},
        // left in ECP mode with bytes in its FIFO: found in the second pass,
        // after the abort between the passes set nStrobe and went listening
        {"stale=5", 0, 0x378, 1, 7, 3, 16, 0x01},
        {"stale=16", 0, 0x378, 1, 7, 3, 16, 0x01},
        {"base=0x3BC,stale=3", 0, 0x3BC, 1, 7, 3, 16, 0x01},
        // FIFO depth
        {"fifo=1", PROBE_SMALL_FIFO, 0x378, 1, 7, 3, 1},
        {"fifo=7", PROBE_SMALL_FIFO, 0x378, 1, 7, 3, 7},
        {"fifo=8", 0, 0x378, 1, 7, 3, 8},
        {"fifo=12", 0, 0x378, 1, 7, 3, 12},
        {"fifo=32", 0, 0x378, 1, 7, 3, 32},
        {"fifo=255", 0, 0x378, 1, 7, 3, 255},
        {"fifo=256", PROBE_BIG_FIFO, 0x378, 1, 7, 3, 256},
        {"fifo=1024", PROBE_BIG_FIFO, 0x378, 1, 7, 3, 1024},  // full on the last allowed write
        {"nofull=1", PROBE_FIFO_NO_FULL, 0x378, 1, 7, 3, 0},
        {"nofull=1,fifo=1024", PROBE_FIFO_NO_FULL, 0x378, 1, 7, 3, 0},
        // PWord and direction
        {"pword=0", PROBE_NOT_8BIT, 0x378, 0, 7, 3, 16},
        {"pword=2", PROBE_NOT_8BIT, 0x378, 2, 7, 3, 16},
        {"bidir=0", PROBE_NO_BIDIR, 0x378, 1, 7, 3, 16},
        // IRQ and DMA fields, every value
        {"irq=jumper", PROBE_IRQ_DEFAULT, 0x378, 1, 7, 3, 16},
        {"irq=5", 0, 0x378, 1, 5, 3, 16},
        {"irq=9", 0, 0x378, 1, 9, 3, 16},
        {"irq=10", 0, 0x378, 1, 10, 3, 16},
        {"irq=11", 0, 0x378, 1, 11, 3, 16},
        {"irq=14", 0, 0x378, 1, 14, 3, 16},
        {"irq=15", 0, 0x378, 1, 15, 3, 16},
        {"dma=jumper", PROBE_DMA_DEFAULT, 0x378, 1, 7, 1, 16},
        {"dma=jumper16", PROBE_DMA_DEFAULT, 0x378, 1, 7, 1, 16},
        {"dma=1", 0, 0x378, 1, 7, 1, 16},
        {"dma=2", 0, 0x378, 1, 7, 2, 16},
        {"dma=5", 0, 0x378, 1, 7, 5, 16},
        {"dma=6", 0, 0x378, 1, 7, 6, 16},
        {"dma=7", 0, 0x378, 1, 7, 7, 16},
        {"intr=0", PROBE_INTR_CONFLICT, 0x378, 1, 7, 3, 16},
        // mixtures
        {"irq=jumper,dma=jumper,intr=0", 0x310, 0x378, 1, 7, 1, 16},
        {"bidir=0,pword=0", PROBE_NO_BIDIR | PROBE_NOT_8BIT, 0x378, 0, 7, 3, 16},
        {"bidir=0,pword=2,fifo=4,intr=0,base=0x278",
         PROBE_NO_BIDIR | PROBE_NOT_8BIT | PROBE_SMALL_FIFO | PROBE_INTR_CONFLICT, 0x278, 2, 7, 3, 4},
        {"pword=0,nofull=1,dma=jumper16", PROBE_NOT_8BIT | PROBE_FIFO_NO_FULL | PROBE_DMA_DEFAULT,
         0x378, 0, 7, 1, 0},
    };
    int row = 0;
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.sim);
        ProbeReport r = probe_on(pcs::cable_name(std::to_string(row++)), c.sim);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.base, c.base);
        EXPECT_EQ(r.pword, c.pword);
        EXPECT_EQ(r.irq, c.irq);
        EXPECT_EQ(r.dma, c.dma);
        EXPECT_EQ(r.fifo, c.fifo);
        if (c.flags != PROBE_NOT_FOUND) {
            // PS/2 mode, DMA and interrupts off, FIFO emptied; forward.
            EXPECT_EQ(r.ecr, 0x35) << std::hex << int(r.ecr);
            EXPECT_EQ(r.dcr, c.dcr) << std::hex << int(r.dcr);
        }
    }
}

// The probe leaves DCR bits 7..6 and 4..0 as it found them and the port
// forward; a second probe of a port that has been listening finds it again.
TEST(Probe, KeepsControlBitsAndRepeats) {
    struct Report {
        int flags1, flags2;
        std::uint8_t dcr1, dcr2, ecr2;
        std::int32_t fifo2;
    };
    pcs::Pc<Report> m{"fifo=32", [](Report& r) {
                                   plat_outb(0x378 + ECP_REG_DCR, 0xFB);
                                   r.flags1 = pecp_probe();
                                   r.dcr1 = pcs::reg_in(ECP_REG_DCR);
                                   pecp_idle();
                                   r.flags2 = pecp_probe();
                                   r.dcr2 = pcs::reg_in(ECP_REG_DCR);
                                   r.ecr2 = pcs::reg_in(ECP_REG_ECR);
                                   r.fifo2 = pecp_fifo_size;
                               }};
    Report r = pcs::run<Report>(pcs::cable_name(), {m})[0];
    EXPECT_EQ(r.flags1, 0);
    EXPECT_EQ(r.dcr1, 0xDB) << std::hex << int(r.dcr1);  // 0xFB with the direction forward
    EXPECT_EQ(r.flags2, 0);
    EXPECT_EQ(r.dcr2, 0xD1) << std::hex << int(r.dcr2);  // idle left 0xF1; forward again
    EXPECT_EQ(r.ecr2, 0x35) << std::hex << int(r.ecr2);
    EXPECT_EQ(r.fifo2, 32);
}
