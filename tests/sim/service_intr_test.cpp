// The service interrupt as the chip raises it: with dmaEn and serviceIntr
// (ECR bits 3 and 2) clear, in test mode and ECP mode, the chip sets
// serviceIntr once half its FIFO is free (forward) or waiting (reverse).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim_test_util.h"

using namespace sim;
using simtest::Port;

namespace {

struct Ends {
    Port a, b;  // A is watched; B is its peer where a case needs one
};

// The driver's way to arm the interrupt: serviceIntr cleared, the other bits kept.
void arm(Port& p, std::uint8_t also = 0) {
    p.out(ECP_REG_ECR, static_cast<std::uint8_t>(((p.ecr() & ~ECP_ECR_SERVICE_INTR) & ~ECP_ECR_DMA_EN) | also));
}

bool service_set(Port& p) { return p.ecr() & ECP_ECR_SERVICE_INTR; }

struct Case {
    const char* what;
    std::string settings;
    bool with_b;
    std::function<void(Ends&)> prepare;  // up to the moment the driver arms the interrupt
    std::uint8_t arm_also;               // ECR bits written with the arming write
    std::function<void(Ends&)> step;     // one byte's worth of the transfer
    int steps;                           // how many steps the case runs
    int set_after;                       // steps after which serviceIntr first reads 1; -1: never
};

TEST(SimServiceIntr, SetByTheChipAtItsThreshold) {
    // Catches a chip that never raises the service interrupt, raises it at
    // the wrong level or in the wrong direction, or raises it under DMA.
    const Case cases[] = {
        {"test mode forward: half the FIFO read out of a full one", "fifo=16", false,
         [](Ends& e) {
             e.a.mode(ECP_MODE_TEST);
             for (int i = 0; i < 16; ++i) e.a.put(0xAA);
         },
         0, [](Ends& e) { e.a.get(); }, 16, 8},
        {"test mode reverse: half the FIFO written into an empty one", "fifo=16", false,
         [](Ends& e) {
             e.a.mode(ECP_MODE_PS2);
             e.a.direction(true);
             e.a.mode(ECP_MODE_TEST);
         },
         0, [](Ends& e) { e.a.put(0xAA); }, 16, 8},
        {"test mode forward, fifo=32: 16 free", "fifo=32", false,
         [](Ends& e) {
             e.a.mode(ECP_MODE_TEST);
             for (int i = 0; i < 32; ++i) e.a.put(0xAA);
         },
         0, [](Ends& e) { e.a.get(); }, 32, 16},
        {"test mode forward, fifo=1: one byte is the threshold", "fifo=1", false,
         [](Ends& e) {
             e.a.mode(ECP_MODE_TEST);
             e.a.put(0xAA);
         },
         0, [](Ends& e) { e.a.get(); }, 1, 1},
        {"test mode reverse, fifo=1", "fifo=1", false,
         [](Ends& e) {
             e.a.mode(ECP_MODE_PS2);
             e.a.direction(true);
             e.a.mode(ECP_MODE_TEST);
         },
         0, [](Ends& e) { e.a.put(0xAA); }, 1, 1},
        {"ECP forward: the peer drains a full FIFO", "fifo=16", true,
         [](Ends& e) {
             e.b.enter_ecp(true);
             e.a.enter_ecp(false);
             for (int i = 0; i < 32; ++i) e.a.put(static_cast<std::uint8_t>(i));  // 16 in B, 16 in A
             EXPECT_TRUE(e.a.full());
         },
         0, [](Ends& e) { e.b.get(); }, 16, 8},
        {"ECP reverse: the peer sends byte by byte", "fifo=16", true,
         [](Ends& e) {
             e.a.enter_ecp(true);
             e.b.enter_ecp(false);
         },
         0, [](Ends& e) { e.b.put(0x42); }, 16, 8},
        {"ECP forward with an empty FIFO: due at once", "fifo=16", false,
         [](Ends& e) { e.a.enter_ecp(false); },
         0, [](Ends& e) { e.a.dsr(); }, 1, 0},
        {"dmaEn set: left to the DMA, never set by the threshold", "fifo=16", false,
         [](Ends& e) {
             e.a.mode(ECP_MODE_TEST);
             for (int i = 0; i < 16; ++i) e.a.put(0xAA);
         },
         ECP_ECR_DMA_EN, [](Ends& e) { e.a.get(); }, 16, -1},
        {"dmaEn set in ECP mode with an empty FIFO", "fifo=16", false,
         [](Ends& e) { e.a.enter_ecp(false); },
         ECP_ECR_DMA_EN, [](Ends& e) { e.a.dsr(); }, 4, -1},
        {"mode 001 has no service interrupt", "fifo=16", false,
         [](Ends& e) { e.a.mode(ECP_MODE_PS2); },
         0, [](Ends& e) { e.a.dsr(); }, 4, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ends e;
        const std::string cable = "cable=" + simtest::cable_name();
        ASSERT_TRUE(e.a.plug(cable + "," + c.settings)) << e.a.error();
        if (c.with_b) {
            ASSERT_TRUE(e.b.plug(cable + "," + c.settings)) << e.b.error();
        }
        e.a.out(ECP_REG_ECR, 0x34);
        if (c.with_b) e.b.out(ECP_REG_ECR, 0x34);
        c.prepare(e);
        arm(e.a, c.arm_also);
        int set_after = service_set(e.a) ? 0 : -1;
        for (int i = 1; i <= c.steps && set_after < 0; ++i) {
            c.step(e);
            if (service_set(e.a)) set_after = i;
        }
        EXPECT_EQ(set_after, c.set_after);
        if (c.arm_also) {
            EXPECT_EQ(e.a.ecr() & c.arm_also, c.arm_also) << "the driver's bits stay";
        }
    }
}

TEST(SimServiceIntr, StaysSetUntilTheDriverClearsIt) {
    // Catches a serviceIntr that the chip clears by itself once the level
    // moves back below the threshold (the driver would lose the event).
    Port p("cable=" + simtest::cable_name() + ",fifo=16");
    p.out(ECP_REG_ECR, 0x34);
    p.mode(ECP_MODE_TEST);
    arm(p);
    EXPECT_TRUE(service_set(p)) << "an empty FIFO is all free";
    for (int i = 0; i < 16; ++i) p.put(0xAA);
    EXPECT_TRUE(service_set(p)) << "full now, but the event stays until cleared";
    arm(p);
    EXPECT_FALSE(service_set(p)) << "cleared with nothing free: no new event";
}

}  // namespace
