// The data register at base+0 and the data lines D0-D7 that run straight
// through the cable, as a driver reads them: its own latch while the port
// drives the lines, the other port's byte (or open lines) once it lets go.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim_test_util.h"

using namespace sim;
using simtest::Port;

namespace {

// Port A, the one read, and port B on the same cable (plugged in only when
// the case needs a machine at the other end).
struct Ends {
    Port a, b;
};

struct Case {
    const char* what;
    std::string a_settings;
    bool with_b;
    std::function<void(Ends&)> drive;  // the driver's writes on both ports
    std::uint8_t reads;                // then A's data register reads this
};

// B in ECP mode forward, A in ECP mode reverse: `bytes` cross from B to A
// and A reads them out of its FIFO.
void send_from_b(Ends& e, std::initializer_list<std::uint8_t> bytes) {
    e.a.enter_ecp(true);
    e.b.enter_ecp(false);
    for (std::uint8_t v : bytes) e.b.put(v);
    for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(e.a.get(), bytes.begin()[i]);
    EXPECT_TRUE(e.b.empty()) << "every byte crossed";
}

TEST(SimDataRegister, WhatAReadOfTheDataLinesReturns) {
    // Catches a data register that does not latch, a reverse port that reads
    // its own latch instead of the lines, lines that do not cross, and a
    // bidir=0 port that lets go of the lines.
    const Case cases[] = {
        {"mode 000 reads back the byte written", "", false,
         [](Ends& e) { e.a.out(ECP_REG_DATA, 0x5A); }, 0x5A},
        {"mode 000 ignores the direction bit: still the latch", "", false,
         [](Ends& e) {
             e.a.mode(ECP_MODE_PS2);
             e.a.direction(true);
             e.a.mode(ECP_MODE_SPP);
             e.a.out(ECP_REG_DATA, 0x3C);
         },
         0x3C},
        {"mode 001 forward reads back the byte written", "", false,
         [](Ends& e) {
             e.a.mode(ECP_MODE_PS2);
             e.a.out(ECP_REG_DATA, 0xA5);
             e.a.out(ECP_REG_DATA, 0x96);
         },
         0x96},
        {"mode 001 reverse, nobody plugged in: open lines", "", false,
         [](Ends& e) {
             e.a.mode(ECP_MODE_PS2);
             e.a.out(ECP_REG_DATA, 0x12);
             e.a.direction(true);
         },
         DATA_OPEN},
        {"mode 001 reverse, the peer in mode 000 drives its latch", "", true,
         [](Ends& e) {
             e.b.mode(ECP_MODE_SPP);
             e.b.out(ECP_REG_DATA, 0xC3);
             e.a.mode(ECP_MODE_PS2);
             e.a.out(ECP_REG_DATA, 0x12);
             e.a.direction(true);
         },
         0xC3},
        {"mode 001 reverse sees a byte the peer writes later", "", true,
         [](Ends& e) {
             e.a.mode(ECP_MODE_PS2);
             e.a.direction(true);
             e.b.mode(ECP_MODE_PS2);
             e.b.out(ECP_REG_DATA, 0x01);
             e.b.out(ECP_REG_DATA, 0x7E);
         },
         0x7E},
        {"mode 001 reverse, the peer also reverse: nobody drives", "", true,
         [](Ends& e) {
             e.b.mode(ECP_MODE_PS2);
             e.b.out(ECP_REG_DATA, 0x44);
             e.b.direction(true);
             e.a.mode(ECP_MODE_PS2);
             e.a.direction(true);
         },
         DATA_OPEN},
        {"bidir=0: the direction bit does not stick, the latch reads back", "bidir=0", true,
         [](Ends& e) {
             e.b.mode(ECP_MODE_PS2);
             e.b.out(ECP_REG_DATA, 0x44);
             e.a.mode(ECP_MODE_PS2);
             e.a.out(ECP_REG_DATA, 0x66);
             e.a.direction(true);
         },
         0x66},
        {"the last byte an ECP sender put on the lines", "", true,
         [](Ends& e) {
             e.b.mode(ECP_MODE_PS2);
             e.b.out(ECP_REG_DATA, 0x77);
             send_from_b(e, {0x10, 0x20, 0x30});
             e.a.mode(ECP_MODE_PS2);  // A leaves ECP mode to read the lines; B stays
             e.a.direction(true);
         },
         0x30},
        {"an ECP sender whose bytes have not crossed still drives its latch", "", true,
         [](Ends& e) {
             e.a.mode(ECP_MODE_PS2);
             e.a.direction(true);
             e.b.mode(ECP_MODE_PS2);
             e.b.out(ECP_REG_DATA, 0x77);
             e.b.mode(ECP_MODE_ECP);
             e.b.put(0x10);  // A is not in ECP reverse: the byte waits in B's FIFO
             EXPECT_FALSE(e.b.empty());
         },
         0x77},
        {"an ECP sender back in mode 001 drives its latch again", "", true,
         [](Ends& e) {
             e.b.mode(ECP_MODE_PS2);
             e.b.out(ECP_REG_DATA, 0x55);
             send_from_b(e, {0xE1, 0xE2});
             e.b.mode(ECP_MODE_PS2);
             e.a.mode(ECP_MODE_PS2);
             e.a.direction(true);
         },
         0x55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ends e;
        const std::string cable = "cable=" + simtest::cable_name();
        ASSERT_TRUE(e.a.plug(cable + (c.a_settings.empty() ? "" : "," + c.a_settings))) << e.a.error();
        if (c.with_b) {
            ASSERT_TRUE(e.b.plug(cable)) << e.b.error();
        }
        e.a.out(ECP_REG_ECR, 0x34);
        if (c.with_b) e.b.out(ECP_REG_ECR, 0x34);
        c.drive(e);
        EXPECT_EQ(e.a.in(ECP_REG_DATA), c.reads);
    }
}

}  // namespace
