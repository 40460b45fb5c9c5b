// Real-time pacing: byte_ns on the receiving machine holds the bytes of the
// cable towards it to that rate (a read that outruns the cable finds the FIFO
// empty, as on a real port), and io_ns makes every access to a port take at
// least that long. Both ends are driven as a driver drives them: the sender
// looks at its ECR between bytes, the receiver reads while its FIFO is not
// empty.
//
// Timing on a shared machine is noisy in one direction only: a program can be
// late, never early. So each check here is a lower bound, tight where the
// model would be wrong (bytes faster than the pacing allows, an access
// shorter than io_ns); what needs an upper bound (nothing paces these
// bytes, these accesses are free) is checked on the stepped clock, in
// pacing_clock_test.cpp.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/monotonic.h"
#include "sim_test_util.h"

using namespace sim;
using simtest::Port;

namespace {

std::uint64_t now() { return static_cast<std::uint64_t>(monotonic_ns()); }

struct Pair {
    Port a, b;
    Pair(const std::string& a_settings, const std::string& b_settings, const std::string& tag = "") {
        std::string cable = "cable=" + simtest::cable_name(tag);
        EXPECT_TRUE(a.plug(cable + (a_settings.empty() ? "" : "," + a_settings))) << a.error();
        EXPECT_TRUE(b.plug(cable + (b_settings.empty() ? "" : "," + b_settings))) << b.error();
        a.out(ECP_REG_ECR, 0x34);
        b.out(ECP_REG_ECR, 0x34);
    }
};

// Moves n bytes from `from` to `to`, the sender keeping its FIFO topped up so
// the line never rests; returns, for each byte received, when it was read
// (ns after the first byte was loaded).
std::vector<std::uint64_t> receive_times(Port& from, Port& to, int n) {
    from.enter_ecp(false);
    to.enter_ecp(true);
    std::vector<std::uint64_t> times;
    int sent = 0;
    const std::uint64_t start = now();
    const std::uint64_t give_up = start + 30'000'000'000ull;
    while (static_cast<int>(times.size()) < n && now() < give_up) {
        while (sent < n && !from.full()) from.put(static_cast<std::uint8_t>(sent++));
        while (!to.empty()) {
            std::uint8_t v = to.get();
            EXPECT_EQ(v, static_cast<std::uint8_t>(times.size())) << "byte " << times.size();
            times.push_back(now() - start);
        }
    }
    return times;
}

TEST(SimPacing, ByteNsHoldsTheCableToItsRate) {
    // Catches bytes that cross faster than byte_ns allows (a driver's time-outs would be tested against a fiction),
    // bursts after a stall, and pacing lost altogether.
    struct Case { std::uint64_t byte_ns; int n; };
    for (Case c : {Case{20000, 500}, Case{5000, 2000}, Case{200000, 60}}) {
        SCOPED_TRACE("byte_ns=" + std::to_string(c.byte_ns));
        Pair m("", "byte_ns=" + std::to_string(c.byte_ns), std::to_string(c.byte_ns));
        std::vector<std::uint64_t> t = receive_times(m.a, m.b, c.n);
        ASSERT_EQ(t.size(), static_cast<std::size_t>(c.n));
        // Byte k cannot have been read before k + 1 byte times have passed
        // since the first was loaded; 1% for the clock reads around it.
        int early = 0;
        for (int k = 0; k < c.n; ++k)
            if (t[k] * 100 < (k + 1) * c.byte_ns * 99) ++early;
        EXPECT_EQ(early, 0) << "bytes read sooner than the cable could bring them";
        const double expected = static_cast<double>(c.n) * static_cast<double>(c.byte_ns);
        const double elapsed = static_cast<double>(t.back());
        EXPECT_GE(elapsed, expected * 0.97) << "faster than byte_ns";
        // No upper bound here: on a loaded machine the reader itself can be
        // off its processor for longer than the whole run (seen with a CPU
        // hog per core); how close to byte_ns a reader keeps up is the
        // benchmark's question.
    }
}

TEST(SimPacing, FaultyBytesTakeTheirTimeOnTheWire) {
    // Catches a stray byte that arrives for free, or a dropped one that leaves the sender at once: the link's
    // time-outs under faults would be tested against a faster cable than byte_ns describes.
    const std::uint64_t byte_ns = 20000;
    {
        Pair m("", "stray=1,byte_ns=" + std::to_string(byte_ns), "stray");
        const int n = 100;  // 200 bytes on the wire: 4 ms
        m.a.enter_ecp(false);
        m.b.enter_ecp(true);
        const std::uint64_t start = now();
        int sent = 0, got = 0;
        while (got < 2 * n && now() - start < 10'000'000'000ull) {
            while (sent < n && !m.a.full()) m.a.put(static_cast<std::uint8_t>(sent++));
            while (!m.b.empty()) m.b.get(), ++got;
        }
        ASSERT_EQ(got, 2 * n);
        EXPECT_GE(now() - start, 2 * n * byte_ns * 99 / 100);
    }
    {
        Pair m("", "drop=1,byte_ns=" + std::to_string(byte_ns), "drop");
        const int n = 200;  // 4 ms before the last one has left the sender
        m.a.enter_ecp(false);
        m.b.enter_ecp(true);
        const std::uint64_t start = now();
        int sent = 0;
        while ((sent < n || !m.a.empty()) && now() - start < 10'000'000'000ull)
            while (sent < n && !m.a.full()) m.a.put(static_cast<std::uint8_t>(sent++));
        EXPECT_TRUE(m.a.empty());
        EXPECT_GE(now() - start, n * byte_ns * 99 / 100);
        EXPECT_TRUE(m.b.empty());
    }
}

TEST(SimPacing, AReadThatOutrunsTheCableFindsTheFifoEmpty) {
    // Catches a paced FIFO that shows bytes before they can have arrived, or shows them in a burst.
    const std::uint64_t byte_ns = 50'000'000;  // 50 ms: slow enough to outrun on a loaded machine
    Pair m("", "byte_ns=" + std::to_string(byte_ns));
    m.b.enter_ecp(true);
    m.a.enter_ecp(false);
    const std::uint64_t loaded = now();
    for (std::uint8_t v : {0x11, 0x22, 0x33, 0x44}) m.a.put(v);
    EXPECT_FALSE(m.a.empty());
    bool empty = m.b.empty();
    std::uint8_t got = m.b.get();
    if (now() - loaded < byte_ns * 9 / 10) {
        EXPECT_TRUE(empty) << "no byte can have crossed yet";
        EXPECT_EQ(got, 0x00) << "empty FIFO: the last byte read (none yet: 0) again";
    }
    // The first byte arrives after one byte time, and only the first.
    while (now() - loaded < byte_ns * 11 / 10) usleep(1000);
    const std::uint64_t looked = now();
    ASSERT_FALSE(m.b.empty());
    EXPECT_EQ(m.b.get(), 0x11);
    empty = m.b.empty();
    got = m.b.get();
    if (now() - loaded < byte_ns * 19 / 10 && looked - loaded < byte_ns * 19 / 10) {
        EXPECT_TRUE(empty) << "the second is still on the wire";
        EXPECT_EQ(got, 0x11) << "empty again: the last byte again";
    }
    // The rest follow, one byte time apart.
    std::vector<std::uint8_t> rest;
    while (rest.size() < 3 && now() - loaded < 5 * byte_ns + 2'000'000'000ull)
        if (!m.b.empty()) rest.push_back(m.b.get());
    EXPECT_EQ(rest, (std::vector<std::uint8_t>{0x22, 0x33, 0x44}));
    EXPECT_GE(now() - loaded, 4 * byte_ns);
}

TEST(SimPacing, IoNsMakesEveryAccessTakeAtLeastThatLong) {
    // Catches port accesses shorter than io_ns (a driver's "real bus" run would be faster than a real bus).
    // An access holds the bus for io_ns and the next one waits for it: after the first of a run, each one
    // ends io_ns after the one before at the soonest.
    const std::uint64_t io_ns = 100'000;
    Pair m("io_ns=" + std::to_string(io_ns), "");
    Port& p = m.a;
    struct Access { const char* what; std::function<void()> run; };
    const Access accesses[] = {
        {"DSR read", [&] { p.in(ECP_REG_DSR); }},
        {"DCR read", [&] { p.in(ECP_REG_DCR); }},
        {"DCR write", [&] { p.out(ECP_REG_DCR, 0x0C); }},
        {"ECR read", [&] { p.in(ECP_REG_ECR); }},
        {"ECR write", [&] { p.out(ECP_REG_ECR, 0x34); }},
        {"FIFO write", [&] { p.out(ECP_REG_FIFO, 0x55); }},
        {"FIFO read", [&] { p.in(ECP_REG_FIFO); }},
        {"cnfgB read", [&] { p.in(ECP_REG_CNFGB); }},
        {"an address without a register", [&] { p.in(0x003); }},
    };
    for (int mode : {ECP_MODE_PS2, ECP_MODE_ECP, ECP_MODE_TEST}) {
        p.out(ECP_REG_ECR, 0x34);
        p.mode(mode);
        for (const Access& a : accesses) {
            if (std::string(a.what) == "ECR write") continue;  // it would change the mode under test
            p.dsr();  // the bus is busy when the run starts
            for (int i = 0; i < 5; ++i) {
                std::uint64_t t0 = now();
                a.run();
                a.run();
                std::uint64_t took = now() - t0;
                EXPECT_GE(took, io_ns) << a.what << " in mode " << mode << ": the second of two began too soon";
            }
        }
    }
    std::uint64_t t0 = now();
    accesses[4].run();
    accesses[4].run();
    EXPECT_GE(now() - t0, io_ns) << "ECR write";
    // In a run: n accesses take n - 1 cycles and more.
    t0 = now();
    for (int i = 0; i < 101; ++i) p.dsr();
    EXPECT_GE(now() - t0, 100 * io_ns);
}

TEST(SimPacing, AByteWaitsOnTheWireForRoom) {
    // Catches a paced line that keeps the byte after a full receiver's in the sender's FIFO (the sender would see
    // its FIFO empty a byte late, and wait for it every load), or that makes the reader of a full FIFO wait another
    // byte time for the byte that has been on the wire all along.
    const std::uint64_t byte_ns = 20'000;
    Pair m("", "byte_ns=" + std::to_string(byte_ns));
    m.a.enter_ecp(false);
    m.b.enter_ecp(true);
    for (int i = 0; i < 17; ++i) m.a.put(static_cast<std::uint8_t>(i));
    const std::uint64_t give_up = now() + 5'000'000'000ull;
    while (!m.b.full() && now() < give_up) {
    }
    ASSERT_TRUE(m.b.full());
    EXPECT_TRUE(m.a.empty()) << "the 17th byte left the sender's FIFO as the 16th landed";
    const std::uint64_t later = now() + 2 * byte_ns;  // the 17th byte's own time is over
    while (now() < later) {
    }
    EXPECT_EQ(m.b.get(), 0);
    EXPECT_TRUE(m.b.full()) << "the byte on the wire lands as soon as there is room";
    for (int i = 1; i < 17; ++i) EXPECT_EQ(m.b.get(), i);
    EXPECT_TRUE(m.b.empty());
}

TEST(SimPacing, ASenderHoldsOnlyItsFifoUntilThePacedPeerReceives) {
    // Catches a sender towards a paced machine that, while the link is down, takes bytes past its FIFO's depth:
    // a driver that writes until full would never see full, and the extra bytes would cross once the link is up.
    Pair m("", "byte_ns=1000");
    m.a.enter_ecp(false);  // B stays in PS/2 mode: no link yet
    for (int i = 0; i < 40; ++i) m.a.put(static_cast<std::uint8_t>(i));
    EXPECT_TRUE(m.a.full());
    m.b.enter_ecp(true);
    std::vector<std::uint8_t> got;
    const std::uint64_t give_up = now() + 5'000'000'000ull;
    while (!m.a.empty() && now() < give_up)
        if (!m.b.empty()) got.push_back(m.b.get());
    const std::uint64_t settled = now() + 1'000'000;  // the last byte's time on the wire, and more
    while (now() < settled) {
    }
    while (!m.b.empty()) got.push_back(m.b.get());
    std::vector<std::uint8_t> expected(16);
    for (int i = 0; i < 16; ++i) expected[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(got, expected) << "the 16 bytes the FIFO held, and only those";
}

TEST(SimPacing, TwoProgramsMoveLoadsWholeOverAPacedLine) {
    // Catches a paced crossing point that one program sees move back after the other set the line going again:
    // a receiver that read a full FIFO's worth without a look would read a byte twice or a stale one, a sender
    // that filled an empty FIFO would see it overfill and lose a byte. Two processes, as the programs run; io_ns
    // makes every access look at the line on its own (no runs), so that the looks race the restarts often.
    const std::string cable = "cable=" + simtest::cable_name("paced-loads");
    constexpr int kLoads = 16384;
    Port receiver(cable + ",byte_ns=1000,io_ns=1");
    ASSERT_TRUE(receiver.machine()) << receiver.error();
    receiver.out(ECP_REG_ECR, 0x34);
    receiver.enter_ecp(true);
    const pid_t sender = fork();
    if (sender == 0) {
        Port p(cable + ",io_ns=1");
        if (!p.machine()) _exit(2);
        p.out(ECP_REG_ECR, 0x34);
        p.enter_ecp(false);
        std::uint8_t next = 0;
        for (int load = 0; load < kLoads; ++load) {
            while (!p.empty()) {
            }
            for (int i = 0; i < 16; ++i) p.put(next++);
        }
        while (!p.empty()) {
        }
        p.unplug();
        _exit(0);
    }
    ASSERT_GT(sender, 0);
    std::uint8_t expect = 0;
    int wrong = 0;
    const std::uint64_t give_up = now() + 20'000'000'000ull;
    for (int load = 0; load < kLoads && now() < give_up; ++load) {
        while (!receiver.full() && now() < give_up) {
        }
        for (int i = 0; i < 16; ++i, ++expect)
            if (receiver.get() != expect && wrong++ < 5) ADD_FAILURE() << "load " << load << " byte " << i;
    }
    EXPECT_EQ(wrong, 0);
    int status = 0;
    ASSERT_EQ(waitpid(sender, &status, 0), sender);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
