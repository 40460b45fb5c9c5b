// The cable's byte path held to its rule: a seeded generator drives both
// ends of one cable with random access sequences (FIFO writes and reads in
// runs, string writes, ECR and status looks, mode and direction changes,
// steps of the line clock) on lines of random depths, paces and faults. At
// every step what the fast path answered (a byte, a write taken or refused,
// an ECR value) and what every reader shows (the cable tool's level, ECR and
// byte counts, the data lines) must equal the crossing rule computed the
// slow way, byte by byte, under the cable's mutex, from the true positions
// (a run's private ones included). Catches a fast path or run that reads a
// byte before it crossed or after it was refused, takes a byte into a full
// FIFO or refuses one with room, or shows a level the rule does not give.
//
// The library under test is built with a line clock that this test steps
// (PECP_SIM_TEST_CLOCK), so a seed replays exactly. LINE_DIFF_SEEDS=N runs N
// seeds from LINE_DIFF_SEED (1), LINE_DIFF_STEPS=N steps each; a failing
// seed prints the command that replays it alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <sstream>
#include <string>

#include "sim/internal.h"
#include "sim_test_util.h"

namespace {
std::uint64_t g_now = 1'000'000'000'000;  // ns on every line's clock
}  // namespace

std::uint64_t sim::line_now() { return g_now; }

namespace {

using sim::CableLock;
using sim::Line;
using sim::Machine;
using simtest::Port;

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Where a line's positions truly stand: W and R as the two machines hold
// them (a run's own while it runs), X by the rule computed the slow way.
struct Truth {
    std::uint64_t w, r, x;
    bool wire;           // the byte at X is on the wire
    std::int64_t holds;  // bytes the sender's FIFO holds, unclamped
    std::int64_t held;   // bytes the receiver's FIFO holds, unclamped
};

// The rule the slow way: bytes from R on cross one by one while the sender
// has one, the receiver has room and (on a paced line) the clock has run
// its time; a stopped or faulty line holds X where it stands.
Truth slow_rule(const Line& d, std::uint64_t w, std::uint64_t r) {
    const std::uint32_t ctl = d.ctl.load();
    Truth t{w, r, 0, false, 0, 0};
    const bool running = (ctl & sim::CTL_ACTIVE) && !(ctl & sim::CTL_FAULTY);
    if (!running) {
        t.x = d.x.load();
    } else {
        const std::int64_t depth = d.recv_depth.load();
        const bool clocked = (ctl & sim::CTL_SLOW) && d.byte_ns;
        const std::uint64_t base = d.line_base.load(), origin = d.line_origin.load();
        const std::uint64_t ran_ns = g_now > origin ? g_now - origin : 0;
        auto clock_lets = [&](std::uint64_t p) {
            if (!clocked || static_cast<std::int64_t>(p - base) < 0) return true;
            return (p - base + 1) * d.byte_ns <= ran_ns;
        };
        std::uint64_t x = r;
        while (static_cast<std::int64_t>(w - x) > 0 && static_cast<std::int64_t>(x - r) < depth && clock_lets(x)) ++x;
        t.x = x;
        t.wire = (ctl & sim::CTL_SLOW) && static_cast<std::int64_t>(w - x) > 0;
    }
    t.holds = static_cast<std::int64_t>(t.w - t.x) - (t.wire ? 1 : 0);
    t.held = static_cast<std::int64_t>(t.x - t.r);
    return t;
}

std::int64_t clamp(std::int64_t v, std::int64_t hi) { return v < 0 ? 0 : v > hi ? hi : v; }

std::uint8_t slow_ecr_bits(std::int64_t level, int depth, bool nofull) {
    if (level == 0) return ECP_ECR_EMPTY;
    if (level >= depth && !nofull) return ECP_ECR_FULL;
    return 0;
}

class Drive {
public:
    Drive(unsigned seed, unsigned steps) : seed_(seed), steps_(steps), rng_(seed) {}

    // False with `why` at the first step where the fast path and the rule differ.
    bool go(std::string& why) {
        const std::string cable = "cable=" + simtest::cable_name("s" + std::to_string(seed_));
        for (int e = 0; e < 2; ++e) {
            settings_[e] = cable + ",fifo=" + std::to_string(pick({1, 2, 3, 4, 16, 17, 64})) +
                           ",byte_ns=" + std::to_string(pick({0, 0, 0, 1, 7, 100, 1000}));
            if (chance(8)) settings_[e] += ",nofull=1";
            if (chance(8)) settings_[e] += ",trace=/dev/null";  // every access through the full path
            if (chance(4)) {
                settings_[e] += ",seed=" + std::to_string(seed_) + ",corrupt=" + pick_text({"0", "0.1", "0.5"}) +
                                ",drop=" + pick_text({"0", "0.1", "0.3"}) + ",stray=" + pick_text({"0", "0.1", "0.3"});
            }
            if (!port_[e].plug(settings_[e])) return fail(why, "cannot plug in: " + port_[e].error());
            port_[e].out(ECP_REG_ECR, 0x34);
        }
        for (step_ = 0; step_ < steps_; ++step_) {
            const int e = static_cast<int>(next() % 2);
            const int op = static_cast<int>(next() % 100);
            const int streak = chance(3) ? 1 + static_cast<int>(next() % 40) : 1;
            for (int i = 0; i < streak; ++i)
                if (!act(e, op, why)) return false;
            if (!check_readers(why)) return false;
        }
        return true;
    }

private:
    std::uint64_t next() { return rng_(); }
    bool chance(int one_in) { return next() % static_cast<unsigned>(one_in) == 0; }
    int pick(std::initializer_list<int> v) { return v.begin()[next() % v.size()]; }
    std::string pick_text(std::initializer_list<const char*> v) { return v.begin()[next() % v.size()]; }

    Machine* m(int e) { return port_[e].machine(); }
    sim::Cable* cable() { return m(0)->cable; }
    // Line e carries the bytes from end e to end 1 - e.
    Truth truth(int line) {
        Machine* sender = m(line);
        Machine* receiver = m(1 - line);
        const Line& d = cable()->line[line];
        const std::uint64_t w = sender->send.open ? sender->send.pos : d.w.load();
        const std::uint64_t r = receiver->recv.open ? receiver->recv.pos : d.r.load();
        return slow_rule(d, w, r);
    }
    Truth published(int line) {
        const Line& d = cable()->line[line];
        return slow_rule(d, d.w.load(), d.r.load());
    }
    bool faulty(int line) { return cable()->line[line].ctl.load() & sim::CTL_FAULTY; }
    int mode(int e) { return m(e)->me->ecr >> ECP_ECR_MODE_SHIFT; }
    bool reverse(int e) { return sim::reverse_in(mode(e), m(e)->me->dcr); }
    int depth(int e) { return m(e)->me->hw.fifo; }
    // The level of end e's FIFO by the rule, from `t` of the line its FIFO holds.
    std::int64_t level(int e, const Truth& t) {
        if (mode(e) == ECP_MODE_TEST) return m(e)->me->test_level;
        if (mode(e) != ECP_MODE_ECP) return 0;
        return reverse(e) ? clamp(t.held, depth(e)) : clamp(t.holds, depth(e));
    }
    int fifo_line(int e) { return reverse(e) ? 1 - e : e; }

    bool fail(std::string& why, const std::string& what) {
        std::ostringstream s;
        s << "seed " << seed_ << " step " << step_ << ": " << what << "\n  A: " << settings_[0]
          << "\n  B: " << settings_[1] << "\n  last accesses:";
        for (const std::string& h : history_) s << "\n    " << h;
        s << "\n  replay: LINE_DIFF_SEED=" << seed_ << " LINE_DIFF_SEEDS=1 LINE_DIFF_STEPS=" << steps_
          << " build/tests/sim_line_diff_test";
        why = s.str();
        return false;
    }
    void note(int e, const std::string& what) {
        history_.push_back(std::string(e ? "B " : "A ") + what + " at t=" + std::to_string(g_now));
        if (history_.size() > 12) history_.pop_front();
    }

    bool act(int e, int op, std::string& why) {
        Port& p = port_[e];
        if (op < 28) return write(e, op < 3, why);
        if (op < 56) return read(e, why);
        if (op < 70) return look_ecr(e, why);
        if (op < 74) {
            const int n = 1 + static_cast<int>(next() % 20);
            std::uint8_t bytes[20];
            for (int i = 0; i < n; ++i) bytes[i] = value_++;
            note(e, "string of " + std::to_string(n));
            sim::io_write_string(m(e), static_cast<std::uint16_t>(p.config().base + ECP_REG_FIFO), bytes,
                                 static_cast<std::size_t>(n));
            return true;
        }
        if (op < 77) {
            note(e, "DSR read");
            p.dsr();
            return true;
        }
        if (op < 80) {
            note(e, "settle");
            sim::machine_settle();
            return true;
        }
        if (op < 85) {
            const int to = pick({ECP_MODE_PS2, ECP_MODE_PS2, ECP_MODE_ECP, ECP_MODE_ECP, ECP_MODE_TEST, ECP_MODE_SPP,
                                 ECP_MODE_CONFIG});
            const std::uint8_t low = static_cast<std::uint8_t>(pick({0x14, 0x14, 0x10, 0x04, 0x00, 0x18}));
            note(e, "ECR write mode " + std::to_string(to));
            p.out(ECP_REG_ECR, static_cast<std::uint8_t>(to << ECP_ECR_MODE_SHIFT | low));
            return true;
        }
        if (op < 89) {
            note(e, "direction turned");
            p.out(ECP_REG_DCR, static_cast<std::uint8_t>(p.dcr() ^ ECP_DCR_REVERSE));
            return true;
        }
        if (op < 91) {
            note(e, "data register write");
            p.out(ECP_REG_DATA, value_++);
            return true;
        }
        // The line's clock moves on: by nothing much, a byte's time, or many.
        const std::uint64_t byte_ns = std::max<std::uint64_t>(1, cable()->line[1 - e].byte_ns);
        const std::uint64_t step = pick({1, 2, 3, 4, 5, 50, 1000}) * byte_ns / 2 + (chance(2) ? 0 : next() % 3);
        g_now += step;
        note(e, "clock +" + std::to_string(step));
        return true;
    }

    bool write(int e, bool command, std::string& why) {
        const bool ecp_forward = mode(e) == ECP_MODE_ECP && !reverse(e);
        const bool slow = faulty(e);
        Truth before;
        {
            CableLock lock(cable());
            before = truth(e);
        }
        const std::uint8_t v = value_++;
        note(e, std::string(command ? "ecpAFifo" : "FIFO") + " write " + std::to_string(v));
        port_[e].out(command ? ECP_REG_DATA : ECP_REG_FIFO, v);
        if (!ecp_forward) return true;
        CableLock lock(cable());
        const Truth after = truth(e);
        const bool taken = after.w == before.w + 1;
        if (!taken && after.w != before.w) return fail(why, "a write moved W by " + std::to_string(after.w - before.w));
        if (taken && cable()->line[e].ring[before.w & sim::kRingMask].v != v)
            return fail(why, "the byte taken is not in the ring at W");
        if (slow) {
            // A faulty line moves its due bytes first: judged by what is left.
            if (taken && after.holds > depth(e)) return fail(why, "a faulty line took a byte into a full FIFO");
            if (!taken && after.holds < depth(e)) return fail(why, "a faulty line refused a byte with room");
            return true;
        }
        const bool room = before.holds < depth(e);
        if (taken != room)
            return fail(why, std::string(taken ? "took a byte into a full FIFO" : "refused a byte with room") +
                                 " (the sender holds " + std::to_string(before.holds) + ")");
        return true;
    }

    bool read(int e, std::string& why) {
        const bool ecp_reverse = mode(e) == ECP_MODE_ECP && reverse(e);
        const int line = 1 - e;
        const bool slow = faulty(line);
        Truth before;
        std::uint8_t expected = m(e)->me->last_read;
        {
            CableLock lock(cable());
            before = truth(line);
            if (before.held > 0) expected = cable()->line[line].ring[before.r & sim::kRingMask].v;
        }
        note(e, "FIFO read");
        const std::uint8_t got = port_[e].get();
        if (!ecp_reverse) return true;
        CableLock lock(cable());
        const Truth after = truth(line);
        if (slow) {
            if (after.held < 0) return fail(why, "a faulty line read past the crossing point");
            return true;
        }
        if (got != expected)
            return fail(why, "read " + std::to_string(got) + ", the rule gives " + std::to_string(expected) +
                                 " (the receiver holds " + std::to_string(before.held) + ")");
        if (after.r != before.r + (before.held > 0 ? 1 : 0)) return fail(why, "a read moved R wrongly");
        return true;
    }

    bool look_ecr(int e, std::string& why) {
        const std::uint8_t stored = m(e)->me->ecr;
        const bool slow = mode(e) == ECP_MODE_ECP && faulty(fifo_line(e));
        note(e, "ECR read");
        const std::uint8_t got = port_[e].ecr();
        CableLock lock(cable());
        const std::int64_t lvl = level(e, truth(fifo_line(e)));
        const std::uint8_t bits = slow_ecr_bits(lvl, depth(e), m(e)->me->hw.nofull);
        if ((got & 3) != bits)
            return fail(why, "ECR bits 1..0 read " + std::to_string(got & 3) + ", the rule gives " +
                                 std::to_string(bits) + " at level " + std::to_string(lvl));
        const bool eligible = !(stored & (ECP_ECR_SERVICE_INTR | ECP_ECR_DMA_EN)) &&
                              (mode(e) == ECP_MODE_ECP || mode(e) == ECP_MODE_TEST);
        if (eligible && !slow) {
            const bool due = sim::service_due(reverse(e), static_cast<int>(lvl), depth(e));
            if (static_cast<bool>(got & ECP_ECR_SERVICE_INTR) != due)
                return fail(why, "serviceIntr read " + std::to_string((got >> 2) & 1) + " at level " +
                                     std::to_string(lvl));
        }
        if (slow && sim::byte_due(&cable()->line[fifo_line(e)], g_now))
            return fail(why, "an ECR read of a faulty line left a due byte unmoved");
        return true;
    }

    // What the other program and the cable tool see: the published
    // positions by the same rule. And the line invariants.
    bool check_readers(std::string& why) {
        CableLock lock(cable());
        for (int e = 0; e < 2; ++e) {
            const Truth t = truth(e);
            const Line& d = cable()->line[e];
            // A paced line stopped with a byte on the wire holds it in the
            // sender again: one more than its depth, until the link is up.
            const bool stopped = !(d.ctl.load() & sim::CTL_ACTIVE);
            const std::int64_t room = d.send_depth.load() + (stopped && (d.ctl.load() & sim::CTL_SLOW) ? 1 : 0);
            if (t.held < 0 || t.holds < 0 || t.held > d.recv_depth.load() || t.holds > room)
                return fail(why, "line " + std::to_string(e) + " outside its FIFOs: W-X " +
                                     std::to_string(static_cast<std::int64_t>(t.w - t.x)) + ", X-R " +
                                     std::to_string(t.held));
        }
        for (int e = 0; e < 2; ++e) {
            sim::EndView view;
            sim::chip_describe(cable(), e, view);
            const Truth out = published(e), in = published(1 - e);
            const std::int64_t lvl = level(e, reverse(e) ? in : out);
            if (view.fifo_level != lvl)
                return fail(why, std::string(e ? "B" : "A") + ": the cable tool shows level " +
                                     std::to_string(view.fifo_level) + ", the rule gives " + std::to_string(lvl));
            if ((view.ecr & 3) != slow_ecr_bits(lvl, depth(e), m(e)->me->hw.nofull))
                return fail(why, "the cable tool's ECR bits differ from the rule");
            if (view.sent != out.x - sim::kPositionStart)
                return fail(why, "the cable tool's count of bytes sent differs from the rule");
            if (mode(e) == ECP_MODE_ECP && !reverse(e)) {
                const Line& d = cable()->line[e];
                int lines = m(e)->me->data;
                if (out.wire) lines = d.ring[out.x & sim::kRingMask].v;
                else if (static_cast<std::int64_t>(out.x - m(e)->me->lines_from) > 0)
                    lines = d.ring[(out.x - 1) & sim::kRingMask].v;
                if (sim::data_driven(cable(), e) != lines)
                    return fail(why, std::string(e ? "B" : "A") + " drives " +
                                         std::to_string(sim::data_driven(cable(), e)) + " on the data lines, the rule gives " +
                                         std::to_string(lines));
            }
        }
        return true;
    }

    unsigned seed_, steps_, step_ = 0;
    std::mt19937_64 rng_;
    Port port_[2];
    std::string settings_[2];
    std::uint8_t value_ = 0;
    std::deque<std::string> history_;
};

TEST(SimLineDiff, FastPathAndRuleAgreeAtEveryStep) {
    const unsigned first = env_number("LINE_DIFF_SEED", 1);
#ifdef NDEBUG
    constexpr unsigned kSeeds = 800;  // about two seconds
#else
    constexpr unsigned kSeeds = 100;  // an unoptimised, sanitised build is some thirty times slower
#endif
    const unsigned seeds = env_number("LINE_DIFF_SEEDS", kSeeds);
    const unsigned steps = env_number("LINE_DIFF_STEPS", 3000);
    int failed = 0;
    for (unsigned seed = first; seed < first + seeds && failed < 3; ++seed) {
        std::string why;
        Drive run(seed, steps);
        if (!run.go(why)) {
            ADD_FAILURE() << why;
            ++failed;
        }
    }
}

}  // namespace
