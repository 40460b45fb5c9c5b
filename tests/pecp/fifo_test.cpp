// FIFO block transfer between two simulated ports in ECP mode, forward into
// reverse. Catches a load or tail that loses, repeats or reorders bytes, a
// remainder sent twice or not at all, a reader that uses the writer's depth,
// a writer that returns before its FIFO drained, and waits that never end or
// end at once (including across the tick counter's wrap).
#include <gtest/gtest.h>

#include <array>

#include "common/ecp_port.h"
#include "pecp/pecp.h"
#include "platform/platform.h"
#include "tests/pecp/forked_pcs.h"

namespace {

constexpr std::int32_t kMaxRun = 4000;

std::uint8_t data_byte(std::int32_t i) { return static_cast<std::uint8_t>(i * 31 + 7 + (i >> 8)); }

struct Report {
    int flags;
    int result;
    std::int32_t mismatches;        // reader: bytes not as written
    std::int32_t first_mismatch;
    std::uint32_t elapsed_ticks;
    std::uint8_t ecr_after;
    bool untouched_past_end;        // reader: nothing written past the run
};

struct Transfer {
    std::string writer_sim, reader_sim;
    std::int32_t write_len, read_len;
};

// The writer pushes write_len bytes, the reader takes read_len; both in the
// matching ECP state before either starts.
std::vector<Report> transfer(const std::string& cable, const Transfer& run) {
    const std::int32_t write_len = run.write_len, read_len = run.read_len;
    pcs::Pc<Report> writer{run.writer_sim, [write_len](Report& r) {
                                        r.flags = pcs::bring_up();
                                        std::array<std::uint8_t, kMaxRun> data;
                                        for (std::int32_t i = 0; i < kMaxRun; ++i) data[i] = data_byte(i);
                                        pecp_start_send();
                                        pcs::sync_point();
                                        plat_ticks_t t0 = plat_ticks();
                                        r.result = pecp_write(data.data(), write_len);
                                        r.elapsed_ticks = tick_elapsed(plat_ticks(), t0);
                                        r.ecr_after = pcs::reg_in(ECP_REG_ECR);
                                        pcs::sync_point();
                                        pecp_listen();
                                    }};
    pcs::Pc<Report> reader{run.reader_sim, [read_len](Report& r) {
                                        r.flags = pcs::bring_up();
                                        std::array<std::uint8_t, kMaxRun + 64> buf;
                                        buf.fill(0xEE);
                                        pecp_start_receive();
                                        pcs::sync_point();
                                        plat_ticks_t t0 = plat_ticks();
                                        r.result = pecp_read(buf.data(), read_len);
                                        r.elapsed_ticks = tick_elapsed(plat_ticks(), t0);
                                        r.ecr_after = pcs::reg_in(ECP_REG_ECR);
                                        r.first_mismatch = -1;
                                        for (std::int32_t i = 0; i < read_len; ++i) {
                                            if (buf[i] != data_byte(i)) {
                                                if (r.first_mismatch < 0) r.first_mismatch = i;
                                                ++r.mismatches;
                                            }
                                        }
                                        r.untouched_past_end = true;
                                        for (std::int32_t i = read_len; i < kMaxRun + 64; ++i)
                                            if (buf[i] != 0xEE) r.untouched_past_end = false;
                                        pcs::sync_point();
                                        pecp_listen();
                                    }};
    return pcs::run<Report>(cable, {writer, reader});
}

}  // namespace

// A slow tick keeps every 3-tick budget far beyond what a loaded machine
// might steal from one process.
TEST(Fifo, RunsOfEveryShape) {
    struct Case {
        const char* what;
        const char* writer_fifo;
        const char* reader_fifo;
        std::int32_t len;
    };
    const Case cases[] = {
        {"whole loads, no tail", "fifo=16", "fifo=16", 64},
        {"one load", "fifo=16", "fifo=16", 16},
        {"one short of a load: tails only", "fifo=16", "fifo=16", 15},
        {"one byte", "fifo=16", "fifo=16", 1},
        {"nothing", "fifo=16", "fifo=16", 0},
        {"4000 bytes, 250 loads", "fifo=16", "fifo=16", 4000},
        {"4000 bytes, 333 loads and a tail of 4", "fifo=12", "fifo=12", 4000},
        {"deeper writer", "fifo=32", "fifo=16", 4000},
        {"deeper reader", "fifo=16", "fifo=32", 4000},
        {"odd depths and a tail", "fifo=9", "fifo=13", 1001},
        {"deep FIFOs", "fifo=255", "fifo=255", 4000},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Transfer run{std::string(c.writer_fifo) + ",tick_hz=4", std::string(c.reader_fifo) + ",tick_hz=4", c.len,
                c.len};
        auto r = transfer(pcs::cable_name(std::to_string(row++)), run);
        EXPECT_EQ(r[0].flags, 0);
        EXPECT_EQ(r[1].flags, 0);
        EXPECT_EQ(r[0].result, PECP_OK);
        EXPECT_EQ(r[1].result, PECP_OK);
        EXPECT_EQ(r[1].mismatches, 0) << "first at " << r[1].first_mismatch;
        EXPECT_TRUE(r[1].untouched_past_end);
        // A writer returns only once every byte has left its FIFO; both
        // ports stay in ECP mode.
        EXPECT_EQ(r[0].ecr_after, 0x75) << std::hex << int(r[0].ecr_after);
        EXPECT_EQ(r[1].ecr_after, 0x75) << std::hex << int(r[1].ecr_after);
    }
}

// The writer's FIFO stops draining: one 3-tick budget, then a time-out.
TEST(Fifo, WriterTimesOutWhenPeerTakesNothing) {
    for (const char* clock : {"tick_hz=182", "tick_hz=182,ticks0=0xFFFFFFFE"}) {
        SCOPED_TRACE(clock);
        pcs::Pc<Report> writer{clock, [](Report& r) {
                                            r.flags = pcs::bring_up();
                                            std::array<std::uint8_t, kMaxRun> data{};
                                            pecp_start_send();
                                            plat_ticks_t t0 = plat_ticks();
                                            r.result = pecp_write(data.data(), 4000);
                                            r.elapsed_ticks = tick_elapsed(plat_ticks(), t0);
                                            r.ecr_after = pcs::reg_in(ECP_REG_ECR);
                                            pecp_abort();
                                            pcs::sync_point();
                                        }};
        pcs::Pc<Report> listener{"", [](Report& r) {
                                              r.flags = pcs::bring_up();
                                              pcs::sync_point();
                                          }};
        auto r = pcs::run<Report>(pcs::cable_name(std::string(clock).find("ticks0") != std::string::npos ? "wrap" : "plain"), {writer, listener});
        EXPECT_EQ(r[0].result, PECP_E_TIMEOUT);
        EXPECT_GE(r[0].elapsed_ticks, PECP_FIFO_TICKS);
        EXPECT_LT(r[0].elapsed_ticks, PECP_FIFO_TICKS + 182) << "a time-out far beyond its budget";
        EXPECT_EQ(r[0].ecr_after & 0xE0, 0x60) << "the port is left as found: ECP mode";
    }
}

// The reader's FIFO stops filling: the bytes that came stay in the buffer.
// The reader keeps the usual clock: its budget then outlasts a writer that a
// loaded machine leaves off its processor between the start and its bytes.
TEST(Fifo, ReaderTimesOutAndKeepsWhatCame) {
    for (const char* clock : {"tick_hz=18.2065", "ticks0=0xFFFFFFFE"}) {
        SCOPED_TRACE(clock);
        // 20 bytes come: one load of 16 and 4 of the next; 40 are awaited.
        Transfer run{"fifo=16,tick_hz=4", std::string("fifo=16,") + clock, 20, 40};
        auto r = transfer(pcs::cable_name(std::string(clock).find("ticks0") != std::string::npos ? "wrap" : "plain"), run);
        EXPECT_EQ(r[0].result, PECP_OK) << "20 bytes fit the two FIFOs";
        EXPECT_EQ(r[1].result, PECP_E_TIMEOUT);
        EXPECT_GE(r[1].elapsed_ticks, PECP_FIFO_TICKS);
        EXPECT_LT(r[1].elapsed_ticks, PECP_FIFO_TICKS + 182);
        EXPECT_EQ(r[1].first_mismatch, 16) << "the first load is in the buffer, nothing after it";
    }
}

// A tail awaits each byte on its own: a reader of 10 bytes with 3 to come.
TEST(Fifo, TailReaderTimesOutPerByte) {
    Transfer run{"fifo=16,tick_hz=4", "fifo=16", 3, 10};
    auto r = transfer(pcs::cable_name(), run);
    EXPECT_EQ(r[0].result, PECP_OK);
    EXPECT_EQ(r[1].result, PECP_E_TIMEOUT);
    EXPECT_EQ(r[1].first_mismatch, 3);
    EXPECT_EQ(r[1].mismatches, 7);
}
