// The block throughput tests of ecptest: T on one machine taken up by the
// other's menu loop, D, and the ways a run ends early. Catches blocks lost or
// miscounted, a receiver that misreads the sender's block size, a summary
// printed after a failed send, a rate off its formula, and a menu loop that
// does not serve the peer (or shows its menu again after serving it).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sim/machine.h"
#include "tests/system/ecptest_texts.h"

namespace {

using namespace ecptest_texts;
using harness::Program;
using harness::WorldRunner;

struct Summary {
    long size = -1, ticks = -1, blocks = -1, rate = -1;
    std::size_t begin = 0, end = 0;  // where it stands in the output
};

// Reads the texts and numbers of `parts` in turn from `text` at `at`: a
// string must stand there as it is, a nullptr stands for a decimal number
// (stored in the next of `numbers`). Advances `at` past the match.
bool take(const std::string& text, std::size_t& at, std::initializer_list<const char*> parts,
          std::vector<long>& numbers) {
    std::size_t pos = at;
    for (const char* part : parts) {
        if (part != nullptr) {
            if (text.compare(pos, std::strlen(part), part) != 0) return false;
            pos += std::strlen(part);
            continue;
        }
        const std::size_t digits = pos;
        long value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - digits < 12)
            value = value * 10 + (text[pos++] - '0');
        if (pos == digits) return false;
        numbers.push_back(value);
    }
    at = pos;
    return true;
}

// The first summary line pair of `kind` ("transmitted" or "received") at or
// after `from`, or nothing.
std::optional<Summary> find_summary(const std::string& out, const std::string& kind, std::size_t from = 0) {
    const std::string bytes_kind = " bytes " + kind + " in ";
    for (std::size_t begin = out.find("\nBlocks of ", from); begin != std::string::npos;
         begin = out.find("\nBlocks of ", begin + 1)) {
        std::size_t at = begin;
        std::vector<long> n;
        if (take(out, at,
                 {"\nBlocks of ", nullptr, bytes_kind.c_str(), nullptr, " ticks: ", nullptr,
                  "\nTransmission data rate: ", nullptr, "\n\n"},
                 n))
            return Summary{n[0], n[1], n[2], n[3], begin, at};
    }
    return {};
}

// Kilobytes per second: (bytes / ticks) * 182 / 10240, each division truncating.
long expected_rate(long bytes, long ticks) { return (bytes / ticks) * 182 / 10240; }

void expect_consistent(const Summary& s) {
    EXPECT_GE(s.ticks, 1);
    EXPECT_LT(s.ticks, 1'000'000) << "elapsed ticks out of all proportion";
    if (s.ticks >= 1) {
        EXPECT_EQ(s.rate, expected_rate(s.size * s.blocks, s.ticks));
    }
}

std::optional<Summary> wait_summary(Program& p, const std::string& kind, std::chrono::milliseconds timeout,
                                    std::size_t from = 0) {
    if (!p.wait_for("\nTransmission data rate: ", timeout, from)) return {};
    // The rest of the pair arrives in the same print.
    p.wait_for("\n\n", kWallAnswer, p.out().find("\nTransmission data rate: ", from));
    return find_summary(p.out(), kind, from);
}

std::unique_ptr<Program> started(const std::string& cable, const std::string& settings = {}) {
    auto p = start_ecptest(cable, settings);
    EXPECT_TRUE(p->wait_for(kMenu, kWallStart)) << p->transcript();
    return p;
}

// The same on the virtual clock: keys posted into the world, virtual deadlines.
std::optional<Summary> wait_summary(WorldRunner& world, Program& p, const std::string& kind, WorldRunner::vtime within,
                                    std::size_t from = 0) {
    if (!world.wait_for(p, "\nTransmission data rate: ", within, from)) return {};
    world.wait_for(p, "\n\n", kKeyAnswer, p.out().find("\nTransmission data rate: ", from));
    return find_summary(p.out(), kind, from);
}

Program& started(WorldRunner& world, const std::string& settings = {}) {
    Program& p = world.start(ECPTEST_PATH, settings);
    EXPECT_TRUE(world.wait_for(p, kMenu, kWorldStart));
    return p;
}

// Esc where the program waits for a key: the closing line, nothing else, status 0.
void expect_ends_on_esc(WorldRunner& world, Program& p) {
    world.run_for(100ms);
    const std::string before = p.out();
    world.key(p, KEY_ESC);
    const auto status = world.wait_exit(p, kKeyAnswer);
    ASSERT_TRUE(status.has_value()) << p.transcript();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(p.out(), before + kTerminated);
}

struct ExchangeCase {
    const char* name;
    const char* sender;    // PECP_SIM settings of each machine besides the cable
    const char* receiver;
    long size;             // block size both sides report

    friend void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }
};

const ExchangeCase kExchanges[] = {
    {"Fifo16", "", "", 4000},
    {"Fifo32BothEnds", "fifo=32", "fifo=32", 8000},
    // The receiver reads what the sender's header announces, whatever its own depth.
    {"Fifo32To16", "fifo=32", "fifo=16", 8000},
    // Both tick counters pass 0xFFFFFFFF about half a second after start,
    // while the blocks flow (slowed to 4 ms a block): no wait ends early.
    {"AcrossTheTickWrap", "ticks0=4294967287", "ticks0=4294967287,byte_ns=1000", 4000},
};

class EcptestBlockExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(EcptestBlockExchange, BothSidesCount300Blocks) {
    const ExchangeCase& c = GetParam();
    WorldRunner world;
    Program& receiver = started(world, c.receiver);
    Program& sender = started(world, c.sender);
    const std::string receiver_start = receiver.out();
    const std::string sender_start = sender.out();

    world.type(sender, "T");
    const auto sent = wait_summary(world, sender, "transmitted", blocks_span(c.size));
    ASSERT_TRUE(sent.has_value()) << sender.transcript() << receiver.transcript();
    const auto got = wait_summary(world, receiver, "received", kKeyAnswer);
    ASSERT_TRUE(got.has_value()) << receiver.transcript();

    EXPECT_EQ(sent->size, c.size);
    EXPECT_EQ(sent->blocks, 300);
    expect_consistent(*sent);
    EXPECT_EQ(got->size, c.size);
    EXPECT_EQ(got->blocks, 300);
    expect_consistent(*got);

    // The sender printed its summary and then its menu again; the receiver
    // printed its summary and nothing else (no data error, no menu) and
    // waits for a key.
    EXPECT_EQ(sent->begin, sender_start.size()) << sender.transcript();
    world.run_for(300ms);
    EXPECT_EQ(sender.out().size(), sent->end + kMenu.size()) << sender.transcript();
    EXPECT_TRUE(sender.out().ends_with(kMenu));
    EXPECT_EQ(got->begin, receiver_start.size()) << receiver.transcript();
    EXPECT_EQ(receiver.out().size(), got->end) << receiver.transcript();
    expect_ends_on_esc(world, receiver);
    expect_ends_on_esc(world, sender);
}

INSTANTIATE_TEST_SUITE_P(Cables, EcptestBlockExchange, ::testing::ValuesIn(kExchanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EcptestBlocks, TransmitWithNoPeerFailsAtBlock0WithoutSummary) {
    WorldRunner world;
    Program& sender = started(world);
    const std::size_t mark = sender.mark();
    world.type(sender, "t");
    ASSERT_TRUE(world.wait_for(sender, kMenu, kNoAcknowledge, mark));
    world.run_for(200ms);
    EXPECT_EQ(sender.out().substr(mark), "No acknowledge when starting block 0\n" + kMenu);
    expect_ends_on_esc(world, sender);
}

// D does the sender's work without the port: the peer sees nothing (no
// receive test starts, its F6 still shows this side listening).
TEST(EcptestBlocks, DryRunLeavesThePeerUndisturbed) {
    WorldRunner world;
    Program& peer = started(world);
    Program& dry = started(world);
    const std::size_t mark = dry.mark();
    world.type(dry, "D");
    const auto summary = wait_summary(world, dry, "transmitted", kDryRun, mark);
    ASSERT_TRUE(summary.has_value()) << dry.transcript();
    EXPECT_EQ(summary->begin, mark);
    EXPECT_EQ(summary->size, 4000);
    EXPECT_EQ(summary->blocks, 300);
    expect_consistent(*summary);
    world.run_for(200ms);
    EXPECT_EQ(dry.out().size(), summary->end + kMenu.size());

    world.run_for(300ms);
    EXPECT_EQ(peer.out(), start_text());
    world.type(peer, "S");
    ASSERT_TRUE(world.wait_for(peer, "[Esc] Exits this utility\n\n", kKeyAnswer));
    const std::size_t read_mark = peer.mark();
    world.key(peer, KEY_F6);
    ASSERT_TRUE(world.wait_for(peer, "[Esc] Exits this utility\n\n", kKeyAnswer, read_mark));
    const std::string read = peer.out().substr(read_mark);
    EXPECT_NE(read.find("-- [nAck]   is ASSERTED   [0]\n-- [busy]   is ASSERTED   [1]\n"
                        "-- [PError] is DEASSERTED [0]\n-- [nFault] is DEASSERTED [1]\n"),
              std::string::npos)
        << read;
    world.key(peer, KEY_ESC);
    ASSERT_TRUE(world.wait_for(peer, kMenu, kKeyAnswer, read_mark));
    expect_ends_on_esc(world, peer);
    expect_ends_on_esc(world, dry);
}

// The elapsed tick count as the summaries show it: 0 becomes 1 (a clock that
// does not advance during the run), and a run across the counter's wrap
// counts only the ticks that passed.
TEST(EcptestBlocks, DryRunElapsedTicks) {
    struct Case {
        const char* settings;
        long fifo;
        bool stopped;
    };
    const Case cases[] = {
        {"tick_hz=0.01,ticks0=0", 16, true},
        {"tick_hz=0.01,ticks0=0,fifo=32", 32, true},
        // The deepest FIFO a header can announce: 63 750-byte blocks, all in
        // the test buffer, and a rate whose product outgrows 32 bits.
        {"tick_hz=0.01,ticks0=0,fifo=255", 255, true},
        {"tick_hz=60,ticks0=4294967290", 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        WorldRunner world(harness::world_seed(), std::to_string(&c - cases));
        Program& dry = started(world, c.settings);
        const std::size_t mark = dry.mark();
        world.type(dry, "d");
        const auto summary = wait_summary(world, dry, "transmitted", kDryRun, mark);
        ASSERT_TRUE(summary.has_value()) << dry.transcript();
        EXPECT_EQ(summary->size, 250 * c.fifo);
        EXPECT_EQ(summary->blocks, 300);
        expect_consistent(*summary);
        if (c.stopped) {
            EXPECT_EQ(summary->ticks, 1);
            EXPECT_EQ(summary->rate, 250 * c.fifo * 300 * 182 / 10240);
        }
        expect_ends_on_esc(world, dry);
    }
}

// A sender that stops while its blocks flow: the receiver reports the block
// it was waiting for and the summary of the blocks that arrived. The cable
// towards the receiver is slowed so that 300 blocks take many seconds.
class EcptestSenderStops : public ::testing::TestWithParam<int> {};

TEST_P(EcptestSenderStops, ReceiverReportsTheBlocksSoFar) {
    const int sig = GetParam();
    const std::string cable = harness::unique_cable();
    auto receiver = started(cable, "byte_ns=20000");  // 80 ms per 4000-byte block
    auto sender = started(cable);
    const std::size_t mark = receiver->mark();
    const std::size_t sender_mark = sender->mark();

    sender->send("T");
    // Until two whole blocks have reached the receiver's FIFO (the cable
    // counts them): a fixed pause was not always enough on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + kWallBlocks;
    for (;;) {
        sim::EndView ends[2];
        std::string error;
        if (sim::inspect_cable(cable, ends, error) && ends[0].received >= 2 * (4000 + 16)) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no blocks arrived\n" << receiver->transcript();
        std::this_thread::sleep_for(20ms);
    }
    // Still sending: the sender has printed nothing since the key.
    ASSERT_EQ(sender->out().substr(sender_mark), "") << "the run ended before the stop\n"
                                                     << sender->transcript() << receiver->transcript();
    sender->signal(sig);
    const auto status = sender->wait_exit(kWallAnswer);
    ASSERT_TRUE(status.has_value()) << sender->transcript();
    EXPECT_EQ(*status, 128 + sig);

    const auto summary = wait_summary(*receiver, "received", kWallAnswer, mark);
    ASSERT_TRUE(summary.has_value()) << "the receiver did not end its test after the sender stopped\n"
                                     << receiver->transcript() << sender->transcript();
    const std::string before = receiver->out().substr(mark, summary->begin - mark);
    // "Timeout error at block N\n" or "Incoming error at block N\n", and nothing else.
    std::vector<long> failed_block;
    std::size_t at = 0;
    const bool one_line = (take(before, at, {"Timeout error at block ", nullptr, "\n"}, failed_block) ||
                           take(before, at, {"Incoming error at block ", nullptr, "\n"}, failed_block)) &&
                          at == before.size();
    ASSERT_TRUE(one_line) << receiver->transcript();
    EXPECT_EQ(failed_block[0], summary->blocks);
    EXPECT_GE(summary->blocks, 1);
    EXPECT_LT(summary->blocks, 300);
    EXPECT_EQ(summary->size, 4000);
    expect_consistent(*summary);
}

INSTANTIATE_TEST_SUITE_P(Signals, EcptestSenderStops, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Term" : "Kill"); });

// A peer that shows the request but sends nothing (its line test with
// F1, F2, F3, F4 sets exactly the request lines): the receive test fails
// before any header arrived, so its summary has no length and no rate. The
// menu loop keeps taking the request up, without showing its menu, until
// the peer leaves the request state.
TEST(EcptestBlocks, RequestWithoutDataGivesEmptySummary) {
    WorldRunner world;
    Program& receiver = started(world);
    Program& peer = started(world);
    const std::size_t mark = receiver.mark();

    world.type(peer, "s");
    for (int key : {KEY_F1, KEY_F2, KEY_F3, KEY_F4}) world.key(peer, key);
    const auto summary = wait_summary(world, receiver, "received", kNoAcknowledge, mark);
    ASSERT_TRUE(summary.has_value()) << receiver.transcript();
    EXPECT_EQ(receiver.out().substr(mark, summary->begin - mark), "Timeout error at block 0\n");
    EXPECT_EQ(summary->size, 0);
    EXPECT_EQ(summary->blocks, 0);
    EXPECT_EQ(summary->rate, 0);
    expect_consistent(*summary);

    world.key(peer, KEY_ESC);  // back to listening
    ASSERT_TRUE(world.wait_for(peer, kMenu, kKeyAnswer, 0));
    // Whatever runs were taken up meanwhile, the receiver ends on a summary,
    // never on a menu, and then stays quiet.
    world.run_for(1500ms);
    const std::string out = receiver.out();
    const std::size_t quiet = out.size();
    EXPECT_TRUE(out.ends_with("\nTransmission data rate: 0\n\n")) << receiver.transcript();
    EXPECT_EQ(out.find(kMenu, mark), std::string::npos);
    world.run_for(500ms);
    EXPECT_EQ(receiver.out().size(), quiet);
    expect_ends_on_esc(world, receiver);
}

// The receive test against blocks that ecptest itself never sends: data
// errors are reported block by block and the test goes on; a bad header or
// payload ends it with its line and the summary, whose length is that of the
// last header that passed its checksum.
struct SpoiltCase {
    const char* mode;        // block_sender's mode
    int sent;                // blocks it sends
    const char* lines;       // what the receiver prints before its summary
    long size, blocks;       // the receiver's summary

    friend void PrintTo(const SpoiltCase& c, std::ostream* os) { *os << c.mode; }
};

const SpoiltCase kSpoilt[] = {
    {"pattern", 3, "2 data error(s) at block 1\nIncoming error at block 3\n", 4000, 3},
    {"checksum", 2, "Checksum error (header) at block 1\n", 4000, 1},
    {"crc", 2, "CRC error (data) at block 1\n", 1600, 1},
};

class EcptestReceiveChecks : public ::testing::TestWithParam<SpoiltCase> {};

TEST_P(EcptestReceiveChecks, ReportsWhatArrived) {
    const SpoiltCase& c = GetParam();
    WorldRunner world;
    Program& receiver = started(world);
    const std::size_t mark = receiver.mark();
    Program& sender = world.start(BLOCK_SENDER_PATH, {}, {c.mode});
    const auto status = world.wait_exit(sender, blocks_span(4000, 3));
    ASSERT_TRUE(status.has_value()) << sender.transcript();
    EXPECT_EQ(*status, 0) << sender.transcript();
    std::string sent;
    for (int i = 0; i < c.sent; ++i) sent += "block " + std::to_string(i) + ": 0\n";
    EXPECT_EQ(sender.out(), sent);

    const auto summary = wait_summary(world, receiver, "received", kNoAcknowledge, mark);
    ASSERT_TRUE(summary.has_value()) << receiver.transcript();
    EXPECT_EQ(receiver.out().substr(mark, summary->begin - mark), c.lines);
    EXPECT_EQ(summary->size, c.size);
    EXPECT_EQ(summary->blocks, c.blocks);
    expect_consistent(*summary);
    world.run_for(300ms);
    EXPECT_EQ(receiver.out().size(), summary->end) << receiver.transcript();
    expect_ends_on_esc(world, receiver);
}

INSTANTIATE_TEST_SUITE_P(Spoilt, EcptestReceiveChecks, ::testing::ValuesIn(kSpoilt),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
