// The idle pacing of a real port, on a fake bus and a fake clock: the direct
// backend as port_direct_start() installs it, over port instructions that
// count themselves and cost an ISA cycle (1 us) of the fake clock, and naps
// that count themselves and move the clock on by their length. Catches a
// waiting program that never sleeps on a real port (a core kept busy), one
// that sleeps while a transfer is under way, and one whose sleeps are too
// long to answer its peer within a millisecond.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/port_backend.h"

namespace {

constexpr std::uint16_t kDsr = 0x379;
constexpr std::uint16_t kDcr = 0x37A;
constexpr std::uint16_t kFifo = 0x778;
constexpr std::uint16_t kEcr = 0x77A;
constexpr long long kCycleNs = 1'000;     // one ISA bus cycle
constexpr long long kAnswerNs = 1'000'000;  // a peer's request is seen within this
constexpr long long kSlackNs = 100'000;     // what a real nap overruns by: timer slack (50 us), a wake-up

// One status register that changes once, at `change_at_ns`, as a peer's
// line does; the other registers hold still.
struct FakeMachine {
    long long now_ns = 0;
    std::uint16_t changing = kDsr;
    long long change_at_ns = LLONG_MAX;
    long reads = 0;
    long writes = 0;
    long naps = 0;
    long long napped_ns = 0;
    long longest_nap_ns = 0;
    long long first_nap_at_ns = -1;
};
FakeMachine g_fake;

std::uint8_t fake_in(std::uint16_t port) {
    g_fake.now_ns += kCycleNs;
    ++g_fake.reads;
    bool changed = port == g_fake.changing && g_fake.now_ns >= g_fake.change_at_ns;
    if (port == kEcr) return changed ? 0x75 : 0x35;  // ECP mode, FIFO empty / the peer's bytes
    return changed ? 0x3F : 0x7F;                    // Busy line moves
}
void fake_out(std::uint16_t, std::uint8_t) {
    g_fake.now_ns += kCycleNs;
    ++g_fake.writes;
}
void fake_out_string(std::uint16_t, const std::uint8_t*, std::size_t count) {
    g_fake.now_ns += kCycleNs * static_cast<long long>(count);
    g_fake.writes += static_cast<long>(count);
}

long long fake_now() { return g_fake.now_ns; }
void fake_nap(long ns) {
    if (g_fake.first_nap_at_ns < 0) g_fake.first_nap_at_ns = g_fake.now_ns;
    ++g_fake.naps;
    g_fake.napped_ns += ns;
    if (ns > g_fake.longest_nap_ns) g_fake.longest_nap_ns = ns;
    g_fake.now_ns += ns;
}
constexpr plat_detail::IdleTimer kFakeTimer{fake_now, fake_nap};

class DirectPacing : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = FakeMachine{};
        saved_ = plat_port;
        plat_port = plat_detail::direct_backend({fake_in, fake_out, fake_out_string});
        plat_detail::idle_use_timer(&kFakeTimer);
    }
    void TearDown() override {
        plat_detail::idle_use_timer(nullptr);
        plat_port = saved_;
    }

    // A program waiting for its peer: it polls `port` until the value
    // changes or `until_ns` passes; gives the time it saw the change, or -1.
    static long long wait_for_change(std::uint16_t port, long long until_ns) {
        const std::uint8_t first = plat_inb(port);
        while (g_fake.now_ns < until_ns)
            if (plat_inb(port) != first) return g_fake.now_ns;
        return -1;
    }

private:
    const PortBackend* saved_ = nullptr;
};

TEST_F(DirectPacing, AWaitingProgramSleepsAfterAQuietSpellAndUsesLittleOfACore) {
    // Busy polls for the first 20 ms (a transfer's pause must not cost a nap), then naps.
    EXPECT_EQ(wait_for_change(kDsr, 2'000'000'000), -1);
    ASSERT_GT(g_fake.naps, 0) << "a waiting program on a real port never sleeps";
    EXPECT_GE(g_fake.first_nap_at_ns, 20'000'000) << "slept before the port was quiet for long";
    EXPECT_LT(g_fake.first_nap_at_ns, 25'000'000) << "kept polling long after the port went quiet";
    EXPECT_LE(g_fake.longest_nap_ns + kSlackNs, kAnswerNs) << "a nap too long to answer within a millisecond";
    // After the quiet spell: time spent at the port, against time asleep.
    const long long busy_ns = 2'000'000'000 - g_fake.napped_ns - g_fake.first_nap_at_ns;
    EXPECT_LE(static_cast<double>(busy_ns) / static_cast<double>(g_fake.napped_ns), 0.02);
    EXPECT_EQ(g_fake.writes, 0);
}

TEST_F(DirectPacing, APeersChangeIsSeenWithinAMillisecond) {
    struct Case {
        const char* when;
        std::uint16_t port;
        long long change_at_ns;
    };
    const Case cases[] = {
        {"before the first nap", kDsr, 5'000'000},
        {"just as naps begin", kDsr, 20'000'500},
        {"after a long wait", kDsr, 1'500'000'123},
        {"bytes in the FIFO after a long wait", kEcr, 900'000'321},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        plat_idle_activity();
        g_fake = FakeMachine{};
        g_fake.changing = c.port;
        g_fake.change_at_ns = c.change_at_ns;
        const long long seen = wait_for_change(c.port, 3'000'000'000);
        ASSERT_GE(seen, c.change_at_ns);
        EXPECT_LE(seen - c.change_at_ns + kSlackNs, kAnswerNs);
    }
}

TEST_F(DirectPacing, AnyOtherAccessEndsTheNapping) {
    // What a program does once its peer answers: a transfer must run at full speed at once.
    struct Case {
        const char* access;
        void (*act)();
    };
    const Case cases[] = {
        {"a status read that shows a change", [] { g_fake.change_at_ns = 0; plat_inb(kDsr); }},
        {"a control write", [] { plat_outb(kDcr, 0x04); }},
        {"a FIFO read", [] { plat_inb(kFifo); }},
        {"a string of FIFO writes", [] {
             const std::uint8_t bytes[16] = {};
             plat_outsb(kFifo, bytes, sizeof bytes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        plat_idle_activity();
        g_fake = FakeMachine{};
        ASSERT_EQ(wait_for_change(kEcr, 100'000'000), -1);
        ASSERT_GT(g_fake.naps, 0);
        c.act();
        const long naps = g_fake.naps;
        const long long after_ns = g_fake.now_ns;
        for (int i = 0; i < 5'000; ++i) plat_inb(kEcr);  // 5 ms of fruitless polls
        EXPECT_EQ(g_fake.naps, naps) << "napped in the middle of a transfer";
        EXPECT_LT(g_fake.now_ns - after_ns, 6'000'000);
    }
}

TEST_F(DirectPacing, PortsOutsideTheWindowsAreNeitherReachedNorPaced) {
    // Catches the pacing reading an ungranted port (a protection fault on a real PC).
    EXPECT_EQ(plat_inb(0x378), 0xFF);
    EXPECT_EQ(plat_inb(0x3F8), 0xFF);
    plat_outb(0x60, 0xAA);
    EXPECT_EQ(g_fake.reads, 0);
    EXPECT_EQ(g_fake.writes, 0);
}

}  // namespace
