// The receiving machine's own resources run out, or its clock wraps: a
// file-size limit reached (RLIMIT_FSIZE, SIGXFSZ ignored), a disk that fills
// up (a small tmpfs, where this test may mount one), a tick counter started
// just before the 32-bit wrap. Catches a write error that the sender hears
// of as Done (a last block acknowledged before it was on disk), partial data
// left behind, a receiver that cannot take the next file after a failure,
// and waits or times that break across the wrap.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/system/qrvl_texts.h"

namespace {

using namespace qrvl_texts;
using harness::Program;
namespace fs = std::filesystem;

struct Sent {
    const char* name;
    std::size_t size;
    bool arrives;
};

// Sends `files` from the pair's sending directory to a receiver already
// waiting in `to`, and judges each: arrived identical with Done on both
// sides, or failed with the write-error lines and no Done on either side.
void send_and_judge(QrvlPair& pair, Program& receiver, const fs::path& to, const std::vector<Sent>& files) {
    const fs::path& from = pair.from;
    std::vector<std::string> args;
    std::size_t bytes = 0;
    for (const Sent& f : files) {
        bytes += f.size;
        write_file(from / f.name, pattern_bytes(f.size, static_cast<unsigned>(f.size)));
        args.push_back(f.name);
    }
    Program& sender = pair.start({}, args, from);
    // A file the receiver cannot write has its next block refused, nine
    // tries answered at once.
    ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ",
                                    kConnect + transfer_span(bytes + 9 * 4000 * files.size(), files.size())));
    const std::size_t mark = receiver.mark();
    pair.world.type(receiver, "s");  // read once the receiver is back in its command loop
    ASSERT_TRUE(pair.world.wait_for(receiver, "RX_total_bytes  = ", kKeyAnswer, mark));
    const auto out = screen_lines(sender.out()), in = screen_lines(receiver.out());
    std::vector<std::string> kept;
    for (const Sent& f : files) {
        SCOPED_TRACE(f.name);
        const std::string done = "Done! [" + std::string(f.name) + "] " + std::to_string(f.size) + " bytes";
        EXPECT_EQ(any_line_starting(out, done), f.arrives) << sender.transcript();
        EXPECT_EQ(any_line_starting(in, done), f.arrives) << receiver.transcript();
        if (f.arrives) {
            EXPECT_EQ(read_file(to / f.name), read_file(from / f.name));
            kept.push_back(f.name);
            continue;
        }
        EXPECT_TRUE(any_line_starting(in, "Receive data write error, block ")) << receiver.transcript();
        EXPECT_TRUE(shows(in, "File I/O Error: failed to receive file " + std::string(f.name)))
            << receiver.transcript();
        EXPECT_TRUE(shows(out, "Transmitting Error: failed to transmit file " + std::string(f.name)))
            << sender.transcript();
    }
    // Nothing but the files that arrived: no partial data, no temporary file.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(directory_names(to), kept);
    EXPECT_EQ(pair.quit(sender), 1) << "some files failed";
}

// The failing files: one that fails in its middle (the stream's buffer of
// 37268 bytes fills, its write fails, later blocks are refused), one whose
// failure shows only when the file is closed after its last block (what is
// left in the buffer then does not fit), then a small file that must still
// arrive.
std::vector<Sent> over_the_limit(std::size_t at_close) {
    return {{"middle.bin", 100000, false}, {"at-close.bin", at_close, false}, {"next.bin", 5000, true}};
}

TEST(QrvlLocalFaults, FileSizeLimitReached) {
    QrvlPair pair;
    // Room for the cable object in shared memory (the limit covers it too,
    // some 35 KB) and for the first flush of the stream's buffer.
    Program& receiver = pair.world.start(SIZE_LIMITED_PATH, {}, {"40000", QRVL_PATH}, {pair.to.string()});
    ASSERT_TRUE(pair.world.wait_for(receiver, kWaitingAlone, kWorldStart));
    send_and_judge(pair, receiver, pair.to, over_the_limit(45000));
    EXPECT_EQ(pair.quit(receiver), 0);
}

// A file system of 24 KiB, mounted for this test alone where it may mount one
// (as root, with the right to mount); elsewhere the file-size limit above
// stands in for it.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& at) : at_(at) {
        mounted_ = ::mount("qrvl-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24k,mode=0755") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(QrvlLocalFaults, DiskFull) {
    QrvlPair pair;
    SmallDisk disk(pair.to);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here; FileSizeLimitReached covers the write errors";
    {
        Program& receiver = pair.first({}, pair.to);
        send_and_judge(pair, receiver, pair.to, over_the_limit(30000));
        EXPECT_EQ(pair.quit(receiver), 0);
    }
}

// Tick counters that pass 0xFFFFFFFF during the rate test and during a file:
// the rate is measured, the files arrive, and the times shown are those of
// a few seconds.
TEST(QrvlLocalFaults, TickCounterWrapsDuringTheRateTestAndAFile) {
    struct Row {
        const char* when;
        std::uint32_t sender_before_wrap;  // ticks left before the wrap at start
    };
    const Row rows[] = {{"rate test", 8}, {"file", 30}};
    QrvlPair pair;
    const fs::path &from = pair.from, &to = pair.to;
    // The receiver's counter wraps a couple of seconds in, while it serves.
    Program& receiver = pair.first("byte_ns=15000,ticks0=" + std::to_string(0xFFFFFFFFu - 40), to);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.when);
        // Other bytes each time: a file the receiver holds already would not go again.
        write_file(from / "slow.bin", pattern_bytes(200000, static_cast<unsigned>(11 + (&row - rows))));
        const std::size_t mark = receiver.mark();
        Program& sender =
            pair.start("ticks0=" + std::to_string(0xFFFFFFFFu - row.sender_before_wrap), {"slow.bin"}, from);
        ASSERT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ",
                                        kConnect + kPacedBlock + transfer_span(200000, 1, kPacedBlock)));
        ASSERT_TRUE(pair.world.wait_for(receiver, "Done! [slow.bin] 200000 bytes", kPeerLine, mark));
        const auto out = screen_lines(sender.out());
        EXPECT_GT(value_after(out, "Transfer rate: "), 0) << sender.transcript();
        const auto in = screen_lines(receiver.out().substr(mark));
        for (const auto* lines : {&out, &in}) {
            bool sane = false;
            for (const auto& l : *lines) {
                double seconds = -1;
                if (std::sscanf(l.c_str(), "Done! [slow.bin] 200000 bytes, %lf sec", &seconds) == 1)
                    sane = seconds > 0 && seconds < 120;
            }
            EXPECT_TRUE(sane) << sender.transcript() << receiver.transcript();
        }
        EXPECT_EQ(read_file(to / "slow.bin"), read_file(from / "slow.bin"));
        EXPECT_EQ(pair.quit(sender), 0);
        // The next sender looks for a listening peer at its start: the
        // receiver first answers this one's goodbye.
        ASSERT_TRUE(pair.world.wait_for(receiver, "Unconnected from peer...\n", kPeerLine, mark));
    }
    EXPECT_EQ(pair.quit(receiver), 0);
}

}  // namespace
