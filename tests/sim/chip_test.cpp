// The chip model through its registers only, as a driver meets a real chip.
#include <gtest/gtest.h>

#include <vector>

#include "sim_test_util.h"

using namespace sim;
using simtest::Port;

namespace {

std::string on(const std::string& extra = "") {
    std::string s = "cable=" + simtest::cable_name();
    if (!extra.empty()) s += "," + extra;
    return s;
}

TEST(SimChip, PowerOnValues) {
    // Catches a chip that powers on with other register values than a BIOS leaves.
    Port p(on());
    ASSERT_TRUE(p.machine()) << p.error();
    EXPECT_EQ(p.dcr(), 0x0C);
    EXPECT_EQ(p.ecr(), 0x15);
    EXPECT_EQ(p.dsr() & 0xF8, 0x78) << "no machine ever on the other end: open inputs";
}

TEST(SimChip, StalePowerOnIsEcpModeWithBytes) {
    // Catches stale bytes that are not there, or not shown by the ECR, at power-on.
    struct Case { int fifo, stale; std::uint8_t ecr; };
    for (Case c : {Case{16, 3, 0x74}, Case{16, 16, 0x76}, Case{32, 31, 0x74}, Case{8, 8, 0x76}}) {
        Port p(on("fifo=" + std::to_string(c.fifo) + ",stale=" + std::to_string(c.stale)));
        ASSERT_TRUE(p.machine()) << p.error();
        EXPECT_EQ(p.ecr(), c.ecr) << "fifo " << c.fifo << " stale " << c.stale;
        EXPECT_EQ(p.dcr() & ECP_DCR_REVERSE, 0) << "forward";
        p.unplug();
    }
}

TEST(SimChip, StaleClearsOnSwitchToPs2) {
    // Catches a FIFO that keeps its bytes when the driver switches to mode 001.
    Port p(on("stale=5"));
    ASSERT_EQ(p.ecr(), 0x74);
    p.out(ECP_REG_ECR, 0x34);
    EXPECT_EQ(p.ecr(), 0x35);
}

TEST(SimChip, ProbeWriteReadsBack0x35) {
    // Catches an ECR whose read-only FIFO bits take the written value.
    Port p(on());
    p.out(ECP_REG_ECR, 0x34);
    EXPECT_EQ(p.ecr(), 0x35);
    p.out(ECP_REG_ECR, 0x37);  // bits 1..0 are read-only
    EXPECT_EQ(p.ecr(), 0x35);
}

TEST(SimChip, EcrFifoBitsFollowTheLevel) {
    // Catches ECR bits 1..0 that read 01 with bytes in the FIFO, or miss full.
    for (int depth : {8, 16, 32}) {
        Port p(on("fifo=" + std::to_string(depth)));
        p.out(ECP_REG_ECR, 0x34);
        p.mode(ECP_MODE_TEST);
        EXPECT_EQ(p.ecr() & 3, 1) << "empty";
        for (int i = 0; i < 3; ++i) p.put(0);
        EXPECT_EQ(p.ecr() & 3, 0) << "a few bytes";
        for (int i = 3; i < depth - 1; ++i) p.put(0);
        EXPECT_EQ(p.ecr() & 3, 0) << "one short of full";
        p.put(0);
        EXPECT_EQ(p.ecr() & 3, 2) << "full, depth " << depth;
        p.unplug();
    }
}

// The probe's FIFO measurement: count writes in test mode until full.
int measure_fifo(Port& p) {
    p.out(ECP_REG_ECR, 0x34);
    p.mode(ECP_MODE_PS2);
    p.direction(false);
    p.mode(ECP_MODE_TEST);
    int count = 0;
    do {
        p.put(0);
        ++count;
    } while (!(p.ecr() & ECP_ECR_FULL) && count < 4096);
    p.mode(ECP_MODE_PS2);
    return count;
}

TEST(SimChip, FifoDepthCountedInTestMode) {
    // Catches a FIFO whose depth differs from the setting as a driver measures it.
    for (int depth : {1, 7, 8, 16, 32, 100, 1024}) {
        Port p(on("fifo=" + std::to_string(depth)));
        EXPECT_EQ(measure_fifo(p), depth);
        EXPECT_EQ(p.ecr(), 0x35) << "mode 001 empties the test FIFO";
        p.unplug();
    }
}

TEST(SimChip, NofullNeverReportsFull) {
    // Catches a broken-chip setting that still reports full (the probe's bound must be exercised).
    Port p(on("nofull=1"));
    p.out(ECP_REG_ECR, 0x34);
    p.mode(ECP_MODE_TEST);
    for (int i = 0; i < 100; ++i) p.put(static_cast<std::uint8_t>(i));
    EXPECT_EQ(p.ecr() & 3, 0);
    // It still holds only 16: reading gives the first 16, then the last byte again.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p.get(), i);
    EXPECT_EQ(p.ecr() & 3, 1);
    EXPECT_EQ(p.get(), 15);
}

TEST(SimChip, TestModeIsFirstInFirstOutAndEmptyReadRepeats) {
    // Catches a FIFO that reorders bytes or returns garbage when read empty.
    Port p(on());
    p.out(ECP_REG_ECR, 0x34);
    p.mode(ECP_MODE_TEST);
    for (int i = 0; i < 10; ++i) p.put(static_cast<std::uint8_t>(0xA0 + i));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p.get(), 0xA0 + i);
    EXPECT_EQ(p.get(), 0xA9) << "empty FIFO: the last byte again";
    EXPECT_EQ(p.get(), 0xA9);
    EXPECT_EQ(p.ecr() & 3, 1);
}

TEST(SimChip, ConfigModeShowsCnfgAandCnfgB) {
    // Catches cnfgA/cnfgB values that differ from what the settings describe.
    struct Case { const char* settings; std::uint8_t cnfga, cnfgb; };
    const Case cases[] = {
        {"", 0x10, 0x4B},                          // 8-bit, intr 1, IRQ 7 (001), DMA 3
        {"pword=0", 0x00, 0x4B},
        {"pword=2", 0x20, 0x4B},
        {"irq=5,dma=1", 0x10, 0x40 | (7 << 3) | 1},
        {"irq=jumper,dma=jumper", 0x10, 0x40},
        {"irq=15,dma=jumper16", 0x10, 0x40 | (6 << 3) | 4},
        {"irq=9,dma=7,intr=0", 0x10, (2 << 3) | 7},
        {"irq=10,dma=5", 0x10, 0x40 | (3 << 3) | 5},
        {"irq=11,dma=6", 0x10, 0x40 | (4 << 3) | 6},
        {"irq=14,dma=2", 0x10, 0x40 | (5 << 3) | 2},
    };
    for (const Case& c : cases) {
        Port p(on(c.settings));
        ASSERT_TRUE(p.machine()) << c.settings;
        EXPECT_EQ(p.in(ECP_REG_CNFGB), 0xFF) << "cnfgB answers only in configuration mode";
        p.out(ECP_REG_ECR, 0x34);
        p.mode(ECP_MODE_CONFIG);
        EXPECT_EQ(p.in(ECP_REG_FIFO), c.cnfga) << c.settings;
        EXPECT_EQ(p.in(ECP_REG_CNFGB), c.cnfgb) << c.settings;
        p.mode(ECP_MODE_PS2);
        EXPECT_EQ(p.ecr(), 0x35);
        p.unplug();
    }
}

TEST(SimChip, ModeRule) {
    // Catches a chip that lets a FIFO mode change to another without passing 000/001.
    struct Case { int from, to; bool allowed; };
    const Case cases[] = {
        {ECP_MODE_ECP, ECP_MODE_TEST, false}, {ECP_MODE_ECP, ECP_MODE_CONFIG, false}, {ECP_MODE_TEST, ECP_MODE_ECP, false},
        {ECP_MODE_CONFIG, ECP_MODE_TEST, false}, {ECP_MODE_TEST, ECP_MODE_CONFIG, false}, {ECP_MODE_ECP, ECP_MODE_PS2, true},
        {ECP_MODE_ECP, ECP_MODE_SPP, true}, {ECP_MODE_TEST, ECP_MODE_PS2, true}, {ECP_MODE_CONFIG, ECP_MODE_PS2, true},
        {ECP_MODE_PS2, ECP_MODE_ECP, true}, {ECP_MODE_SPP, ECP_MODE_TEST, true}, {ECP_MODE_PS2, ECP_MODE_SPP, true},
    };
    for (const Case& c : cases) {
        Port p(on());
        p.out(ECP_REG_ECR, 0x34);
        p.mode(c.from);
        ASSERT_EQ(p.ecr() >> 5, c.from);
        p.mode(c.to);
        EXPECT_EQ(p.ecr() >> 5, c.allowed ? c.to : c.from) << c.from << " -> " << c.to;
        EXPECT_EQ(p.ecr() & 0x1C, 0x14) << "bits 4..2 kept";
        p.unplug();
    }
}

TEST(SimChip, IgnoredModeChangeKeepsTheFifo) {
    // Catches a refused mode change that still empties the FIFO.
    Port p(on());
    p.out(ECP_REG_ECR, 0x34);
    p.mode(ECP_MODE_TEST);
    p.put(1);
    p.put(2);
    p.mode(ECP_MODE_ECP);
    EXPECT_EQ(p.ecr(), 0xD4) << "still test mode, two bytes";
    EXPECT_EQ(p.get(), 1);
}

TEST(SimChip, DirectionBit) {
    // Catches a direction bit that reads back set on a port without one, or not on one with it.
    for (bool bidir : {true, false}) {
        Port p(on(bidir ? "bidir=1" : "bidir=0"));
        p.out(ECP_REG_ECR, 0x34);
        p.out(ECP_REG_DCR, static_cast<std::uint8_t>(p.dcr() | ECP_DCR_REVERSE));
        EXPECT_EQ(p.dcr() & ECP_DCR_REVERSE, bidir ? ECP_DCR_REVERSE : 0);
        EXPECT_EQ(p.dcr() & 0x1F, 0x0C) << "other bits as they were";
        p.unplug();
    }
}

TEST(SimChip, DcrHoldsItsBits) {
    // Catches DCR bits that do not read back (a read-modify-write driver would lose them).
    Port p(on());
    for (int v : {0x00, 0x01, 0x05, 0x0F, 0x1F, 0x3F, 0x2A}) {
        p.out(ECP_REG_DCR, static_cast<std::uint8_t>(v));
        EXPECT_EQ(p.dcr(), v);
    }
    p.out(ECP_REG_DCR, 0xC4);
    EXPECT_EQ(p.dcr(), 0xC4) << "bits 7..6 do nothing but are latched";
}

TEST(SimChip, OtherAddressesReadOpen) {
    // Catches registers answering where the chip has none (the probe must not find ghosts).
    Port p(on());
    for (std::uint16_t off : {0x003, 0x007, 0x3FF, 0x403, 0x404}) {
        EXPECT_EQ(p.in(off), 0xFF) << off;
        p.out(off, 0x00);
    }
    EXPECT_EQ(p.ecr(), 0x15);
    EXPECT_EQ(p.dcr(), 0x0C);
    // Another base is another card: nothing there.
    EXPECT_EQ(sim::io_read(p.machine(), 0x278 + ECP_REG_ECR), 0xFF);
    EXPECT_EQ(sim::io_read(p.machine(), 0x3BC + ECP_REG_ECR), 0xFF);
}

TEST(SimChip, OtherBase) {
    // Catches a base setting that does not move the registers.
    Port p(on("base=0x278"));
    EXPECT_EQ(sim::io_read(p.machine(), 0x278 + ECP_REG_ECR), 0x15);
    EXPECT_EQ(sim::io_read(p.machine(), 0x378 + ECP_REG_ECR), 0xFF);
}

}  // namespace
