// Two QRVL programs that compress what they send, and a receiver against a
// sender whose compressed stream is hostile (tests/system/zstd_sender.cpp).
// Catches a file that arrives altered through the stream, text that costs
// the wire as much as it did before, noise that costs more, --no-compress
// ignored, the statistics' file bytes miscounted, and a receiver that
// writes what a block decodes to when it is not the block: more, fewer,
// garbage, cut short, or past the announced size; or that leaves anything
// under the file's name, or loses the next file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/system/qrvl_texts.h"

namespace {

using namespace qrvl_texts;
using harness::Program;
namespace fs = std::filesystem;

// The packets that sending `root` (a file or a tree, named `root` on the
// wire) takes: a header an entry, and a data block each 4000 bytes of a
// file too large to go inside its header. With `packed`, text of a block
// or less goes inside it too, compressed.
long long packets_of(const fs::path& root, bool packed) {
    const auto blocks = [packed](const fs::path& file, const std::string& wire) {
        const auto size = static_cast<std::int64_t>(fs::file_size(file));
        const bool inside = size <= 4000 - 330 - static_cast<std::int64_t>(wire.size()) || (packed && size <= 4000);
        return inside ? 0 : (size + 3999) / 4000;
    };
    const std::string name = root.filename().string();
    if (!fs::is_directory(root)) return 1 + blocks(root, name);
    long long packets = 1;
    for (const auto& e : fs::recursive_directory_iterator(root))
        packets += 1 + (e.is_regular_file() ? blocks(e.path(), name + "/" + fs::relative(e.path(), root).string()) : 0);
    return packets;
}

struct RoundTrip {
    const char* name;
    bool text;           // a tree of headers; else one file of noise
    std::uintmax_t largest;  // the largest header in the tree
    bool no_compress;    // the sender started with --no-compress
    double most_wire;    // the sender's wire bytes over its file bytes, at most
    double least_wire;   // and at least
    friend void PrintTo(const RoundTrip& r, std::ostream* os) { *os << r.name; }
};

class QrvlCompression : public ::testing::TestWithParam<RoundTrip> {};

// The tree or file arrives identical; S on each side counts the same file
// bytes, and the wire bytes say what compression saved: text a third or
// less, noise its own size and the headers' few bytes.
TEST_P(QrvlCompression, FilesArriveIdenticalAndTheWireCarriesWhatTheySay) {
    const RoundTrip& c = GetParam();
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    std::size_t size = 0;
    if (c.text) {
        size = copy_headers(from / "headers", 400000, c.largest);
    } else {
        size = 150001;
        write_file(from / "noise.bin", pattern_bytes(size, 3));
    }
    Program& receiver = pair.first({}, to);
    std::vector<std::string> args;
    if (c.no_compress) args.push_back("--no-compress");
    args.push_back(c.text ? "headers" : "noise.bin");
    Program& sender = pair.start({}, args, from);
    ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ", kConnect + transfer_span(size, 200)));
    const std::string out = pair.answer_to(sender, "S", "RX_file_bytes   = ");
    const std::string in = pair.answer_to(receiver, "S", "RX_file_bytes   = ");
    if (c.text) {
        EXPECT_EQ(files_of(to / "headers"), files_of(from / "headers"));
    } else {
        EXPECT_EQ(read_file(to / "noise.bin"), read_file(from / "noise.bin"));
    }
    const Statistics tx = last_statistics(out), rx = last_statistics(in);
    // What the files took on the wire: all the sender's payload bytes but
    // those of the rate test, whose packets (all but the hello and the
    // files') carry 4000 bytes each.
    const long long test_packets = tx.tx_blocks - 1 - packets_of(from / args.back(), c.text && !c.no_compress);
    const long long files_wire = tx.tx_bytes - 4000 * test_packets;
    EXPECT_EQ(tx.tx_file_bytes, static_cast<long long>(size));
    EXPECT_EQ(rx.rx_file_bytes, static_cast<long long>(size));
    EXPECT_EQ(tx.rx_file_bytes, 0);
    EXPECT_GE(test_packets, 1);
    const double wire = static_cast<double>(files_wire) / static_cast<double>(size);
    EXPECT_LE(wire, c.most_wire) << files_wire << " bytes on the wire for " << size;
    EXPECT_GE(wire, c.least_wire) << files_wire << " bytes on the wire for " << size;
    const std::vector<std::string> lines = screen_lines(sender.out());
    // (A "Done!" line names a file, and one of the headers is system_error.)
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("rror") != std::string::npos && l.rfind("Done! ", 0) != 0;
    })) << sender.transcript();
    EXPECT_EQ(pair.quit(sender), 0);
    EXPECT_EQ(pair.quit(receiver), 0);
}

const RoundTrip kRoundTrips[] = {
    // The headers compress about six times, flushed every block; their
    // extended headers (one a file, some 350 bytes) count on the wire too.
    {"TextTree", true, UINTMAX_MAX, false, 0.35, 0.05},
    {"Noise", false, 0, false, 1.01, 1.0},
    {"TextTreeNotCompressed", true, UINTMAX_MAX, true, 1.1, 1.0},
    // Small files go inside their headers, packed: each costs its header
    // and what it compresses to alone (0.64 of them here). As they are,
    // their headers cost a sixth more than their bytes.
    {"SmallTextTree", true, 4000, false, 0.8, 0.05},
    {"SmallTextTreeNotCompressed", true, 4000, true, 1.3, 1.1},
};
INSTANTIATE_TEST_SUITE_P(Streams, QrvlCompression, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// Each hostile stream fails its file on both sides with a line that says
// so, leaves nothing under the file's name, and the file after it arrives.
TEST(QrvlCompressionHostile, AStreamThatDoesNotMakeItsBlocksFailsTheFile) {
    struct Case {
        const char* item;
        const char* name;
        int block;  // the block refused
    };
    const Case cases[] = {
        {"more.txt,more", "more.txt", 0},    {"fewer.txt,fewer", "fewer.txt", 0},
        {"garbage.txt,garbage", "garbage.txt", 0}, {"cut.txt,cut", "cut.txt", 0},
        {"past.txt,past", "past.txt", 1},
    };
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    std::string text;
    while (text.size() < 8000) text += "the quick brown fox jumps over the lazy dog " + std::to_string(text.size()) + "\n";
    text.resize(8000);
    std::vector<std::string> items;
    for (const Case& c : cases) {
        write_file(from / c.name, text);
        items.push_back(c.item);
    }
    write_file(from / "good.txt", text);
    items.push_back("good.txt");
    Program& receiver = pair.first({}, to);
    Program& sender = pair.world.start(ZSTD_SENDER_PATH, {}, items, {from.string()});
    const vspan sending = transfer_span((8000 + 9 * 4000) * items.size(), items.size());
    ASSERT_EQ(pair.world.wait_exit(sender, sending), 0) << sender.transcript();
    ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [good.txt] 8000 bytes", kPeerLine)) << receiver.transcript();
    const std::vector<std::string> in = screen_lines(receiver.out()), out = screen_lines(sender.out());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string block = std::to_string(c.block);
        EXPECT_TRUE(shows(in, "Receive data decompress error, block " + block + ", file: " + c.name))
            << receiver.transcript();
        EXPECT_TRUE(shows(in, std::string("Receiving Error: failed to receive file ") + c.name));
        EXPECT_TRUE(any_line_starting(out, std::string(c.name) + ": block " + block + " failed")) << sender.transcript();
        EXPECT_FALSE(fs::exists(to / c.name)) << "nothing under the file's name";
    }
    EXPECT_TRUE(shows(out, "good.txt: sent 2 blocks"));
    EXPECT_EQ(read_file(to / "good.txt"), text);
    EXPECT_EQ(pair.quit(receiver), 0);
}

// A small file packed inside its header arrives as it was; one whose block
// makes a byte more than the header announces, or is garbage, is refused
// at once with the receiver's lines, and nothing is under its name.
TEST(QrvlCompressionHostile, APackedSmallFileThatDoesNotMakeItsBytesIsRefused) {
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    std::string text;
    while (text.size() < 3000) text += "small files of text pack well " + std::to_string(text.size()) + "\n";
    text.resize(3000);
    for (const char* name : {"fits.txt", "more.txt", "garbage.txt"}) write_file(from / name, text);
    Program& receiver = pair.first({}, to);
    Program& sender = pair.world.start(ZSTD_SENDER_PATH, {},
                                       {"fits.txt,packed", "more.txt,packed-more", "garbage.txt,packed-garbage"},
                                       {from.string()});
    ASSERT_EQ(pair.world.wait_exit(sender, transfer_span(3 * 4000, 3)), 0) << sender.transcript();
    ASSERT_TRUE(pair.world.wait_for(receiver, "Receiving Error: failed to receive file garbage.txt", kPeerLine))
        << receiver.transcript();
    const std::vector<std::string> in = screen_lines(receiver.out()), out = screen_lines(sender.out());
    EXPECT_TRUE(shows(out, "fits.txt: sent inside its header")) << sender.transcript();
    EXPECT_TRUE(any_line_starting(in, "Done! [fits.txt] 3000 bytes")) << receiver.transcript();
    EXPECT_EQ(read_file(to / "fits.txt"), text);
    for (const char* name : {"more.txt", "garbage.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(shows(in, std::string("Receive data decompress error, block 0, file: ") + name)) << receiver.transcript();
        EXPECT_TRUE(shows(in, std::string("Receiving Error: failed to receive file ") + name));
        EXPECT_TRUE(shows(out, std::string(name) + ": header answered 0351, code 0")) << sender.transcript();
        EXPECT_FALSE(fs::exists(to / name)) << "nothing under the file's name";
    }
    EXPECT_EQ(pair.quit(receiver), 0);
}

}  // namespace
