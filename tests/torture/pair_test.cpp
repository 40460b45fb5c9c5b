// When a run says it was judged. A torture row that fails names the virtual
// time at which its outcome was seen, and its replay command must fail at
// that same time again: so the time must be the world's, a function of the
// seeds alone, and the same on every run. On the host's clock no run comes
// back the same, and the run claims no time at all.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/torture/pair.h"

namespace {

using torture::Outcome;

struct WorldCase {
    const char* name;
    std::string settings;  // PECP_SIM of both ends
    std::vector<std::size_t> sizes;
    harness::WorldSeed world;
};

TEST(TorturePair, ARunInAWorldIsSeenAtTheSameVirtualTimeOnEveryRun) {
    const WorldCase cases[] = {
        {"clean", "fifo=16", {5, 4000}, {3, 0}},
        // Retransmissions: the time the files are compared moves with them.
        {"corrupting", "fifo=16,corrupt=1e-4", {5, 40000}, {5, 0}},
        {"paced", "fifo=32,byte_ns=2000,stray=1e-4", {4000}, {8, 0}},
        {"stalled", "fifo=16,corrupt=3e-5", {4000, 8000}, {11, 0.002}},
    };
    const std::regex said(" at virtual time [0-9]+\\.[0-9]{9} s");
    for (const WorldCase& c : cases) {
        SCOPED_TRACE(c.name);
        torture::Transfer t;
        t.sender = t.receiver = c.settings;
        t.sizes = c.sizes;
        t.seed = 4;
        t.world = c.world;
        t.tag = std::string("seen-") + c.name + "-a";
        const torture::Result first = torture::run_transfer(t);
        t.tag = std::string("seen-") + c.name + "-b";
        const torture::Result again = torture::run_transfer(t);

        ASSERT_FALSE(first.hang) << first.why;
        EXPECT_EQ(first.count(Outcome::identical), static_cast<int>(c.sizes.size())) << first.why;
        ASSERT_TRUE(first.seen_ns.has_value());
        ASSERT_TRUE(again.seen_ns.has_value());
        // Judged after the files went across, before both programs quit.
        EXPECT_GT(*first.seen_ns, 0u);
        EXPECT_LE(static_cast<double>(*first.seen_ns) / 1e9, first.virtual_seconds);
        EXPECT_EQ(*first.seen_ns, *again.seen_ns);
        EXPECT_EQ(first.virtual_seconds, again.virtual_seconds);
        EXPECT_EQ(first.faults, again.faults);
        EXPECT_EQ(first.retransmissions, again.retransmissions);
        EXPECT_TRUE(std::regex_match(torture::seen_at(first), said)) << torture::seen_at(first);
        EXPECT_EQ(torture::seen_at(first), torture::seen_at(again));
    }
}

TEST(TorturePair, ARunOnTheHostsClockClaimsNoVirtualTime) {
    torture::Transfer t;
    t.sender = t.receiver = "fifo=16";
    t.sizes = {5};
    t.tag = "seen-real";
    const torture::Result r = torture::run_transfer(t);
    ASSERT_FALSE(r.hang) << r.why;
    EXPECT_EQ(r.count(Outcome::identical), 1) << r.why;
    EXPECT_FALSE(r.seen_ns.has_value());
    EXPECT_EQ(torture::seen_at(r), "");
}

}  // namespace
