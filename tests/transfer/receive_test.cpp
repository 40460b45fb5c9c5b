// Receiving files: the receiver machine serves its peer's packets in a
// directory of its own, against a sender scripted with hand-made headers
// and blocks; and the sending side's packets as a plain receiver records
// them. Catches a repeat written twice, a block dropped for being numbered
// higher than expected, the wrong wrap rule at block 256, a payload's fill
// bytes written into the file, a new file header in the middle of a file
// lost (or the file it ends left behind), a failed final replacement told
// as a failed open, an empty file not made, an earlier file
// destroyed or a temporary file left by a failed one, a path shown with its
// control characters or landing outside the receiver's directory, times and
// the read-only state not applied, and block numbers on the wire that do
// not wrap.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/pecp/forked_pcs.h"
#include "tests/transfer/capture.h"
#include "tests/transfer/peer.h"
#include "transfer/transfer.h"

namespace fs = std::filesystem;

namespace {

// The usual clock: every transfer here must succeed, and nothing waits for a
// time-out, so a faster clock would only make the waits short against a
// stalled machine.
constexpr const char* kClock = "";
constexpr int kMaxSends = 300;
constexpr std::int32_t kMtime = 1'000'000'000;

// The bytes of a scripted block: a different run for every seed.
std::uint8_t content(std::uint32_t seed, std::int32_t i) {
    return static_cast<std::uint8_t>(i * 131 + seed * 17 + (i >> 8) + 1);
}
std::string contents(std::uint32_t seed, std::int32_t len) {
    std::string s(static_cast<std::size_t>(len), '\0');
    for (std::int32_t i = 0; i < len; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(content(seed, i));
    return s;
}

struct Report {
    // the scripted sender: every send_acked result in order
    int results[kMaxSends];
    int sends;
    // the receiver
    peer::Text out;
};

// The sender's side of a session, each call one send_acked.
class Script {
public:
    explicit Script(Report& r) : r_(r) {}

    // A file header with `path` copied as a 260-byte field (not terminated
    // when it is that long).
    void header(const std::string& path, std::int32_t size, std::uint32_t mode = 0100644, std::int32_t mtime = kMtime) {
        file_info info{};
        std::memcpy(info.path, path.data(), std::min(path.size(), sizeof info.path));
        info.mode = mode;
        info.mtime = mtime;
        info.ctime = mtime;
        info.size = size;
        std::uint8_t record[FILE_INFO_SIZE + PECP_FIFO_MAX_UNIT] = {};
        file_info_encode(info, record);
        pkt_header h;
        pkt_init(&h, PKT_FILE_HEADER);
        note(send_acked(&h, record, FILE_INFO_SIZE));
    }
    // A data block numbered `number`: `len` bytes of `seed`'s run, then fill
    // bytes that must never reach the file.
    void block(int number, std::int32_t len, std::uint32_t seed) {
        static std::uint8_t area[XFER_AREA_SIZE];
        std::memset(area, 0xEE, sizeof area);
        for (std::int32_t i = 0; i < len; ++i) area[i] = content(seed, i);
        pkt_header h;
        pkt_init(&h, PKT_FILE_DATA);
        h.arg = static_cast<std::uint8_t>(number);
        note(send_acked(&h, area, len));
    }
    void bye() {
        pkt_header h;
        pkt_init_bye(&h);
        note(send_acked(&h, nullptr, 0));
    }

private:
    void note(int result) {
        if (r_.sends < kMaxSends) r_.results[r_.sends] = result;
        ++r_.sends;
    }
    Report& r_;
};

// "N bytes, 0.1 sec, 18 KB/sec" with the measured figures masked, so that
// a transcript can be compared whole.
std::string masked(std::string text) {
    const std::string from = " bytes, ", to = " KB/sec";
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;) {
        const std::size_t start = at + from.size();
        const std::size_t end = text.find(to, start);
        if (end == std::string::npos) break;
        text.replace(start, end - start, "T sec, R");
        at = start;
    }
    return text;
}

const std::string kClear = "\r" + std::string(78, ' ') + "\r";

std::string progress(const std::string& label) { return "\r" + label + " -\r"; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class Receive : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qrvl-receive.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        in_ = root_ / "in";
        fs::create_directory(in_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The unprivileged user a read-only test receives as when the tests run
    // as root (root writes through read-only bits); nullptr otherwise.
    static const passwd* unprivileged_user() { return geteuid() == 0 ? getpwnam("nobody") : nullptr; }

    // A session: the scripted sender, ending with an unconnect, against a
    // receiver serving its packets in in_. [0] is the sender's report.
    std::vector<Report> session(const std::function<void(Script&)>& script, const passwd* as = nullptr) {
        if (as != nullptr) {
            fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            for (const auto& e : fs::recursive_directory_iterator(in_))
                if (e.is_directory()) fs::permissions(e.path(), fs::perms::all);
            fs::permissions(in_, fs::perms::all);
        }
        const std::string dir = in_.string();
        const uid_t uid = as != nullptr ? as->pw_uid : 0;
        pcs::Pc<Report> sender{kClock, [script](Report& r) {
                                   pcs::bring_up();
                                   pcs::sync_point();
                                   Script s(r);
                                   script(s);
                                   s.bye();
                               }};
        pcs::Pc<Report> receiver{kClock, [dir, uid](Report& r) {
                                     pcs::bring_up();
                                     if (chdir(dir.c_str()) != 0) return;
                                     // Real and effective user both (the open checks the real
                                     // one); root stays the saved user, to leave the cable.
                                     if (uid != 0 && setresuid(uid, uid, 0) != 0) return;
                                     link_state = STATE_CONNECTED;
                                     pcs::sync_point();
                                     r.out.set(peer::serve_until_bye());
                                     if (uid != 0) (void)setresuid(0, 0, 0);
                                 }};
        auto r = pcs::run<Report>(pcs::cable_name(std::to_string(++sessions_)), {sender, receiver},
                                  pcs::Clock::world);
        EXPECT_FALSE(r[1].out.cut);
        return r;
    }

    void expect_results(const Report& sender, const std::vector<int>& results) {
        ASSERT_EQ(sender.sends, static_cast<int>(results.size()) + 1);
        for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(sender.results[i], results[i]) << "send " << i;
        EXPECT_EQ(sender.results[results.size()], PECP_OK) << "the unconnect";
    }

    fs::path root_, in_;
    int sessions_ = 0;
};

// Blocks are taken by number: a repeat and a block too short for its place
// are acknowledged and dropped, a higher number is written in place of the
// expected block, and of the last block's rounded payload only the file's
// own bytes are written.
TEST_F(Receive, BlocksTakenByNumber) {
    auto r = session([](Script& s) {
        s.header("blocks.bin", 8500);  // 4000 + 4000 + 500
        s.block(0, 4000, 1);
        s.block(0, 4000, 2);  // repeat: dropped
        s.block(1, 100, 3);   // too short for block 1: dropped
        s.block(2, 4000, 4);  // higher: written as block 1
        s.block(2, 500, 5);   // block 2, 512 bytes on the wire
    });
    expect_results(r[0], {PECP_OK, PECP_OK, PECP_OK, PECP_OK, PECP_OK, PECP_OK});
    EXPECT_EQ(masked(r[1].out.str()), kClear + progress("[blocks.bin] block 1/3: (  0,  0) ") +
                                          progress("[blocks.bin] block 2/3: (  1,  2) ") +
                                          progress("[blocks.bin] block 3/3: (  2,  2) ") +
                                          "Done! [blocks.bin] 8500 bytes, T sec, R KB/sec\n"
                                          "Unconnected from peer...\n");
    EXPECT_EQ(read_file(in_ / "blocks.bin"), contents(1, 4000) + contents(4, 4000) + contents(5, 500));
    EXPECT_EQ(names_in(in_), std::set<std::string>{"blocks.bin"});
}

// 257 blocks: block 256 comes as number 0 and is taken; a repeat of 255
// while block 256 is expected is dropped.
TEST_F(Receive, BlockNumbersWrap) {
    constexpr std::int32_t kSize = 1'024'001;
    auto r = session([](Script& s) {
        s.header("wrap.bin", kSize);
        for (int k = 0; k < 256; ++k) s.block(k, 4000, static_cast<std::uint32_t>(k));
        s.block(255, 4000, 999);  // repeat of 255: dropped
        s.block(0, 1, 256);       // block 256
    });
    std::vector<int> ok(259, PECP_OK);
    expect_results(r[0], ok);
    const std::string out = r[1].out.str();
    EXPECT_NE(out.find("\r[wrap.bin] block 256/257: (255,255)  /\r"), std::string::npos);
    EXPECT_NE(out.find("\r[wrap.bin] block 257/257: (  0,  0)  -\r"), std::string::npos) << "the 257th call";
    EXPECT_EQ(out.find("(  0,255)"), std::string::npos) << "the repeat of 255 was taken as block 256";
    EXPECT_NE(out.find("Done! [wrap.bin] 1024001 bytes, "), std::string::npos);
    std::string expected;
    for (int k = 0; k < 256; ++k) expected += contents(static_cast<std::uint32_t>(k), 4000);
    expected += contents(256, 1);
    const std::string got = read_file(in_ / "wrap.bin");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "contents differ";
}

// A new file header in the middle of a file ends that file as failed (the
// sender gave up on it) and is taken as the new file it announces: the
// earlier copy of the failed file stays, no temporary file is left, and the
// new file arrives whole.
TEST_F(Receive, NewHeaderInTheMiddleEndsTheFile) {
    { std::ofstream(in_ / "kept.bin") << "earlier copy\n"; }
    auto r = session([](Script& s) {
        s.header("kept.bin", 8000);
        s.block(0, 4000, 1);
        s.header("next.bin", 100);
        s.block(0, 100, 2);
    });
    expect_results(r[0], {PECP_OK, PECP_OK, PECP_OK, PECP_OK});
    EXPECT_EQ(masked(r[1].out.str()), kClear + progress("[kept.bin] block 1/2: (  0,  0) ") +
                                          "Receive data ended by a new file, block 1, file: kept.bin\n"
                                          "Receiving Error: failed to receive file kept.bin\n" +
                                          kClear + progress("[next.bin] block 1/1: (  0,  0) ") +
                                          "Done! [next.bin] 100 bytes, T sec, R KB/sec\n"
                                          "Unconnected from peer...\n");
    EXPECT_EQ(read_file(in_ / "kept.bin"), "earlier copy\n");
    EXPECT_EQ(read_file(in_ / "next.bin"), contents(2, 100));
    EXPECT_EQ(names_in(in_), (std::set<std::string>{"kept.bin", "next.bin"}));
}

// Every block has arrived but the file cannot take its target's place (a
// directory of that name appeared meanwhile): the line says so, the last
// block is refused so that the sender does not report it done, and nothing
// of the file is left.
TEST_F(Receive, FinalReplacementFailsWithItsOwnLine) {
    const fs::path target = in_ / "late.bin";
    auto r = session([target](Script& s) {
        s.header("late.bin", 5000);
        s.block(0, 4000, 1);
        fs::create_directory(target);
        fs::create_directory(target / "inside");  // not an empty directory a rename may take
        s.block(1, 1000, 2);
    });
    expect_results(r[0], {PECP_OK, PECP_OK, XFER_E_NOACK});
    EXPECT_EQ(masked(r[1].out.str()), kClear + progress("[late.bin] block 1/2: (  0,  0) ") +
                                          "Receive error cannot replace file: late.bin\n"
                                          "File I/O Error: failed to receive file late.bin\n"
                                          "Unconnected from peer...\n");
    EXPECT_EQ(names_in(in_), std::set<std::string>{"late.bin"});
    EXPECT_EQ(names_in(target), std::set<std::string>{"inside"});
}

// The sender's modification time and write permission are applied, an
// empty file is made from a header of size 0, and a read-only copy makes a
// second sending of that name fail to open (its blocks refused).
TEST_F(Receive, TimesAndReadOnlyState) {
    const passwd* as = unprivileged_user();
    if (geteuid() == 0 && as == nullptr) GTEST_SKIP() << "no unprivileged user to receive as";
    auto r = session(
        [](Script& s) {
            s.header("ro.bin", 10, 0100444, kMtime);
            s.block(0, 10, 1);
            s.header("rw.bin", 10, 0100600, 123456789);
            s.block(0, 10, 2);
            s.header("empty.bin", 0, 0100644, 987654321);
            s.header("ro.bin", 10, 0100644, kMtime);
            s.block(0, 10, 3);
        },
        as);
    expect_results(r[0], {PECP_OK, PECP_OK, PECP_OK, PECP_OK, PECP_OK, PECP_OK, XFER_E_NOACK});
    EXPECT_EQ(masked(r[1].out.str()), kClear + progress("[ro.bin] block 1/1: (  0,  0) ") +
                                          "Done! [ro.bin] 10 bytes, T sec, R KB/sec\n" + kClear +
                                          progress("[rw.bin] block 1/1: (  0,  0) ") +
                                          "Done! [rw.bin] 10 bytes, T sec, R KB/sec\n" + kClear +
                                          "Done! [empty.bin] 0 bytes, T sec, R KB/sec\n"
                                          "Receive error cannot open file: ro.bin\n"
                                          "File I/O Error: failed to receive file ro.bin\n"
                                          "Packet receive error: cmd 6 code    9\n"
                                          "Unconnected from peer...\n");
    struct Expect {
        const char* name;
        std::string bytes;
        std::int64_t mtime;
        bool writable;
    };
    const Expect files[] = {
        {"ro.bin", contents(1, 10), kMtime, false},
        {"rw.bin", contents(2, 10), 123456789, true},
        {"empty.bin", "", 987654321, true},
    };
    for (const Expect& f : files) {
        SCOPED_TRACE(f.name);
        struct stat st;
        ASSERT_EQ(stat((in_ / f.name).c_str(), &st), 0);
        EXPECT_EQ(read_file(in_ / f.name), f.bytes);
        EXPECT_EQ(st.st_mtime, f.mtime);
        EXPECT_EQ((st.st_mode & S_IWUSR) != 0, f.writable);
        if (!f.writable) {
            EXPECT_EQ(st.st_mode & 0222, 0u) << "no write bit at all";
        }
    }
    EXPECT_EQ(names_in(in_), (std::set<std::string>{"ro.bin", "rw.bin", "empty.bin"}));
}

// Received paths: where each lands under the receiver's directory, or that
// it is refused; and how it is shown.
TEST_F(Receive, WherePathsLand) {
    fs::create_directory(in_ / "sub");
    struct Case {
        std::string path;
        const char* lands;  // under in_; nullptr: refused
        std::string shown;  // in the result lines
        std::string base;   // in the detailed lines
    };
    const std::string long_field(FILE_PATH_SIZE, 'a');  // no zero in the field
    const std::string shown_long(FILE_PATH_SIZE - 1, 'a');
    const std::string csi = std::string("csi\xC2\x9B") + "1m.txt";  // C1 CSI as UTF-8
    const Case cases[] = {
        {"plain.txt", "plain.txt", "plain.txt", "plain.txt"},
        {"C:\\sub\\dos.txt", "sub/dos.txt", "C:\\sub\\dos.txt", "dos.txt"},
        {"/abs.txt", "abs.txt", "/abs.txt", "abs.txt"},
        {"./sub/./dot.txt", "sub/dot.txt", "./sub/./dot.txt", "dot.txt"},
        {"esc\x1b[31m.txt", "esc\x1b[31m.txt", "esc?[31m.txt", "esc?[31m.txt"},
        {csi, csi.c_str(), "csi?1m.txt", "csi?1m.txt"},
        {"../up.txt", nullptr, "../up.txt", "up.txt"},
        {"sub/../x.txt", nullptr, "sub/../x.txt", "x.txt"},
        {"nodir/f.txt", nullptr, "nodir/f.txt", "f.txt"},
        {"sub", nullptr, "sub", "sub"},  // a directory is not replaced
        {"", nullptr, "", ""},
        {long_field, nullptr, shown_long, shown_long},
    };
    auto r = session([&cases](Script& s) {
        for (const Case& c : cases) {
            s.header(c.path, 100);
            s.block(0, 100, 7);
        }
    });
    std::vector<int> results;
    for (const Case& c : cases) results.insert(results.end(), {PECP_OK, c.lands ? PECP_OK : XFER_E_NOACK});
    expect_results(r[0], results);

    const std::string out = r[1].out.str();
    std::string expected = "";
    std::set<std::string> landed = {"sub"};
    for (const Case& c : cases) {
        if (c.lands != nullptr) {
            expected += kClear + progress("[" + c.base + "] block 1/1: (  0,  0) ") + "Done! [" + c.shown +
                        "] 100 bytes, T sec, R KB/sec\n";
            EXPECT_EQ(read_file(in_ / c.lands), contents(7, 100)) << c.lands;
            const std::string top = fs::path(c.lands).begin()->string();
            landed.insert(top);
        } else {
            expected += "Receive error cannot open file: " + c.base + "\n" + "File I/O Error: failed to receive file " +
                        c.shown + "\n" + "Packet receive error: cmd 6 code    9\n";
        }
    }
    expected += "Unconnected from peer...\n";
    EXPECT_EQ(masked(out), expected);
    EXPECT_EQ(names_in(in_), landed) << "nothing else made, no temporary file left";
    EXPECT_EQ(names_in(in_ / "sub"), (std::set<std::string>{"dos.txt", "dot.txt"}));
    EXPECT_FALSE(fs::exists(root_ / "up.txt")) << "landed outside the receiver's directory";
}

// The sending side on the wire, as a plain receiver that acknowledges
// everything records it: the descriptor, then 257 blocks numbered 0..255
// and 0 again, each of its true length rounded up to whole units with zeros.
// A packet that a stall cut short comes again, and so does one whose answer
// a stall lost: the recorder takes the first when it comes whole and records
// the second only once. On a clean cable neither happens.
TEST_F(Receive, SentBlocksAsTheyGoOut) {
    constexpr std::int32_t kSize = 1'024'001;
    constexpr int kPackets = 258;
    const fs::path file = root_ / "big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        for (std::int32_t k = 0; k * FILE_BLOCK_SIZE < kSize; ++k)
            out << contents(static_cast<std::uint32_t>(k), block_length(kSize, k));
    }
    struct Wire {
        int result;
        int packets;
        std::uint8_t commands[kPackets + 1];
        std::uint8_t args[kPackets + 1];
        std::int32_t lens[kPackets + 1];
        int wrong_bytes;  // payload bytes that are neither the file's nor zero fill
        file_info info;
        int cut_short;         // packets that failed to arrive whole
        int repeats;           // packets taken again, with the serial of the last one recorded
        std::uint32_t serial;  // of the last packet recorded
    };
    const std::string path = file.string();
    pcs::Pc<Wire> sender{kClock, [path](Wire& w) {
                             pcs::bring_up();
                             pcs::sync_point();
                             file_info info{};
                             std::strcpy(info.path, path.c_str());
                             info.size = kSize;
                             info.mode = 0100640;
                             info.mtime = kMtime;
                             (void)capture::stdout_of([&] { w.result = transmit_file(info); });
                         }};
    pcs::Pc<Wire> recorder{kClock, [](Wire& w) {
                               pcs::bring_up();
                               pcs::sync_point();
                               static std::uint8_t area[XFER_AREA_SIZE];
                               pkt_header h;
                               std::int32_t len = 0;
                               while (w.packets < kPackets) {
                                   const int taken = peer::take(&h, area, &len, 5);
                                   if (taken == PECP_E_NOREQ) break;  // the sender has stopped
                                   if (taken != PECP_OK) {
                                       ++w.cut_short;
                                       continue;
                                   }
                                   (void)peer::answer(PKT_ACK, peer::low_byte(h.serial));
                                   if (w.packets > 0 && h.serial == w.serial) {
                                       ++w.repeats;
                                       continue;
                                   }
                                   w.serial = h.serial;
                                   const int i = w.packets++;
                                   w.commands[i] = h.command;
                                   w.args[i] = h.arg;
                                   w.lens[i] = len;
                                   if (i == 0) {
                                       file_info_decode(&w.info, area);
                                       continue;
                                   }
                                   const std::int32_t k = i - 1;
                                   const std::int32_t length = block_length(kSize, k);
                                   for (std::int32_t b = 0; b < len; ++b)
                                       if (area[b] != (b < length ? content(static_cast<std::uint32_t>(k), b) : 0))
                                           ++w.wrong_bytes;
                               }
                           }};
    auto r = pcs::run<Wire>(pcs::cable_name(), {sender, recorder}, pcs::Clock::world);
    EXPECT_EQ(r[0].result, PECP_OK);
    const Wire& w = r[1];
    ASSERT_EQ(w.packets, kPackets);
    if (!pcs::world_stalls()) {
        EXPECT_EQ(w.cut_short, 0);
        EXPECT_EQ(w.repeats, 0);
    }
    EXPECT_EQ(w.commands[0], PKT_FILE_HEADER);
    EXPECT_EQ(w.lens[0], FILE_INFO_SIZE);
    EXPECT_STREQ(w.info.path, path.c_str());
    EXPECT_EQ(w.info.size, kSize);
    EXPECT_EQ(w.info.mode, 0100640u);
    EXPECT_EQ(w.info.mtime, kMtime);
    for (int k = 0; k < kPackets - 1; ++k) {
        EXPECT_EQ(w.commands[k + 1], PKT_FILE_DATA) << k;
        EXPECT_EQ(w.args[k + 1], k % 256) << k;
        EXPECT_EQ(w.lens[k + 1], k < 256 ? 4000 : 16) << k;
    }
    EXPECT_EQ(w.wrong_bytes, 0);
}

}  // namespace
