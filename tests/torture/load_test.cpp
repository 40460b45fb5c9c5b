// Load: as many pairs of QRVL programs as the machine has cores, each pair on
// a cable of its own, all sending files at once. Every file arrives
// identical (a byte from another cable would spoil it), nothing else lands
// in a receiver's directory, and no pair is starved into failure: every
// wait of the programs is bounded in ticks, and a pair that got too little of
// the processors would miss them. Prints how long each pair took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/torture/pair.h"

namespace {

using torture::Outcome;

TEST(Load, PairsOnEveryCoreAllArriveIdentical) {
    // At least one pair per core; bounded so that a very large machine
    // still finishes in CI's time.
    const unsigned pairs = std::clamp(std::thread::hardware_concurrency(), 2u, 32u);
    const std::vector<std::size_t> sizes{5, 4000, 40000, 1030000};
    std::vector<torture::Result> results(pairs);
    std::vector<std::thread> running;
    for (unsigned i = 0; i < pairs; ++i)
        running.emplace_back([&, i] {
            torture::Transfer t;
            t.sizes = sizes;
            t.seed = i + 1;  // each pair's files have contents of their own
            t.tag = "load-" + std::to_string(i);
            results[i] = torture::run_transfer(t);
        });
    for (auto& th : running) th.join();

    double slowest = 0, fastest = 1e9;
    long long bytes = 0, retrans = 0;
    for (unsigned i = 0; i < pairs; ++i) {
        const auto& r = results[i];
        SCOPED_TRACE("pair " + std::to_string(i));
        EXPECT_FALSE(r.hang) << r.why;
        EXPECT_EQ(r.count(Outcome::identical), static_cast<int>(sizes.size())) << r.why;
        EXPECT_TRUE(r.tidy) << r.why;
        slowest = std::max(slowest, r.seconds);
        fastest = std::min(fastest, r.seconds);
        bytes += r.bytes;
        retrans += std::max<std::int64_t>(0, r.retransmissions);
    }
    std::printf("load: %u pairs on %u cores, %lld bytes identical, %lld retransmissions, "
                "each pair %.1f to %.1f s\n",
                pairs, std::thread::hardware_concurrency(), bytes, retrans, fastest, slowest);
}

}  // namespace
