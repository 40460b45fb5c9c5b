// Two QRVL programs that both speak the extensions: whole trees, paths past
// the original field, confinement of every received path by the kernel,
// files the receiver holds already, resumption after a process or the
// cable failed, and a sparse file past 2 GiB dated before 1901. Catches a
// tree that arrives altered (a name, a byte, a mode, a time, an empty
// directory missing, a link or a FIFO followed), a link in the receiving
// tree that leads a file out of it, a file skipped on size and time alone,
// a part taken without verifying it, a resumption that sends again more
// than the block in flight, and a 64-bit size or time cut short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/system/qrvl_texts.h"

namespace {

using namespace qrvl_texts;
using harness::Program;
namespace fs = std::filesystem;

constexpr std::int64_t kTime = 1234567890;  // 2009-02-13

void set_time(const fs::path& p, std::int64_t seconds, long nanoseconds = 0) {
    const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct stat lstatus(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) ADD_FAILURE() << "nothing at " << p;
    return st;
}

// What a tree holds, as the receiving side should rebuild it: every
// regular file and directory by its path below the root, with its bytes
// (files), its owner-write bit and its modification time to the
// nanosecond. Anything else in it shows as "other".
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const struct stat st = lstatus(it->path());
        std::string what = S_ISREG(st.st_mode) ? "file " + read_file(it->path()) : S_ISDIR(st.st_mode) ? "dir" : "other";
        what += (st.st_mode & S_IWUSR) ? " rw " : " ro ";
        what += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        seen[fs::relative(it->path(), root).string()] = what;
    }
    return seen;
}

// The sender's lines about one name: its results, in order.
std::vector<std::string> lines_with(const std::string& out, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& l : screen_lines(out))
        if (l.find(part) != std::string::npos) found.push_back(l);
    return found;
}

// A tree with what users keep in one: names with spaces, UTF-8 and a
// leading "-", a read-only file, an empty file and an empty directory,
// nesting 300 deep, a path of some 3900 bytes (longer than one header
// holds), and a link and a FIFO that must not travel. Directory times are
// set last, deepest first, as they would stand after the files were made.
void make_tree(const fs::path& root) {
    fs::create_directories(root / "empty dir");
    write_file(root / "notes.txt", pattern_bytes(1000, 1));
    write_file(root / "caf\xc3\xa9 men\xc3\xbc.txt", pattern_bytes(5000, 2));
    write_file(root / "-lead.bin", pattern_bytes(4001, 3));
    write_file(root / "locked.txt", pattern_bytes(300, 4));
    ::chmod((root / "locked.txt").c_str(), 0444);
    write_file(root / "zero.bin", "");
    fs::path deep = root / "deep";
    for (int i = 0; i < 300; ++i) deep /= "d";
    fs::create_directories(deep);
    write_file(deep / "bottom.bin", pattern_bytes(8000, 5));
    fs::path wide = root / "wide";
    for (int i = 0; i < 19; ++i) wide /= std::string(200, static_cast<char>('a' + i));
    fs::create_directories(wide);
    write_file(wide / "end.txt", pattern_bytes(100, 6));
    fs::create_symlink("notes.txt", root / "link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);

    std::vector<fs::path> all;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        all.push_back(it->path());
    long ns = 1;
    for (const fs::path& p : all)
        if (!fs::is_symlink(p) && !fs::is_directory(p)) set_time(p, kTime + ns, ns * 1000), ++ns;
    std::sort(all.begin(), all.end(), [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
    for (const fs::path& p : all)
        if (fs::is_directory(p) && !fs::is_symlink(p)) set_time(p, kTime - ns, ns), ++ns;
    set_time(root, kTime - 7, 7);
}

TEST(QrvlTrees, ATreeAndAFileArriveAsTheyAre) {
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    make_tree(from / "photos");
    write_file(from / "single.txt", pattern_bytes(12345, 9));
    set_time(from / "single.txt", 4102444800, 5);  // 2100-01-01: past 32 bits
    Program& receiver = pair.first({}, to);
    Program& sender = pair.start({}, {"photos", "single.txt"}, from);
    ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ", kConnect + transfer_span(60000, 60)));
    ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [single.txt] 12345 bytes", kPeerLine));

    auto expected = tree_of(from / "photos");
    expected.erase("link");
    expected.erase("fifo");
    EXPECT_EQ(tree_of(to / "photos"), expected);
    EXPECT_EQ(read_file(to / "single.txt"), read_file(from / "single.txt"));
    EXPECT_EQ(lstatus(to / "single.txt").st_mtim.tv_sec, 4102444800);
    EXPECT_EQ(lstatus(to / "single.txt").st_mtim.tv_nsec, 5);
    EXPECT_EQ(hidden_files(to), std::vector<std::string>{});
    EXPECT_EQ(hidden_files(to / "photos"), std::vector<std::string>{});

    const std::string out = sender.out();
    EXPECT_EQ(lines_with(out, "photos/link"), std::vector<std::string>{"Skipped [photos/link]: a symbolic link"});
    EXPECT_EQ(lines_with(out, "photos/fifo"), std::vector<std::string>{"Skipped [photos/fifo]: not a regular file"});
    EXPECT_EQ(lines_with(out, "Done! [photos/notes.txt] 1000 bytes").size(), 1u) << sender.transcript();
    EXPECT_EQ(lines_with(out, "Done! [photos/zero.bin] 0 bytes").size(), 1u) << sender.transcript();
    EXPECT_TRUE(lines_with(out, "Error").empty()) << sender.transcript();
    EXPECT_TRUE(lines_with(receiver.out(), "rror").empty()) << receiver.transcript();
    EXPECT_EQ(pair.quit(sender), 0) << "every file went; the link and the FIFO do not count against it";
    EXPECT_EQ(pair.quit(receiver), 0);
}

// A link inside the receiving directory that points out of it: neither a
// tree nor a single file sent through its name lands outside, and each
// fails on both sides with its line; an original receiver (the receiver
// speaking only the original protocol) refuses it too.
class QrvlConfinement : public ::testing::TestWithParam<bool> {};

TEST_P(QrvlConfinement, ALinkInTheReceivingTreeLeadsNothingOut) {
    const bool original = GetParam();
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    const fs::path outside = pair.scratch.dir("outside");
    fs::create_directories(from / "evil");
    write_file(from / "evil" / "x.bin", pattern_bytes(3000, 1));
    fs::create_symlink(outside, to / "evil");
    Program& receiver = pair.first({}, to, kWorldStart,
                                   original ? std::vector<std::string>{"--no-extensions"} : std::vector<std::string>{});
    Program& sender = pair.start({}, original ? std::vector<std::string>{"evil/x.bin"}
                                             : std::vector<std::string>{"evil", "evil/x.bin"},
                                 from);
    ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ", kConnect + transfer_span(6000, 3) + kSendGivesUp));
    EXPECT_TRUE(fs::is_empty(outside)) << directory_names(outside).front();
    EXPECT_TRUE(fs::is_symlink(to / "evil"));
    EXPECT_EQ(lines_with(receiver.out(), "Receive error cannot open file: x.bin").size(), original ? 1u : 2u)
        << receiver.transcript();
    EXPECT_EQ(lines_with(sender.out(), "Transmitting Error: failed to transmit file evil/x.bin").size(),
              original ? 1u : 2u)
        << sender.transcript();
    EXPECT_EQ(pair.quit(sender), 1);
}

INSTANTIATE_TEST_SUITE_P(Receivers, QrvlConfinement, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Original" : "Extended"); });

}  // namespace

namespace {

// A file the receiver holds already, byte for byte, is not sent again but
// takes the sender's mode and time; one of the same size and time but other
// bytes is sent whole. The same for a file small enough to go inside its
// header: the receiver compares and keeps its copy.
TEST(QrvlHeld, AFileThePeerHoldsIsSkippedOnlyWhenItsBytesAgree) {
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    write_file(from / "same.bin", pattern_bytes(100000, 1));
    write_file(from / "small.txt", pattern_bytes(500, 4));
    write_file(from / "other.bin", pattern_bytes(50000, 2));
    write_file(to / "other.bin", pattern_bytes(50000, 3));
    write_file(from / "other.txt", pattern_bytes(600, 5));
    write_file(to / "other.txt", pattern_bytes(600, 6));
    for (const char* name : {"other.bin", "other.txt"}) {
        set_time(from / name, kTime);
        set_time(to / name, kTime);
    }
    Program& receiver = pair.first({}, to);
    {
        Program& sender = pair.start({}, {"same.bin", "small.txt"}, from);
        ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [same.bin] 100000 bytes", kConnect + transfer_span(100000)));
        EXPECT_EQ(pair.quit(sender), 0);
        ASSERT_TRUE(pair.world.wait_for(receiver, "Unconnected from peer...\n", kPeerLine));
    }
    for (const char* name : {"same.bin", "small.txt"}) {
        ::chmod((from / name).c_str(), 0444);
        set_time(from / name, kTime + 100, 42);
    }

    const std::size_t mark = receiver.mark();
    Program& sender = pair.start({}, {"same.bin", "other.bin", "small.txt", "other.txt"}, from);
    ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ", kConnect + transfer_span(50000, 4)));
    ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [other.bin] 50000 bytes", kPeerLine, mark));
    const std::string in = receiver.out().substr(mark);
    EXPECT_EQ(lines_with(sender.out(), "same.bin"),
              std::vector<std::string>{"Skipped! [same.bin] 100000 bytes, already on the peer"});
    EXPECT_EQ(lines_with(in, "same.bin"), std::vector<std::string>{"Skipped! [same.bin] 100000 bytes, already here"});
    EXPECT_EQ(in.find("[same.bin] block"), std::string::npos) << "no data block of it crossed";
    EXPECT_EQ(read_file(to / "same.bin"), read_file(from / "same.bin"));
    EXPECT_EQ(lstatus(to / "same.bin").st_mtim.tv_sec, kTime + 100);
    EXPECT_EQ(lstatus(to / "same.bin").st_mtim.tv_nsec, 42);
    EXPECT_EQ(lstatus(to / "same.bin").st_mode & 0222, 0u) << "read-only, as the sender's";
    EXPECT_EQ(read_file(to / "other.bin"), read_file(from / "other.bin"));
    EXPECT_EQ(lines_with(sender.out(), "small.txt"),
              std::vector<std::string>{"Skipped! [small.txt] 500 bytes, already on the peer"});
    EXPECT_EQ(lines_with(in, "small.txt"), std::vector<std::string>{"Skipped! [small.txt] 500 bytes, already here"});
    EXPECT_EQ(lstatus(to / "small.txt").st_mtim.tv_sec, kTime + 100);
    EXPECT_EQ(lstatus(to / "small.txt").st_mode & 0222, 0u);
    EXPECT_TRUE(pair.world.wait_for(receiver, "Done! [other.txt] 600 bytes", kPeerLine, mark)) << receiver.transcript();
    EXPECT_EQ(read_file(to / "other.txt"), read_file(from / "other.txt"));
    EXPECT_EQ(hidden_files(to), std::vector<std::string>{});
    EXPECT_EQ(pair.quit(sender), 0) << "a skipped file counts as sent";
    EXPECT_EQ(pair.quit(receiver), 0);
}

// 100000 bytes, 25 blocks, towards a receiver paced at 60 ms a block so
// that a fault lands mid-file.
constexpr std::size_t kBig = 100000;
// Its bytes: blocks of text between blocks of noise, so that the stream of
// a compressed file (resumed at a fresh one) carries blocks of both forms.
std::string big_bytes() {
    std::string bytes = pattern_bytes(kBig, 5);
    for (std::size_t at = 4000; at < kBig; at += 8000)
        for (std::size_t i = 0; i < 4000 && at + i < kBig; ++i) bytes[at + i] = "lorem ipsum dolor sit amet\n"[(i * 7 / 5) % 27];
    return bytes;
}
constexpr const char* kPaced = "byte_ns=15000";
constexpr vspan kPacedConnect = kConnect + kPacedBlock;

// The last block the receiver showed of big.bin, counted from 1.
long long last_block_shown(const std::string& out) {
    long long last = 0;
    for (std::size_t at = out.find("[big.bin] block "); at != std::string::npos;
         at = out.find("[big.bin] block ", at + 1))
        last = std::atoll(out.c_str() + at + 16);
    return last;
}

enum class Fault { sender_killed, receiver_killed, receiver_stalled, sender_killed_part_altered };
struct Interruption {
    const char* name;
    Fault fault;
    friend void PrintTo(const Interruption& i, std::ostream* os) { *os << i.name; }
};

class QrvlResume : public ::testing::TestWithParam<Interruption> {};

// A file interrupted at its ninth block, by either program's death or a
// receiver that stopped answering until the sender gave up, is sent again:
// it resumes right after the blocks the receiver acknowledged (so at most
// the block in flight crosses twice) and arrives identical, the part gone.
// A part altered in one byte is not resumed: the file goes whole.
TEST_P(QrvlResume, AnInterruptedFileResumesAfterItsVerifiedPart) {
    const Fault fault = GetParam().fault;
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    write_file(from / "big.bin", big_bytes());
    Program* receiver = &pair.first(kPaced, to);
    Program* sender = &pair.start({}, {"big.bin"}, from);
    ASSERT_TRUE(pair.world.wait_for(*receiver, "[big.bin] block 9/25",
                                    kPacedConnect + transfer_span(9 * 4000, 1, kPacedBlock)));
    switch (fault) {
        case Fault::sender_killed:
        case Fault::sender_killed_part_altered:
            pair.world.kill_at_rest(*sender);
            ASSERT_TRUE(pair.world.wait_for(*receiver, "Receiving Error: failed to receive file big.bin\n",
                                            kReceiveGivesUp));
            rest_dead_end(pair, *sender, *receiver);
            break;
        case Fault::receiver_killed:
            pair.world.kill_at_rest(*receiver);
            ASSERT_TRUE(pair.world.wait_for(*sender, "Average transfer rate: ", kSendGivesUp));
            EXPECT_EQ(pair.quit(*sender, kSendGivesUp), 1);
            break;
        case Fault::receiver_stalled:
            // Held past the sender's retries (it gives up on a silent peer
            // within kSendGivesUp), then it gives up on the silent sender.
            pair.world.pause(*receiver, kSendGivesUp + kPacedBlock + kStallRoom);
            ASSERT_TRUE(pair.world.wait_for(*sender, "Average transfer rate: ", kSendGivesUp + kPacedBlock + kStallRoom));
            ASSERT_TRUE(pair.world.wait_for(*receiver, "Receiving Error: failed to receive file big.bin\n",
                                            kReceiveGivesUp + kSendGivesUp));
            EXPECT_EQ(pair.quit(*sender), 1);
            ASSERT_TRUE(pair.world.wait_for(*receiver, "Unconnected from peer...\n", kPeerLine));
            break;
    }
    const long long acknowledged = last_block_shown(receiver->out());
    ASSERT_EQ(hidden_files(to), std::vector<std::string>{".big.bin.qrvl-part"});
    const fs::path part = to / ".big.bin.qrvl-part";
    const auto kept = static_cast<long long>(fs::file_size(part));
    EXPECT_FALSE(fs::exists(to / "big.bin")) << "nothing under the file's own name";
    if (fault == Fault::sender_killed_part_altered) {
        std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(kept / 2);
        f.put(static_cast<char>(~big_bytes()[static_cast<std::size_t>(kept / 2)]));
    }
    if (fault == Fault::receiver_killed) receiver = &pair.first(kPaced, to, kSendGivesUp);

    const std::size_t mark = receiver->mark();
    sender = &pair.start({}, {"big.bin"}, from);
    ASSERT_TRUE(pair.world.wait_for(*sender, "Average transfer rate: ",
                                    kPacedConnect + transfer_span(kBig, 1, kPacedBlock)));
    ASSERT_TRUE(pair.world.wait_for(*receiver, "Done! [big.bin] ", kPeerLine, mark));
    EXPECT_EQ(read_file(to / "big.bin"), read_file(from / "big.bin"));
    EXPECT_EQ(hidden_files(to), std::vector<std::string>{});
    const std::string in = receiver->out().substr(mark);
    if (fault == Fault::sender_killed_part_altered) {
        EXPECT_TRUE(lines_with(sender->out(), "Resuming").empty()) << sender->transcript();
        EXPECT_EQ(lines_with(in, "Done! [big.bin] 100000 bytes").size(), 1u) << receiver->transcript();
    } else {
        // The part holds every block acknowledged, and at most the one in
        // flight besides; the data resumes after it.
        EXPECT_EQ(kept % 4000, 0);
        EXPECT_GE(kept / 4000, acknowledged);
        EXPECT_LE(kept / 4000, acknowledged + 1);
        const std::string resuming = "Resuming [big.bin] at block " + std::to_string(kept / 4000 + 1) + " of 25";
        EXPECT_EQ(lines_with(sender->out(), "Resuming"), std::vector<std::string>{resuming}) << sender->transcript();
        EXPECT_EQ(lines_with(in, "Resuming"), std::vector<std::string>{resuming}) << receiver->transcript();
        EXPECT_EQ(lines_with(in, "Done! [big.bin] " + std::to_string(kBig - kept) + " bytes").size(), 1u)
            << receiver->transcript();
    }
    EXPECT_EQ(pair.quit(*sender), 0);
}

const Interruption kInterruptions[] = {
    {"SenderKilled", Fault::sender_killed},
    {"ReceiverKilled", Fault::receiver_killed},
    {"ReceiverStalledPastTheRetries", Fault::receiver_stalled},
    {"PartAlteredInOneByte", Fault::sender_killed_part_altered},
};
INSTANTIATE_TEST_SUITE_P(Faults, QrvlResume, ::testing::ValuesIn(kInterruptions),
                         [](const auto& info) { return std::string(info.param.name); });

// A sparse file one byte past 2 GiB, dated before 1901: its size and time
// go whole, its hole crosses as one packet and stays a hole.
TEST(QrvlLarge, ASparseFilePast2GiBDatedBefore1901) {
    QrvlPair pair;
    MemoryDir memory;
    if (memory.path.empty()) GTEST_SKIP() << "no /dev/shm to keep a time before 1901";
    const fs::path from = memory.path / "from", to = memory.path / "to";
    fs::create_directories(from);
    fs::create_directories(to);
    constexpr std::int64_t kSize = (std::int64_t{1} << 31) + 1;
    constexpr std::int64_t k1900 = -2208988800;
    {
        std::ofstream f(from / "sparse.bin", std::ios::binary);
    }
    fs::resize_file(from / "sparse.bin", static_cast<std::uintmax_t>(kSize - 1));
    {
        std::ofstream f(from / "sparse.bin", std::ios::binary | std::ios::app);
        f.put('x');
    }
    set_time(from / "sparse.bin", k1900);
    ASSERT_EQ(lstatus(from / "sparse.bin").st_mtim.tv_sec, k1900) << "the file system keeps the time";
    Program& receiver = pair.first({}, to);
    Program& sender = pair.start({}, {"sparse.bin"}, from);
    ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ", kConnect + transfer_span(3 * 4000, 2)));
    ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [sparse.bin] 2147483649 bytes", kPeerLine));
    const struct stat st = lstatus(to / "sparse.bin");
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_EQ(st.st_mtim.tv_sec, k1900);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the hole stays a hole";
    std::ifstream got(to / "sparse.bin", std::ios::binary);
    got.seekg(kSize / 2);
    EXPECT_EQ(got.get(), 0);
    got.seekg(kSize - 1);
    EXPECT_EQ(got.get(), 'x');
    EXPECT_EQ(pair.quit(sender), 0);
}

}  // namespace
