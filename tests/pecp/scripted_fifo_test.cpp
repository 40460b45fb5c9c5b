// FIFO transfer and the packet waits access by access, on the scripted PC.
// Catches a writer that looks at the ECR inside a load or not once per load,
// a tail written byte by byte instead of as one string output, a reader tail
// that does not await each byte, a wait that reads the clock before the
// FIFO, trusts the FIFO over the final clock reading, or compares ticks so
// that the counter's wrap ends it at once, and a header resynchronisation
// that takes a byte without awaiting it or more than one FIFO read per shift.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ecp_port.h"
#include "pecp/packet.h"
#include "tests/pecp/scripted_port.h"

namespace {

using scripted::Log;

std::string joined(const Log& log) {
    std::string text;
    for (const auto& a : log) text += a + "\n";
    return text;
}

void append(Log& log, std::initializer_list<const char*> accesses) { log.insert(log.end(), accesses.begin(), accesses.end()); }

void append_n(Log& log, const std::string& access, int n) {
    for (int i = 0; i < n; ++i) log.push_back(access);
}

class ScriptedFifo : public ::testing::Test {
protected:
    void SetUp() override {
        scripted::reset();
        pecp_base = 0x378;
        pecp_fifo_size = 16;
        port().present = true;
        port().depth = 16;
    }
    scripted::Machine& m() { return scripted::machine(); }
    scripted::Port& port() { return m().at(0x378); }

    // ECP forward; the peer takes every byte by the next ECR read.
    void sending(bool drains = true) {
        port().ecr = 0x74;
        port().dcr = 0x04;
        if (drains) m().before_ecr_read = [](scripted::Port& p) { p.count = 0; };
    }
    // ECP reverse, `bytes` on their way.
    void receiving(const std::vector<std::uint8_t>& bytes) {
        port().ecr = 0x74;
        port().dcr = 0x20;
        port().cable.assign(bytes.begin(), bytes.end());
    }
};

std::vector<std::uint8_t> run_of(int n) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xA5);
    return v;
}

}  // namespace

// One status check per load and a burst of byte writes; a tail as one
// string output with its own deadline; a run of whole loads ends waiting for
// the FIFO to drain. Every wait that finds the FIFO ready at once reads the
// clock only for its deadline and for the final check.
TEST_F(ScriptedFifo, WriterPacing) {
    struct Case {
        const char* what;
        int fifo, len;
        int loads, tail;  // what the run must be cut into
    };
    const Case cases[] = {
        {"four whole loads", 16, 64, 4, 0},  {"one load", 16, 16, 1, 0},
        {"loads and a tail", 16, 40, 2, 8},  {"one short of a load", 16, 15, 0, 15},
        {"nothing", 16, 0, 0, 0},            {"4000 bytes, 12-byte FIFO", 12, 4000, 333, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        pecp_fifo_size = c.fifo;
        port().depth = c.fifo;
        sending();
        const auto data = run_of(c.len);
        ASSERT_EQ(pecp_write(data.data(), c.len), PECP_OK);
        Log expect;
        for (int i = 0; i < c.loads; ++i) {
            append(expect, {"ticks", "in ECR", "ticks"});
            append_n(expect, "out FIFO 0xA5", c.fifo);
        }
        if (c.tail > 0 || c.loads == 0) {
            append(expect, {"ticks", "in ECR", "ticks"});
            if (c.tail > 0) expect.push_back("outs FIFO " + std::to_string(c.tail));
        }
        append(expect, {"in ECR", "ticks"});
        EXPECT_EQ(joined(m().log), joined(expect));
        EXPECT_EQ(m().written, data);
    }
}

// A full FIFO is one load read without a look at the ECR; each byte of a
// tail is awaited on its own. Length 0 touches nothing.
TEST_F(ScriptedFifo, ReaderPacing) {
    struct Case {
        const char* what;
        int len, loads, tail;
    };
    const Case cases[] = {
        {"two loads and a tail", 40, 2, 8}, {"one load", 16, 1, 0}, {"tail only", 3, 0, 3}, {"nothing", 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::vector<std::uint8_t> bytes(64);
        for (int i = 0; i < 64; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 1);
        receiving(bytes);
        std::vector<std::uint8_t> got(64, 0xEE);
        ASSERT_EQ(pecp_read(got.data(), c.len), PECP_OK);
        Log expect;
        for (int i = 0; i < c.loads; ++i) {
            append(expect, {"ticks", "in ECR", "ticks"});
            append_n(expect, "in FIFO", 16);
        }
        for (int i = 0; i < c.tail; ++i) append(expect, {"ticks", "in ECR", "ticks", "in FIFO"});
        EXPECT_EQ(joined(m().log), joined(expect));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + c.len, bytes.begin()));
        EXPECT_EQ(got[static_cast<std::size_t>(c.len)], 0xEE);
    }
}

// The clock read after the loop alone decides: a FIFO that came ready on the
// tick of the deadline is a time-out, one that came ready a tick before is
// not. The deadline is the start plus 3, whatever the counter's wrap.
TEST_F(ScriptedFifo, FinalClockReadingDecides) {
    struct Case {
        plat_ticks_t start, in_loop, after;
        int result;
    };
    const Case cases[] = {
        {100, 102, 103, PECP_E_TIMEOUT},
        {100, 102, 102, PECP_OK},
        {0xFFFFFFFEu, 0, 1, PECP_E_TIMEOUT},
        {0xFFFFFFFEu, 0, 0, PECP_OK},
        {0xFFFFFFFDu, 0xFFFFFFFFu, 0xFFFFFFFFu, PECP_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start << " " << c.in_loop << " " << c.after);
        SetUp();
        sending(false);
        port().count = 3;  // not empty at the first look, empty at the second
        int ecr_reads = 0;
        m().before_ecr_read = [&ecr_reads](scripted::Port& p) {
            if (++ecr_reads >= 2) p.count = 0;
        };
        m().ticks = [c](int i) { return i == 0 ? c.start : i == 1 ? c.in_loop : c.after; };
        const auto data = run_of(4);
        EXPECT_EQ(pecp_write_tail(data.data(), 4), c.result);
        if (c.result == PECP_E_TIMEOUT) {
            EXPECT_EQ(joined(m().log), "ticks\nin ECR\nticks\nin ECR\nticks\n") << "nothing written after a time-out";
        } else {
            EXPECT_EQ(scripted::count(m().log, "outs FIFO 4"), 1);
        }
    }
}

// A FIFO that never drains: the wait runs until the clock reaches the start
// plus 3 and no further, also across the counter's wrap.
TEST_F(ScriptedFifo, WaitsLastThreeTicksAcrossTheWrap) {
    for (plat_ticks_t start : {plat_ticks_t{500}, plat_ticks_t{0xFFFFFFFEu}, plat_ticks_t{0xFFFFFFFDu}}) {
        SCOPED_TRACE(testing::Message() << std::hex << start);
        SetUp();
        sending(false);
        port().count = 16;
        m().ticks = [start](int i) { return start + static_cast<plat_ticks_t>(i); };
        const auto data = run_of(16);
        EXPECT_EQ(pecp_write(data.data(), 16), PECP_E_TIMEOUT);
        // Deadline read, then in the loop start+1, +2, +3 (reached), then the final reading.
        EXPECT_EQ(scripted::count(m().log, "in ECR"), 3);
        EXPECT_EQ(m().tick_reads, 5);
        EXPECT_EQ(scripted::count(m().log, "out FIFO"), 0);
    }
}

// A tail byte that does not come: its own 3-tick budget, then a time-out
// with the bytes that came in the buffer.
TEST_F(ScriptedFifo, ReadTailTimesOutOnTheMissingByte) {
    receiving({0x11, 0x22});
    m().ticks = [](int i) { return static_cast<plat_ticks_t>(7000 + i / 4); };
    std::uint8_t got[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(pecp_read(got, 5), PECP_E_TIMEOUT);
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(got[1], 0x22);
    EXPECT_EQ(got[2], 0xEE);
    EXPECT_EQ(scripted::count(m().log, "in FIFO"), 2);
}

namespace {

// A header-only packet as a sender puts it on the cable, after `strays`
// bytes of line noise.
std::vector<std::uint8_t> packet_bytes(int strays, pkt_header* sent) {
    pkt_header h{};
    h.magic = PKT_MAGIC;
    h.command = PKT_HELLO;
    h.unit_size = 16;
    h.serial = 0x0A0B0C0D;
    h.checksum = pkt_checksum(&h);
    *sent = h;
    std::vector<std::uint8_t> bytes;
    const std::uint8_t noise[] = {0x00, 0xFF, 0x66};
    for (int i = 0; i < strays; ++i) bytes.push_back(noise[i]);
    std::uint8_t wire[PKT_HEADER_SIZE];
    pkt_encode(&h, wire);
    bytes.insert(bytes.end(), wire, wire + PKT_HEADER_SIZE);
    return bytes;
}

}  // namespace

// Each shift of the resynchronisation awaits its byte as every byte of a
// header tail is awaited (a clock reading, the ECR until the FIFO holds the
// byte, the final clock reading, one FIFO read): one and two stray bytes
// are taken, a third is refused after two shifts.
TEST_F(ScriptedFifo, ResyncAwaitsEachByteOfAShift) {
    struct Case {
        int strays, result, shifts;
    };
    const Case cases[] = {{0, PECP_OK, 0}, {1, PECP_OK, 1}, {2, PECP_OK, 2}, {3, PECP_E_HEADER, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.strays << " stray bytes");
        SetUp();
        port().ecr = 0x34;
        port().dcr = 0x21;  // listening
        port().dsr = 0x20;  // the peer requests
        pkt_header sent;
        const auto bytes = packet_bytes(c.strays, &sent);
        m().before_ecr_read = [&bytes](scripted::Port& p) {
            // The peer's bytes flow once this side is in ECP reverse mode.
            if (p.mode() == PECP_MODE_ECP && (p.dcr & ECP_DCR_REVERSE) && p.cable.empty() && p.incoming.empty())
                p.cable.assign(bytes.begin(), bytes.end());
        };
        pkt_header got;
        std::memset(&got, 0xEE, sizeof got);
        std::int32_t len = -7;
        std::uint8_t buf[16];
        EXPECT_EQ(pkt_recv(&got, buf, static_cast<std::int32_t>(sizeof buf), &len), c.result);

        // After the 16 reads of the header load: the shifts, then the port
        // goes back to listening (an ECR read first).
        const Log& log = m().log;
        std::size_t at = 0;
        int fifo_reads = 0;
        for (; at < log.size() && fifo_reads < 16; ++at)
            if (log[at] == "in FIFO") ++fifo_reads;
        ASSERT_EQ(fifo_reads, 16) << joined(log);
        const Log shift{"ticks", "in ECR", "ticks", "in FIFO"};
        int shifts = 0;
        while (at + shift.size() <= log.size() && Log(log.begin() + at, log.begin() + at + shift.size()) == shift) {
            ++shifts;
            at += shift.size();
        }
        EXPECT_EQ(shifts, c.shifts) << joined(log);
        ASSERT_LT(at, log.size());
        EXPECT_NE(log[at], "ticks");
        if (c.result == PECP_OK) {
            EXPECT_EQ(std::memcmp(&got, &sent, sizeof got), 0);
            EXPECT_EQ(len, 0);
        }
        EXPECT_EQ(port().dcr & 0x2F, 0x21) << "listening again";
    }
}

// The line-state waits: the state seen on the tick of the deadline is too
// late; seen a tick before, the exchange goes on.
TEST_F(ScriptedFifo, PeerStateOnTheDeadlineTickIsTooLate) {
    struct Case {
        plat_ticks_t start, in_loop, after;
        int result;
    };
    // The header cannot drain afterwards: a send that went on ends in a FIFO time-out.
    const Case cases[] = {
        {500, 504, 505, PECP_E_NOACK},
        {500, 504, 504, PECP_E_TIMEOUT},
        {0xFFFFFFFDu, 1, 2, PECP_E_NOACK},
        {0xFFFFFFFDu, 1, 1, PECP_E_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start << " " << c.in_loop << " " << c.after);
        SetUp();
        port().ecr = 0x34;
        port().dcr = 0x21;
        port().dsr = 0x00;  // the peer listens
        int dsr_reads = 0;
        m().before_dsr_read = [&dsr_reads](scripted::Port& p) {
            if (++dsr_reads == 2) p.dsr = 0x40;  // ready at the second look
        };
        m().ticks = [c](int i) {
            if (i == 0) return c.start;
            if (i == 1) return c.in_loop;
            if (i == 2) return c.after;
            return static_cast<plat_ticks_t>(c.after + static_cast<plat_ticks_t>(i));
        };
        pkt_header h;
        pkt_init_hello(&h);
        EXPECT_EQ(pkt_send(&h, nullptr, 0), c.result);
        EXPECT_GE(dsr_reads, 2);
        EXPECT_EQ(scripted::count(m().log, "out FIFO") > 0, c.result != PECP_E_NOACK);
        EXPECT_EQ(port().dcr & 0x2F, 0x21) << "listening after the abort";
    }
}
