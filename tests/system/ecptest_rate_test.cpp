// The data rate of the block tests: kilobytes per second from bytes and
// ticks, each division truncating in the order (bytes / ticks) * 182 / 10240.
// Catches a reordered formula (which rounds differently) and an overflow of
// the intermediate product on fast runs of big blocks.
#include <gtest/gtest.h>

#include "ecptest/ecptest.h"

namespace {

TEST(EcptestRate, KnownAnswers) {
    struct Case {
        std::int32_t bytes, ticks, rate;
    };
    const Case cases[] = {
        {4000 * 300, 100, 213},       // 1 200 000 / 100 = 12 000; * 182 = 2 184 000; / 10240 = 213
        {4000 * 300, 1, 21328},       // a run within one tick
        {8000 * 300, 7, 6093},        // 342 857 (truncated) * 182 / 10240
        {0, 5, 0},                    // a receive run that got no header
        {4000 * 3, 200, 1},           // 60 * 182 / 10240 = 1.06
        {4000 * 2, 300, 0},           // 26 * 182 < 10240
        {63750 * 300, 1, 339916},     // 19 125 000 * 182 overflows 32 bits
        {63750 * 300, 9, 37768},
        {4000 * 300, 0, 21328},       // no tick passed: taken as 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(block_rate(c.bytes, c.ticks), c.rate) << c.bytes << " bytes in " << c.ticks << " ticks";
    }
}

}  // namespace
