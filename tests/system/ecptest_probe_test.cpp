// The start-up of ecptest on machines whose ports differ: what it reports, the
// one fatal line that stops it, and its exit status: 1 after a fatal finding,
// 0 after Esc. Catches a wrong order of the fatal checks, a warning printed
// as fatal (or the reverse), a misdecoded configuration field, a probe that
// hangs, and a failure reported to a script as success.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "tests/system/ecptest_texts.h"

namespace {

using namespace ecptest_texts;

struct ProbeCase {
    const char* name;
    const char* settings;  // PECP_SIM settings besides the cable
    bool fatal;            // true: `report` is the one fatal line and the program ends
    std::string report;    // the lines between the banner and the rule

    friend void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name << " (" << c.settings << ")"; }
};

const std::string kHead = "ECP port found at [0x378]\nPWord size is 8 bits\n";

const ProbeCase kCases[] = {
    {"NoPort", "base=none", true, "Fatal: ECP port not found\n"},
    {"NoPortWhateverElse", "base=none,pword=0,fifo=4,bidir=0", true, "Fatal: ECP port not found\n"},
    {"Base378", "base=0x378", false, kDefaultReport},
    {"Base278", "base=0x278", false,
     "ECP port found at [0x278]\nPWord size is 8 bits\nIRQ Interrupt is 7\nDMA channel is 3\n"
     "ECP port FIFO size is 16\n"},
    {"Base3BC", "base=0x3BC", false,
     "ECP port found at [0x3BC]\nPWord size is 8 bits\nIRQ Interrupt is 7\nDMA channel is 3\n"
     "ECP port FIFO size is 16\n"},
    // A port left in ECP mode with bytes in its FIFO is found in the second pass.
    {"StaleFifo", "stale=5", false, kDefaultReport},
    {"StaleFifoFull", "stale=16", false, kDefaultReport},
    {"Fifo7", "fifo=7", true, "Fatal: FIFO of only 7 bytes found\n"},
    {"Fifo1", "fifo=1", true, "Fatal: FIFO of only 1 bytes found\n"},
    {"Fifo8", "fifo=8", false, kHead + "IRQ Interrupt is 7\nDMA channel is 3\nECP port FIFO size is 8\n"},
    {"Fifo16", "fifo=16", false, kDefaultReport},
    {"Fifo32", "fifo=32", false, kHead + "IRQ Interrupt is 7\nDMA channel is 3\nECP port FIFO size is 32\n"},
    {"Fifo255", "fifo=255", false, kHead + "IRQ Interrupt is 7\nDMA channel is 3\nECP port FIFO size is 255\n"},
    {"Fifo256", "fifo=256", true, "Fatal: FIFO of 256 bytes is deeper than a packet can announce (255)\n"},
    {"Fifo1024", "fifo=1024", true, "Fatal: FIFO of 1024 bytes is deeper than a packet can announce (255)\n"},
    {"FifoNeverFull", "nofull=1", true, "Fatal: FIFO never reports full (more than 1024 bytes taken)\n"},
    {"FifoNeverFullOverWarnings", "nofull=1,intr=0,irq=jumper", true,
     "Fatal: FIFO never reports full (more than 1024 bytes taken)\n"},
    // The two FIFO findings that no packet could work with come after the
    // four fatal findings of the port itself.
    {"NoBidirBeforeNeverFull", "bidir=0,nofull=1", true, "Fatal: Can't set data direction flag\n"},
    {"PWordBeforeNeverFull", "pword=2,nofull=1", true, "Fatal: Can't handle non 8-bit LPT ports\n"},
    {"PWordBeforeBigFifo", "pword=0,fifo=300", true, "Fatal: Can't handle non 8-bit LPT ports\n"},
    {"NoBidirBeforeBigFifo", "bidir=0,fifo=1024", true, "Fatal: Can't set data direction flag\n"},
    {"PWord0", "pword=0", true, "Fatal: Can't handle non 8-bit LPT ports\n"},
    {"PWord2", "pword=2", true, "Fatal: Can't handle non 8-bit LPT ports\n"},
    {"PWordBeforeSmallFifo", "pword=0,fifo=4", true, "Fatal: Can't handle non 8-bit LPT ports\n"},
    {"NoBidir", "bidir=0", true, "Fatal: Can't set data direction flag\n"},
    {"NoBidirAndPWord2", "bidir=0,pword=2", true, "Fatal: Can't set data direction flag\n"},
    {"NoBidirBeforeSmallFifo", "bidir=0,fifo=7", true, "Fatal: Can't set data direction flag\n"},
    {"SmallFifoOverWarning", "fifo=7,intr=0", true, "Fatal: FIFO of only 7 bytes found\n"},
    {"IrqJumper", "irq=jumper", false,
     kHead + "Warning: IRQ jumper-set, defaults to 7\nDMA channel is 3\nECP port FIFO size is 16\n"},
    {"Irq5", "irq=5", false, kHead + "IRQ Interrupt is 5\nDMA channel is 3\nECP port FIFO size is 16\n"},
    {"Irq15", "irq=15", false, kHead + "IRQ Interrupt is 15\nDMA channel is 3\nECP port FIFO size is 16\n"},
    {"DmaJumper", "dma=jumper", false,
     kHead + "IRQ Interrupt is 7\nWarning: DMA jumper-set, defaults to 1\nECP port FIFO size is 16\n"},
    {"DmaJumper16", "dma=jumper16", false,
     kHead + "IRQ Interrupt is 7\nWarning: DMA jumper-set, defaults to 1\nECP port FIFO size is 16\n"},
    {"Dma5", "dma=5", false, kHead + "IRQ Interrupt is 7\nDMA channel is 5\nECP port FIFO size is 16\n"},
    {"Dma1", "dma=1", false, kHead + "IRQ Interrupt is 7\nDMA channel is 1\nECP port FIFO size is 16\n"},
    {"InterruptConflict", "intr=0", false,
     kHead + "Warning: Interrupt conflict reported in register\nIRQ Interrupt is 7\nDMA channel is 3\n"
             "ECP port FIFO size is 16\n"},
    // Flags 0x310: the interrupt conflict and both jumper-set defaults.
    {"Mixture310", "intr=0,irq=jumper,dma=jumper", false,
     kHead + "Warning: Interrupt conflict reported in register\nWarning: IRQ jumper-set, defaults to 7\n"
             "Warning: DMA jumper-set, defaults to 1\nECP port FIFO size is 16\n"},
    {"WarningsAt3BCWith32", "base=0x3BC,fifo=32,irq=jumper,dma=jumper16", false,
     "ECP port found at [0x3BC]\nPWord size is 8 bits\nWarning: IRQ jumper-set, defaults to 7\n"
     "Warning: DMA jumper-set, defaults to 1\nECP port FIFO size is 32\n"},
};

class EcptestProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(EcptestProbe, PrintsExactlyWhatTheMachineHas) {
    const ProbeCase& c = GetParam();
    harness::WorldRunner world;
    harness::Program& program = world.start(ECPTEST_PATH, c.settings);

    std::string expected;
    if (c.fatal) {
        expected = kBanner + c.report;
    } else {
        expected = start_text(c.report);
        ASSERT_TRUE(world.wait_for(program, kMenu, kWorldStart));
        // Nothing more until a key: the whole output is the report and the menu.
        world.run_for(200ms);
        EXPECT_EQ(program.out(), expected);
        world.key(program, KEY_ESC);
        expected += kTerminated;
    }
    const auto status = world.wait_exit(program, kWorldStart);
    ASSERT_TRUE(status.has_value()) << "did not end\n" << program.transcript();
    EXPECT_EQ(*status, c.fatal ? 1 : 0) << program.transcript();
    EXPECT_EQ(program.out(), expected);
    EXPECT_EQ(program.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Machines, EcptestProbe, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
