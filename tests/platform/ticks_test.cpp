// The tick counter and its helpers: catches a wait that ends at once or never
// when its deadline straddles the 32-bit wrap, a clock that ignores ticks0 or
// tick_hz, and one that steps back when it wraps.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/internal.h"
#include "tests/platform/child.h"
#include "platform/platform.h"
#include "sim/settings.h"

namespace {

struct HelperCase {
    plat_ticks_t now;
    plat_ticks_t deadline;
    bool reached;  // now >= deadline
    bool passed;   // now > deadline
};

TEST(PlatformTicks, HelpersAcrossTheWrap) {
    const HelperCase cases[] = {
        {0, 0, true, false},
        {5, 10, false, false},
        {10, 10, true, false},
        {11, 10, true, true},
        // deadline just past the wrap, now just before it
        {0xFFFFFFFEu, 0x00000002u, false, false},
        {0xFFFFFFFFu, 0x00000002u, false, false},
        {0x00000001u, 0x00000002u, false, false},
        {0x00000002u, 0x00000002u, true, false},
        {0x00000003u, 0x00000002u, true, true},
        // deadline just before the wrap, now after it
        {0x00000004u, 0xFFFFFFFDu, true, true},
        {0xFFFFFFFDu, 0xFFFFFFFDu, true, false},
        {0xFFFFFFFCu, 0xFFFFFFFDu, false, false},
    };
    for (const HelperCase& c : cases) {
        EXPECT_EQ(tick_reached(c.now, c.deadline), c.reached) << std::hex << c.now << " vs " << c.deadline;
        EXPECT_EQ(tick_passed(c.now, c.deadline), c.passed) << std::hex << c.now << " vs " << c.deadline;
    }
}

TEST(PlatformTicks, DeadlinesAndElapsedAcrossTheWrap) {
    EXPECT_EQ(tick_deadline(0xFFFFFFFEu, 5), 3u);
    EXPECT_FALSE(tick_reached(0xFFFFFFFFu, tick_deadline(0xFFFFFFFEu, 5)));
    EXPECT_TRUE(tick_reached(3u, tick_deadline(0xFFFFFFFEu, 5)));
    EXPECT_EQ(tick_elapsed(2u, 0xFFFFFFFBu), 7u);
    EXPECT_EQ(tick_elapsed(0xFFFFFFFBu, 0xFFFFFFFBu), 0u);
    EXPECT_EQ(tick_elapsed_nonzero(0xFFFFFFFBu, 0xFFFFFFFBu), 1u);
    EXPECT_EQ(tick_elapsed_nonzero(1u, 0xFFFFFFFFu), 2u);
    // A wait of "while now < deadline" over the wrap runs exactly n steps.
    for (std::uint32_t start : {0xFFFFFFF0u, 0xFFFFFFFFu, 0u, 0x7FFFFFFFu}) {
        plat_ticks_t deadline = tick_deadline(start, 20);
        std::uint32_t steps = 0;
        for (plat_ticks_t now = start; !tick_reached(now, deadline) && steps < 100; ++now) ++steps;
        EXPECT_EQ(steps, 20u) << std::hex << start;
    }
}

TEST(PlatformTicks, CountRule) {
    plat_detail::TickClock clock;
    clock.start_ns = 1'000'000'000;
    clock.ticks_per_ns = 1000.0 / 1e9;  // 1000 Hz
    clock.ticks0 = 0xFFFFFFF0u;
    EXPECT_EQ(plat_detail::ticks_at(clock, clock.start_ns), 0xFFFFFFF0u);
    EXPECT_EQ(plat_detail::ticks_at(clock, clock.start_ns + 999'999), 0xFFFFFFF0u);   // floor
    EXPECT_EQ(plat_detail::ticks_at(clock, clock.start_ns + 1'000'000), 0xFFFFFFF1u);
    EXPECT_EQ(plat_detail::ticks_at(clock, clock.start_ns + 16'000'000), 0u);         // the wrap
    EXPECT_EQ(plat_detail::ticks_at(clock, clock.start_ns + 20'000'000), 4u);
    // At the BIOS rate a day is 1573041 ticks.
    clock.ticks_per_ns = 18.2065 / 1e9;
    clock.ticks0 = 0;
    EXPECT_EQ(plat_detail::ticks_at(clock, clock.start_ns + 86'400LL * 1'000'000'000), 1573041u);
    // Far beyond 2^32 ticks the count still wraps instead of saturating.
    clock.ticks_per_ns = 1e6 / 1e9;
    std::int64_t ns = 5'000'000'000'000LL;  // 5e9 ticks
    EXPECT_EQ(plat_detail::ticks_at(clock, clock.start_ns + ns), static_cast<std::uint32_t>(5'000'000'000ULL));
}

TEST(PlatformTicks, DefaultStartIsTicksSinceMidnight) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
    std::uint32_t ticks = plat_detail::ticks_since_midnight(18.2065);
    if (seconds < 5 || seconds > 86'390) GTEST_SKIP() << "too close to midnight";
    // Within a few seconds of what this test computes (the machine may be slow).
    EXPECT_GE(ticks, static_cast<std::uint32_t>(seconds * 18.2065) - 1);
    EXPECT_LE(ticks, static_cast<std::uint32_t>((seconds + 5) * 18.2065));
}

using plat_test::in_started_child;
using plat_test::machine_without_port;

void sleep_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1'000'000L};
    nanosleep(&t, nullptr);
}

TEST(PlatformTicks, StartHonoursTicks0AndRate) {
    // 1000 ticks per second from 0xFFFFFFF0: the count wraps within 16 ms and
    // goes on forward, and 200 ms later is at least 199 ticks on.
    int failures = in_started_child(machine_without_port("rate") + ",tick_hz=1000,ticks0=0xFFFFFFF0", [] {
        int bad = 0;
        plat_ticks_t first = plat_ticks();
        if (tick_elapsed(first, 0xFFFFFFF0u) > 5000) ++bad;  // started from ticks0
        plat_ticks_t previous = first;
        for (int i = 0; i < 40; ++i) {
            sleep_ms(5);
            plat_ticks_t now = plat_ticks();
            if (!tick_reached(now, previous)) ++bad;  // never back
            previous = now;
        }
        if (!(previous < 0x80000000u)) ++bad;  // wrapped past 0xFFFFFFFF
        std::uint32_t elapsed = tick_elapsed(previous, first);
        if (elapsed < 199 || elapsed > 60'000) ++bad;
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

TEST(PlatformTicks, StartAtDefaultRate) {
    int failures = in_started_child(machine_without_port("default") + ",ticks0=100", [] {
        plat_ticks_t first = plat_ticks();
        sleep_ms(300);  // 5.46 ticks at 18.2065 Hz
        std::uint32_t elapsed = tick_elapsed(plat_ticks(), first);
        return (first >= 100 && first < 200 ? 0 : 1) + (elapsed >= 5 && elapsed < 2000 ? 0 : 1);
    });
    EXPECT_EQ(failures, 0);
}

TEST(PlatformTicks, StartWithoutTicks0CountsFromMidnight) {
    if (plat_detail::ticks_since_midnight(1.0) > 86'390) GTEST_SKIP() << "too close to midnight";
    int failures = in_started_child(machine_without_port("midnight"), [] {
        std::uint32_t count = plat_ticks();
        std::uint32_t after = plat_detail::ticks_since_midnight(18.2065);
        // The count started at most a moment before `after` was taken.
        std::uint32_t behind = tick_elapsed(after, count);
        return behind <= 2 * 18 ? 0 : 1;
    });
    EXPECT_EQ(failures, 0);
}

TEST(PlatformTicks, RestartBeginsAgainFromTicks0) {
    int failures = in_started_child(machine_without_port("restart") + ",ticks0=7,tick_hz=0.01", [] {
        int bad = plat_ticks() == 7 ? 0 : 1;
        plat_stop();
        setenv("PECP_SIM", (machine_without_port("restart2") + ",ticks0=4000000000,tick_hz=0.01").c_str(), 1);
        plat_start();
        return bad + (plat_ticks() == 4'000'000'000u ? 0 : 1);
    });
    EXPECT_EQ(failures, 0);
}

}  // namespace
