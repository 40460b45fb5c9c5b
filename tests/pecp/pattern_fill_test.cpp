// pattern_fill takes its seed from the tick counter. A very slow tick rate
// holds the count still, so the seed is known: catches a seed taken from the
// wrong bits of the count or a fill that ignores its length.
#include <gtest/gtest.h>

#include <array>

#include "pecp/pattern.h"
#include "platform/platform.h"
#include "tests/pecp/forked_pcs.h"

namespace {

struct Report {
    plat_ticks_t ticks_before, ticks_after;
    int seed_a, seed_b, seed_empty;
    std::array<std::uint8_t, 300> a, b;
    std::uint8_t guard_after_a, untouched_by_empty;
    std::int32_t check_a;
};

}  // namespace

TEST(Pattern, FillSeedsFromTheTickCounter) {
    struct Case {
        const char* ticks0;
        int seed;
    };
    const Case cases[] = {{"0x12345", 0x45}, {"0xFF", 0xFF}, {"0x100", 0x00}, {"0xFFFFFFFF", 0xFF}, {"0", 0}};
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks0);
        pcs::Pc<Report> m{std::string("tick_hz=0.01,ticks0=") + c.ticks0, [](Report& r) {
                                       r.ticks_before = plat_ticks();
                                       r.a.fill(0xEE);
                                       r.seed_a = pattern_fill(r.a.data(), 299);
                                       r.guard_after_a = r.a[299];
                                       r.seed_b = pattern_fill(r.b.data(), 300);
                                       std::uint8_t one = 0xEE;
                                       r.seed_empty = pattern_fill(&one, 0);
                                       r.untouched_by_empty = one;
                                       r.check_a = pattern_check(r.a.data(), 299, static_cast<std::uint32_t>(r.seed_a));
                                       r.ticks_after = plat_ticks();
                                   }};
        Report r = pcs::run<Report>(pcs::cable_name(std::to_string(row++)), {m})[0];
        ASSERT_EQ(r.ticks_before, r.ticks_after) << "the clock moved: tick_hz not honoured";
        EXPECT_EQ(r.seed_a, c.seed);
        EXPECT_EQ(r.seed_b, c.seed);
        EXPECT_EQ(r.seed_empty, c.seed);
        EXPECT_EQ(r.untouched_by_empty, 0xEE);
        EXPECT_EQ(r.guard_after_a, 0xEE);
        EXPECT_EQ(r.check_a, 0);
        // Same tick, same seed: the same bytes, from the seed alone.
        EXPECT_TRUE(std::equal(r.a.begin(), r.a.begin() + 299, r.b.begin()));
        pattern_seed(static_cast<std::uint32_t>(c.seed));
        for (int i = 0; i < 299; ++i) ASSERT_EQ(r.a[i], static_cast<std::uint8_t>(pattern_next())) << i;
    }
}
