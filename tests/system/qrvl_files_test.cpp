// Files sent by one QRVL to another over a simulated cable, each program in
// a directory of its own. Catches a file that arrives short, long or
// changed, a block lost or written twice at the block-number wrap, a last
// block written with its padding, times or the read-only state not carried
// over, refusals that still send something, a Done line for a file that was
// not kept, a failed sending that destroys the earlier copy or leaves its
// partial data behind, cumulative figures that do not add up, and FIFO
// depths on the two ends that do not work together.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/system/qrvl_texts.h"

namespace {

using namespace qrvl_texts;
using harness::Program;
namespace fs = std::filesystem;

constexpr std::int64_t kPastTime = 1234567890;  // 2009-02-13

struct Sample {
    const char* name;
    std::size_t size;
    bool read_only;
};
// One block exactly, one byte over and under, an odd size, a read-only
// file, and 257 blocks whose numbers run 0..255 and then 0 again.
const Sample kSamples[] = {
    {"block.bin", 4000, false}, {"over.bin", 4001, false},   {"under.bin", 3999, false},
    {"odd size.txt", 12345, false}, {"locked.txt", 777, true}, {"wrap.bin", 1024001, false},
};

fs::path make_sample(const fs::path& dir, const Sample& s, unsigned seed) {
    const fs::path p = dir / s.name;
    write_file(p, pattern_bytes(s.size, seed));
    ::chmod(p.c_str(), s.read_only ? 0444 : 0644);
    const timespec times[2] = {{kPastTime, 0}, {kPastTime + static_cast<time_t>(seed), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
}

struct stat status_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) ADD_FAILURE() << "no file " << p;
    return st;
}

// Done! [path] N bytes, S sec, R KB/sec: the rate from the bytes and the
// seconds shown (ticks / 18.2 to one decimal), within one tick either way.
void expect_done_line(const std::vector<std::string>& lines, const std::string& path, std::size_t size) {
    const std::string head = "Done! [" + path + "] " + std::to_string(size) + " bytes, ";
    for (const auto& l : lines) {
        if (l.rfind(head, 0) != 0) continue;
        double seconds = -1;
        long long rate = -1;
        ASSERT_EQ(std::sscanf(l.c_str() + head.size(), "%lf sec, %lld KB/sec", &seconds, &rate), 2) << l;
        EXPECT_TRUE(l.ends_with(" KB/sec")) << l;
        bool fits = false;
        for (long long ticks = std::max<long long>(1, std::llround(seconds * 18.2) - 1);
             ticks <= std::llround(seconds * 18.2) + 1; ++ticks)
            fits = fits || rate == static_cast<long long>(size) / 1024 * 182 / ticks / 10;
        EXPECT_TRUE(fits) << l;
        return;
    }
    ADD_FAILURE() << "no line " << head << "...";
}

struct Pairing {
    const char* name;
    const char* sender;
    const char* receiver;
    friend void PrintTo(const Pairing& p, std::ostream* os) { *os << p.name; }
};
// The usual depths in both pairings, a deep FIFO whose 4000-byte blocks go
// as 63 units of 64 (4032 bytes), and a shallow receiver.
const Pairing kPairings[] = {
    {"Fifo16", "", ""},
    {"Fifo16To32", "", "fifo=32"},
    {"Fifo32To16", "fifo=32", ""},
    {"Fifo64To16", "fifo=64", ""},
    {"Fifo16To8", "", "fifo=8"},
};

class QrvlFiles : public ::testing::TestWithParam<Pairing> {};

TEST_P(QrvlFiles, EveryFileArrivesIdenticalWithItsTimeAndState) {
    const Pairing& pairing = GetParam();
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    std::vector<std::string> args;
    unsigned seed = 1;
    for (const Sample& s : kSamples) {
        make_sample(from, s, seed++);
        args.push_back(s.name);
    }
    // Refused ones among them: nothing of theirs reaches the peer.
    fs::create_directory(from / "a dir");
    write_file(from / "empty.bin", "");
    const std::string long_path(260, 'n');
    {
        std::ofstream huge(from / "huge.bin");
    }
    fs::resize_file(from / "huge.bin", std::uintmax_t{1} << 31);  // sparse: 2 GiB of nothing
    args.insert(args.begin() + 2, {"a dir", "empty.bin"});
    args.insert(args.end() - 1, {"missing.bin", long_path, "huge.bin"});

    // The receiver speaks only the original protocol, as a peer on another
    // system may: the sender refuses what that conversation cannot carry.
    Program& receiver = pair.first(pairing.receiver, to, kWorldStart, {"--no-extensions"});
    Program& sender = pair.start(pairing.sender, args, from);
    std::size_t sample_bytes = 0;
    for (const Sample& s : kSamples) sample_bytes += s.size;
    ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ",
                                    kConnect + transfer_span(sample_bytes, std::size(kSamples))));
    ASSERT_TRUE(pair.world.wait_for(sender, kWaitingData, kKeyAnswer));
    ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [wrap.bin]", kPeerLine));

    const auto out = screen_lines(sender.out());
    pair.world.run_for(200ms);
    const auto in = screen_lines(receiver.out());
    // The sender's lines in command-line order.
    std::vector<std::string> results;
    bool counting = false;
    for (const auto& l : out) {
        if (l == "Cumulative results...") break;
        if (counting && !l.empty()) results.push_back(l);
        if (l.rfind("Transmitting ", 0) == 0) {
            EXPECT_EQ(l, "Transmitting " + std::to_string(args.size()) + " files...");
            counting = true;
        }
    }
    ASSERT_EQ(results.size(), args.size()) << sender.transcript();
    EXPECT_EQ(results[2], "File I/O Error: a dir is not a file");
    EXPECT_EQ(results[3], "File I/O Error: file empty.bin has size of zero");
    EXPECT_EQ(results[7], "File I/O Error: cannot detect file missing.bin");
    EXPECT_EQ(results[8], "File I/O Error: cannot detect file " + long_path);
    EXPECT_EQ(results[9], "File I/O Error: file huge.bin is too large (2 GiB or more)");

    long long file_bytes = 0, file_packets = 0;
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.name);
        expect_done_line(out, s.name, s.size);
        expect_done_line(in, s.name, s.size);
        const fs::path sent = from / s.name, got = to / s.name;
        EXPECT_EQ(read_file(got), read_file(sent));
        const struct stat a = status_of(sent), b = status_of(got);
        EXPECT_EQ(b.st_mtime, a.st_mtime);
        EXPECT_EQ(b.st_mode & 0222, s.read_only ? 0u : static_cast<unsigned>(S_IWUSR));
        file_bytes += static_cast<long long>(288 + s.size);  // the header's descriptor, then the data
        file_packets += 1 + static_cast<long long>((s.size + 3999) / 4000);
    }
    EXPECT_EQ(fs::exists(to / "empty.bin") || fs::exists(to / "huge.bin") || fs::exists(to / "a dir"), false);
    EXPECT_EQ(hidden_files(to), std::vector<std::string>{});

    // The cumulative figures: the hello, the rate test's 4000-byte packets
    // and every file's header and blocks.
    const long long packets = value_after(out, "Total packets sent:    ");
    const long long bytes = value_after(out, "Total bytes sent:      ");
    const long long test_packets = (bytes - file_bytes) / 4000;
    EXPECT_EQ((bytes - file_bytes) % 4000, 0) << bytes;
    EXPECT_EQ(packets, 1 + test_packets + file_packets);
    EXPECT_EQ(value_after(out, "Transfer rate: "), test_packets * 4000 / 1024 * 182 / 180);
    EXPECT_GE(value_after(out, "Total failed packets:  "), 0);
    bool timed = false;
    for (const auto& l : out) timed = timed || (l.rfind("Total time taken:      ", 0) == 0 && l.ends_with(" sec"));
    EXPECT_TRUE(timed) << sender.transcript();
    EXPECT_GE(value_after(out, "Average transfer rate: "), 0);

    // The receiver delivered each of those packets once.
    const std::size_t mark = receiver.mark();
    pair.world.type(receiver, "s");
    ASSERT_TRUE(pair.world.wait_for(receiver, "RX_total_bytes  = ", kKeyAnswer, mark));
    pair.world.run_for(100ms);
    const Statistics rx = last_statistics(receiver.out());
    EXPECT_EQ(rx.rx_blocks, packets);

    EXPECT_EQ(pair.quit(sender), 1) << "some files were refused";
    EXPECT_EQ(pair.quit(receiver), 0);
}

INSTANTIATE_TEST_SUITE_P(Depths, QrvlFiles, ::testing::ValuesIn(kPairings),
                         [](const auto& info) { return std::string(info.param.name); });

// Two programs sharing one directory, as people start them on one computer:
// the file the sender is still reading stays as it was. A receiver of the
// original protocol replaces it only once it has all arrived; one that
// speaks the extensions finds it holds that very file and skips it.
class QrvlSameDirectory : public ::testing::TestWithParam<bool> {};

TEST_P(QrvlSameDirectory, LeavesTheSendersFileIntact) {
    const bool original = GetParam();
    QrvlPair pair;
    const fs::path dir = pair.scratch.dir("shared");
    const Sample s{"notes.txt", 250000, false};
    make_sample(dir, s, 9);
    const std::string original_bytes = read_file(dir / s.name);
    Program& receiver = pair.first({}, dir, kWorldStart, original ? std::vector<std::string>{"--no-extensions"}
                                                                 : std::vector<std::string>{});
    Program& sender = pair.start({}, {s.name}, dir);
    ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ", kConnect + transfer_span(250000)));
    if (original) {
        ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [notes.txt] 250000 bytes", kPeerLine));
        expect_done_line(screen_lines(sender.out()), s.name, s.size);
    } else {
        EXPECT_TRUE(shows(screen_lines(sender.out()), "Skipped! [notes.txt] 250000 bytes, already on the peer"))
            << sender.transcript();
        EXPECT_TRUE(shows(screen_lines(receiver.out()), "Skipped! [notes.txt] 250000 bytes, already here"))
            << receiver.transcript();
    }
    EXPECT_EQ(read_file(dir / s.name), original_bytes);
    EXPECT_EQ(hidden_files(dir), std::vector<std::string>{});
    EXPECT_EQ(pair.quit(sender), 0);
    EXPECT_EQ(pair.quit(receiver), 0);
}

INSTANTIATE_TEST_SUITE_P(Receivers, QrvlSameDirectory, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Original" : "Extended"); });

// A file whose directory a receiver of the original protocol lacks cannot
// be kept: the receiver says so and refuses its blocks, so the sender
// reports it failed (no Done line), then the next file goes through. (A
// receiver that speaks the extensions makes the directory.)
TEST(QrvlFilesPlaces, MissingDirectoryFailsOnBothSides) {
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    fs::create_directory(from / "sub");
    make_sample(from / "sub", {"inner.txt", 9000, false}, 4);
    make_sample(from, {"next.txt", 100, false}, 5);
    Program& receiver = pair.first({}, to, kWorldStart, {"--no-extensions"});
    Program& sender = pair.start({}, {"sub/inner.txt", "next.txt"}, from);
    // inner.txt's blocks are refused, each of its nine tries answered at once.
    ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ",
                                    kConnect + transfer_span(9000 + 100 + 9 * 4000, 2)));
    ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [next.txt]", kPeerLine));
    const auto out = screen_lines(sender.out()), in = screen_lines(receiver.out());
    EXPECT_TRUE(shows(in, "Receive error cannot open file: inner.txt")) << receiver.transcript();
    EXPECT_TRUE(shows(in, "File I/O Error: failed to receive file sub/inner.txt"));
    EXPECT_TRUE(shows(out, "Transmit data failed, block 0, file: inner.txt")) << sender.transcript();
    EXPECT_TRUE(shows(out, "Transmitting Error: failed to transmit file sub/inner.txt"));
    for (const auto& l : out) EXPECT_EQ(l.rfind("Done! [sub/inner.txt]", 0), std::string::npos) << l;
    expect_done_line(out, "next.txt", 100);
    expect_done_line(in, "next.txt", 100);
    EXPECT_FALSE(fs::exists(to / "sub"));
    EXPECT_EQ(read_file(to / "next.txt"), read_file(from / "next.txt"));
    EXPECT_EQ(pair.quit(sender), 1) << "sub/inner.txt failed";
    EXPECT_EQ(pair.quit(receiver), 0);
}

// A second sending that dies half-way: the receiver reports the file
// failed, and the first copy stays as it was; what had arrived is kept
// aside under a hidden name, for a resumption, never under the file's own.
TEST(QrvlFilesPlaces, FailedSecondSendingKeepsTheFirstCopy) {
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    make_sample(from, {"keep.bin", 5000, false}, 6);
    // 60 ms a block towards the receiver, so that the kill lands mid-file.
    Program& receiver = pair.first("byte_ns=15000", to);
    {
        Program& sender = pair.start({}, {"keep.bin"}, from);
        ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [keep.bin] 5000 bytes",
                                        kConnect + kPacedBlock + transfer_span(5000, 1, kPacedBlock)));
        EXPECT_EQ(pair.quit(sender), 0);
        // The next sender looks for a listening peer at its start: the
        // receiver first answers this one's goodbye.
        ASSERT_TRUE(pair.world.wait_for(receiver, "Unconnected from peer...\n", kPeerLine));
    }
    const std::string first_copy = read_file(to / "keep.bin");
    EXPECT_EQ(first_copy, read_file(from / "keep.bin"));

    make_sample(from, {"keep.bin", 400000, false}, 7);
    const std::size_t mark = receiver.mark();
    Program& sender = pair.start({}, {"keep.bin"}, from);
    ASSERT_TRUE(pair.world.wait_for(receiver, "[keep.bin] block 3/100",
                                    kConnect + kPacedBlock + transfer_span(4 * 4000, 1, kPacedBlock), mark));
    pair.world.kill_at_rest(sender);
    ASSERT_TRUE(
        pair.world.wait_for(receiver, "Receiving Error: failed to receive file keep.bin\n", kReceiveGivesUp, mark));
    const auto in = screen_lines(receiver.out().substr(mark));
    bool reported = false;
    for (const auto& l : in) reported = reported || l.rfind("Receive data failed, block ", 0) == 0;
    EXPECT_TRUE(reported) << receiver.transcript();
    EXPECT_EQ(read_file(to / "keep.bin"), first_copy);
    EXPECT_EQ(hidden_files(to), std::vector<std::string>{".keep.bin.qrvl-part"});
    // Its peer was killed at rest: its unconnect goes unanswered.
    EXPECT_EQ(pair.quit(receiver, kSendGivesUp), 0);
}

// A file that arrived read-only cannot be sent to the same place again,
// whoever receives: the user the tests run as (root in CI, who passes every
// permission check and so needs the owner-write bit itself to refuse) and
// the unprivileged `nobody`. The second sending carries other bytes, so a
// copy that was replaced shows.
class QrvlReadOnly : public ::testing::TestWithParam<bool> {};

TEST_P(QrvlReadOnly, ReadOnlyCopyRefusesASecondSending) {
    const bool as_nobody = GetParam();
    if (as_nobody && !harness::nobody_ids()) GTEST_SKIP() << "needs root to run the programs as nobody";
    QrvlPair pair(harness::world_seed(), {}, as_nobody);
    const fs::path &from = pair.from, &to = pair.to;
    Program& receiver = pair.first({}, to);
    std::string first_copy;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ::chmod((from / "frozen.txt").c_str(), 0644);  // the sender's own file, rewritten
        make_sample(from, {"frozen.txt", 6000, true}, 8 + round);
        const std::size_t mark = receiver.mark();
        Program& sender = pair.start({}, {"frozen.txt"}, from);
        // The second round is refused as soon as the receiver has compared it.
        ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ",
                                        kConnect + transfer_span(6000 + 9 * 4000)));
        const auto out = screen_lines(sender.out());
        if (round == 0) {
            ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [frozen.txt] 6000 bytes", kPeerLine, mark));
            expect_done_line(out, "frozen.txt", 6000);
            EXPECT_EQ(status_of(to / "frozen.txt").st_mode & 0222, 0u);
            // Made by the receiver: by nobody, when the programs run as nobody.
            EXPECT_EQ(status_of(to / "frozen.txt").st_uid, as_nobody ? harness::nobody_ids()->first : ::geteuid());
            first_copy = read_file(to / "frozen.txt");
            EXPECT_EQ(first_copy, read_file(from / "frozen.txt"));
        } else {
            ASSERT_TRUE(pair.world.wait_for(receiver, "File I/O Error: failed to receive file frozen.txt\n", kPeerLine,
                                            mark));
            const auto in = screen_lines(receiver.out().substr(mark));
            EXPECT_TRUE(shows(in, "Receive error cannot open file: frozen.txt")) << receiver.transcript();
            EXPECT_FALSE(any_line_starting(in, "Done! [frozen.txt]")) << receiver.transcript();
            // The receiver refuses the file at once: no block is sent.
            EXPECT_TRUE(shows(out, "Transmit refused by peer, file: frozen.txt")) << sender.transcript();
            EXPECT_TRUE(shows(out, "Transmitting Error: failed to transmit file frozen.txt"));
            EXPECT_FALSE(any_line_starting(out, "Done! [frozen.txt]")) << sender.transcript();
        }
        EXPECT_EQ(pair.quit(sender), round == 0 ? 0 : 1);
        ASSERT_TRUE(pair.world.wait_for(receiver, "Unconnected from peer...\n", kPeerLine, mark));
    }
    EXPECT_NE(read_file(from / "frozen.txt"), first_copy) << "the second sending had other bytes";
    EXPECT_EQ(read_file(to / "frozen.txt"), first_copy);
    EXPECT_EQ(status_of(to / "frozen.txt").st_mode & 0222, 0u);
    EXPECT_EQ(hidden_files(to), std::vector<std::string>{});
    EXPECT_EQ(pair.quit(receiver), 0);
}

INSTANTIATE_TEST_SUITE_P(Users, QrvlReadOnly, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "AsNobody" : "AsTestUser"); });

// A port whose FIFO is too shallow to announce a 4000-byte block says so at
// its rate test and sends no files; it still receives.
TEST(QrvlFilesPlaces, ShallowSenderSaysWhyItCannotSend) {
    QrvlPair pair;
    make_sample(pair.from, {"x.txt", 10, false}, 1);
    Program& other = pair.first({}, pair.to);
    Program& shallow = pair.start("fifo=8", {"x.txt"}, pair.from);
    // Its hello answered, its rate test refused at once.
    ASSERT_TRUE(pair.world.wait_for(shallow, kWaitingData, kWorldStart + 4 * kBlock));
    EXPECT_TRUE(shallow.out().ends_with(configuration(8) +
                                         "Cannot rate test: a FIFO of 8 bytes cannot send 4000-byte blocks\n"
                                         "Transmit test failed.\nTransfer rate: 0 KB/sec\n"
                                         "Cannot transmit, cannot perform test transfer.\n" +
                                         kWaitingData))
        << shallow.transcript();
    pair.world.run_for(200ms);
    EXPECT_EQ(other.out(), kBanner + "No peer detected\n" + configuration() + kWaitingAlone +
                               "Peer hails from remote machine...\n");
    EXPECT_EQ(pair.quit(shallow), 1) << "its file could not go";
    EXPECT_EQ(pair.quit(other), 0);
}

}  // namespace
