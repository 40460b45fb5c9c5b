// Pacing and bus timing on a clock the test steps (the sim_test_clock
// build of the library): what "nothing paces these bytes" and "these
// accesses are free" mean is exact here, where on the host's clock a
// reader off its processor makes any bound on time a guess.
#include <gtest/gtest.h>

#include <string>

#include "sim/internal.h"
#include "sim_test_util.h"

namespace {
std::uint64_t g_now = 1'000'000'000'000;  // ns on every clock of the simulated machine
std::uint64_t g_step_per_read = 0;        // how far each read of the clock moves it on
}  // namespace

std::uint64_t sim::line_now() { return g_now += g_step_per_read; }

namespace {

using simtest::Port;

struct Pair {
    Port a, b;
    Pair(const std::string& a_settings, const std::string& b_settings, const std::string& tag = "") {
        const std::string cable = "cable=" + simtest::cable_name(tag);
        EXPECT_TRUE(a.plug(cable + (a_settings.empty() ? "" : "," + a_settings))) << a.error();
        EXPECT_TRUE(b.plug(cable + (b_settings.empty() ? "" : "," + b_settings))) << b.error();
        a.out(ECP_REG_ECR, 0x34);
        b.out(ECP_REG_ECR, 0x34);
    }
};

// Moves n bytes from `from` to `to`, the sender keeping its FIFO topped up,
// the clock stepped on by `step_ns` whenever the receiver finds its FIFO
// empty (0: it stands still). Returns the bytes that arrived, in order
// (checked), within a bound of looks far above what n bytes take.
int move_bytes(Port& from, Port& to, int n, std::uint64_t step_ns) {
    from.enter_ecp(false);
    to.enter_ecp(true);
    int sent = 0, got = 0;
    for (int look = 0; got < n && look < 100 * n; ++look) {
        while (sent < n && !from.full()) from.put(static_cast<std::uint8_t>(sent++));
        if (to.empty()) {
            g_now += step_ns;
            continue;
        }
        while (!to.empty()) {
            EXPECT_EQ(to.get(), static_cast<std::uint8_t>(got)) << "byte " << got;
            ++got;
        }
    }
    return got;
}

TEST(SimPacingClock, PacingIsOfTheCableTowardsTheMachineThatSetsIt) {
    // Catches byte_ns applied to the wrong direction: the receiver's setting must not slow what it sends.
    constexpr std::uint64_t kByteNs = 100'000;
    constexpr int kBytes = 200;
    Pair m("", "byte_ns=" + std::to_string(kByteNs));
    // Towards B: with the clock standing still, no byte crosses.
    EXPECT_EQ(move_bytes(m.a, m.b, kBytes, 0), 0) << "a byte crossed towards B in no time";
    m.a.mode(ECP_MODE_PS2);
    m.b.mode(ECP_MODE_PS2);
    // ... and with it stepped, all do, in no less than their byte times.
    const std::uint64_t start = g_now;
    EXPECT_EQ(move_bytes(m.a, m.b, kBytes, kByteNs / 4), kBytes);
    EXPECT_GE(g_now - start, kBytes * kByteNs) << "faster than byte_ns";
    m.a.mode(ECP_MODE_PS2);
    m.b.mode(ECP_MODE_PS2);
    // Towards A nothing paces the bytes: they all cross with the clock standing still.
    const std::uint64_t before = g_now;
    EXPECT_EQ(move_bytes(m.b, m.a, kBytes, 0), kBytes) << "towards A nothing paces the bytes";
    EXPECT_EQ(g_now, before);
}

TEST(SimPacingClock, IoNsIsOfTheMachineThatSetsIt) {
    // Catches one program's bus timing slowing the other program's port. Each read of the clock moves it on a
    // microsecond, so that an access that waits out a bus cycle moves it on by io_ns.
    constexpr std::uint64_t kIoNs = 200'000;
    Pair m("", "io_ns=" + std::to_string(kIoNs));
    g_step_per_read = 1'000;
    std::uint64_t t0 = g_now;
    for (int i = 0; i < 100; ++i) m.a.dsr();
    EXPECT_LT(g_now - t0, kIoNs) << "A's accesses are free: no bus cycle";
    t0 = g_now;
    for (int i = 0; i < 21; ++i) m.b.dsr();
    EXPECT_GE(g_now - t0, 20 * kIoNs);
    g_step_per_read = 0;
}

}  // namespace
