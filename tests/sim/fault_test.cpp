// The fault generator on the way into the receiving port: corrupt, drop and
// stray, each with probability 1 (every byte) and in between, reproducible
// from `seed`. What each fault provokes in the link, and so what the tests of
// the link layer can count on provoking with it:
//
//  - corrupt: one bit of an arriving byte flips (noise on a data line). The
//    packet's header checksum or its CRC-32 fails: the receiver must report
//    the error and the exchange retry; never deliver the altered data.
//  - drop: an arriving byte is lost (a strobe the receiver missed). The
//    receiver comes up short: a time-out waiting for the rest, or a CRC
//    error once later bytes fill the gap; nothing may hang.
//  - stray: a spurious byte is clocked in ahead of a real one (a glitch on
//    nStrobe). Everything after it is shifted: the receiver must resynchronise
//    over the stray bytes before a packet's magic, and reject a packet whose
//    inside they shift.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "sim_test_util.h"

using namespace sim;
using simtest::Port;

namespace {

std::vector<std::uint8_t> pattern(int n) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
    std::uint32_t x = 12345;
    for (auto& b : v) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    return v;
}

// How the two drivers go about it: the sender loads `load` bytes whenever its
// FIFO is empty (or tops it up, load 0); the receiver reads everything there
// is, or only when its FIFO is full (and at the end).
struct Style {
    int load;
    bool receiver_waits_for_full;
};

// Sends `data` from A to B (B has the faults); returns what B received.
std::vector<std::uint8_t> run(const std::string& b_settings, const std::vector<std::uint8_t>& data,
                              Style style = {16, false}, const std::string& tag = "") {
    static int runs = 0;
    const std::string cable = "cable=" + simtest::cable_name(tag + "." + std::to_string(++runs));
    Port a(cable), b(cable + "," + b_settings);
    EXPECT_TRUE(a.machine() && b.machine()) << a.error() << b.error();
    a.out(ECP_REG_ECR, 0x34);
    b.out(ECP_REG_ECR, 0x34);
    b.enter_ecp(true);
    a.enter_ecp(false);
    std::vector<std::uint8_t> got;
    std::size_t sent = 0;
    int quiet = 0;  // rounds in which nothing moved, all sent
    for (int guard = 0; guard < 1'000'000 && quiet < 3; ++guard) {
        bool moved = false;
        if (style.load == 0) {
            while (sent < data.size() && !a.full()) a.put(data[sent++]), moved = true;
        } else if (sent < data.size() && a.empty()) {
            for (int i = 0; i < style.load && sent < data.size(); ++i) a.put(data[sent++]), moved = true;
        }
        bool all_sent = sent == data.size() && a.empty();
        if (!style.receiver_waits_for_full || b.full() || all_sent)
            while (!b.empty()) got.push_back(b.get()), moved = true;
        quiet = all_sent && !moved ? quiet + 1 : 0;
    }
    EXPECT_TRUE(a.empty()) << "every byte left the sender";
    return got;
}

// True when `small` is `big` with some bytes taken out.
bool is_subsequence(const std::vector<std::uint8_t>& small, const std::vector<std::uint8_t>& big) {
    std::size_t i = 0;
    for (std::uint8_t v : big)
        if (i < small.size() && small[i] == v) ++i;
    return i == small.size();
}

TEST(SimFaults, NoFaultsNoChange) {
    // Catches a fault-free slow path (byte_ns) that alters the stream: the baseline of the fault tests.
    const auto data = pattern(500);
    EXPECT_EQ(run("byte_ns=1", data), data);
    EXPECT_EQ(run("corrupt=0,drop=0,stray=0", data), data);
}

TEST(SimFaults, CorruptFlipsExactlyOneBitOfEveryByte) {
    // corrupt=1: every byte arrives, each with one bit flipped: the CRC/checksum must catch it.
    // Catches a "corruption" that changes several bits (or none), or loses or adds bytes.
    const auto data = pattern(1000);
    const auto got = run("corrupt=1", data);
    ASSERT_EQ(got.size(), data.size());
    int by_bit[8] = {};
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::uint8_t diff = got[i] ^ data[i];
        ASSERT_EQ(std::popcount(diff), 1) << "byte " << i << ": sent " << int(data[i]) << " got " << int(got[i]);
        ++by_bit[std::countr_zero(diff)];
    }
    for (int bit = 0; bit < 8; ++bit) EXPECT_GT(by_bit[bit], 50) << "noise on every data line, bit " << bit;
}

TEST(SimFaults, DropLosesEveryByte) {
    // drop=1: bytes leave the sender but none lands: the receiver times out on a short packet.
    // Catches a dropped byte that still arrives, or one that stays stuck in the sender (a hang, not a loss).
    const auto data = pattern(300);
    const auto got = run("drop=1", data);
    EXPECT_TRUE(got.empty()) << got.size() << " bytes arrived";
}

TEST(SimFaults, StrayPutsAByteAheadOfEveryArrivingOne) {
    // stray=1: a stray byte before each real one: the receiver must resynchronise over strays before the magic.
    // Catches strays after the byte, in place of it, or real bytes reordered around them.
    const auto data = pattern(600);
    const auto got = run("stray=1", data);
    ASSERT_EQ(got.size(), 2 * data.size());
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(got[2 * i + 1], data[i]) << "real byte " << i;
}

TEST(SimFaults, IntermediateProbabilities) {
    // Catches a probability taken as another (a 1% test run that is really 50%), or faults that reorder the stream.
    const int n = 4000;
    const auto data = pattern(n);
    {
        // corrupt=0.25: a quarter altered, each by one bit; CRC errors on most packets.
        const auto got = run("corrupt=0.25,seed=11", data);
        ASSERT_EQ(got.size(), data.size());
        int altered = 0;
        for (int i = 0; i < n; ++i) {
            std::uint8_t diff = got[i] ^ data[i];
            if (diff) ++altered;
            EXPECT_LE(std::popcount(diff), 1) << i;
        }
        EXPECT_GT(altered, n * 20 / 100);
        EXPECT_LT(altered, n * 30 / 100);
    }
    {
        // drop=0.25: a quarter lost, the rest in order; short packets.
        const auto got = run("drop=0.25,seed=11", data);
        EXPECT_GT(got.size(), static_cast<std::size_t>(n * 70 / 100));
        EXPECT_LT(got.size(), static_cast<std::size_t>(n * 80 / 100));
        EXPECT_TRUE(is_subsequence(got, data)) << "what arrives arrives in order";
    }
    {
        // stray=0.25: a quarter more bytes, the real ones all there in order; resynchronisation.
        const auto got = run("stray=0.25,seed=11", data);
        EXPECT_GT(got.size(), static_cast<std::size_t>(n * 120 / 100));
        EXPECT_LT(got.size(), static_cast<std::size_t>(n * 130 / 100));
        EXPECT_TRUE(is_subsequence(data, got)) << "every real byte arrives, in order";
    }
}

TEST(SimFaults, SameSeedSameFaultsOtherSeedOtherFaults) {
    // Catches faults that depend on timing or on how the drivers load and read: a failing run could not be replayed.
    const auto data = pattern(3000);
    const Style styles[] = {{16, false}, {1, true}, {0, false}, {5, true}};
    for (const char* faults : {"corrupt=0.3", "drop=0.3", "stray=0.3", "corrupt=0.05,drop=0.05,stray=0.05"}) {
        SCOPED_TRACE(faults);
        const std::string f = faults;
        const auto first = run(f + ",seed=7", data);
        EXPECT_NE(first, data) << "faults happened";
        for (const Style& style : styles) {
            EXPECT_EQ(run(f + ",seed=7", data, style), first)
                << "same seed, load " << style.load << (style.receiver_waits_for_full ? ", reader waits" : "");
        }
        EXPECT_EQ(run(f + ",seed=7,byte_ns=2000", data), first) << "same seed, paced";
        EXPECT_NE(run(f + ",seed=8", data), first) << "another seed, other faults";
        EXPECT_EQ(run(f, data), run(f + ",seed=1", data)) << "the default seed is 1";
    }
}

TEST(SimFaults, FaultsAreOnTheWayIntoTheMachineThatSetsThem) {
    // Catches faults applied to what the faulty machine sends: its peer's settings say its own cable is clean.
    const std::string cable = "cable=" + simtest::cable_name();
    Port a(cable), b(cable + ",corrupt=1,drop=0.5,stray=0.5");
    a.out(ECP_REG_ECR, 0x34);
    b.out(ECP_REG_ECR, 0x34);
    a.enter_ecp(true);
    b.enter_ecp(false);
    const auto data = pattern(200);
    std::vector<std::uint8_t> got;
    std::size_t sent = 0;
    for (int guard = 0; guard < 100000 && got.size() < data.size(); ++guard) {
        while (sent < data.size() && !b.full()) b.put(data[sent++]);
        while (!a.empty()) got.push_back(a.get());
    }
    EXPECT_EQ(got, data);
}

}  // namespace
