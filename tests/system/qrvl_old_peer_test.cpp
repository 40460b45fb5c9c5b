// QRVL against a peer that speaks only the original conversation
// (tests/system/old_peer.cpp), which writes down every packet it sends and
// receives. Catches anything of the extensions that reaches such a peer or
// either console: a packet, a field or a serial that differs from what
// `QRVL --no-extensions` sends and answers (but the hello's reserved word,
// which that peer does not read), a line that differs, a directory that
// goes out in any form, a time past 32 bits cut silently instead of
// clamped with its line, and an extended header that a swapped-in older
// program turns into a file, or whose data is sent before the peer
// confirmed it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/system/qrvl_texts.h"
#include "transfer/extension.h"

namespace {

using namespace qrvl_texts;
using harness::Program;
namespace fs = std::filesystem;

constexpr std::int64_t kTime = 1234567890;  // 2009-02-13
constexpr unsigned kOffer = 0x0751;         // our hello's reserved word: files and compression, small files too
constexpr unsigned kExtendedHeader = 0x0151;  // an extended header's
const std::string kOldWaiting = "Waiting for incoming connection...\n";

// One line of the old peer's log.
struct Packet {
    std::string way;  // "rx" or "tx"
    int rc = -1;
    unsigned command = 0, arg = 0, units = 0, unit_size = 0, reserved = 0, serial = 0, crc = 0, checksum = 0;
    std::string payload;  // hex
    bool operator==(const Packet&) const = default;
};

std::string describe(const Packet& p) {
    char text[200];
    std::snprintf(text, sizeof text, "%s rc=%d command=%u arg=%u units=%u unit_size=%u reserved=0x%04X serial=%u",
                  p.way.c_str(), p.rc, p.command, p.arg, p.units, p.unit_size, p.reserved, p.serial);
    return text + std::string(" payload=") + p.payload.substr(0, 64) + (p.payload.size() > 64 ? "..." : "");
}

std::vector<Packet> read_log(const fs::path& log) {
    std::vector<Packet> packets;
    std::FILE* f = std::fopen(log.c_str(), "r");
    if (f == nullptr) {
        ADD_FAILURE() << "no log " << log;
        return packets;
    }
    char way[3];
    Packet p;
    while (std::fscanf(f, "%2s rc=%d command=%u arg=%u units=%u unit_size=%u reserved=0x%X serial=%u crc=0x%X checksum=0x%X payload=",
                       way, &p.rc, &p.command, &p.arg, &p.units, &p.unit_size, &p.reserved, &p.serial, &p.crc,
                       &p.checksum) == 10) {
        p.way = way;
        p.payload.clear();
        for (int c = std::fgetc(f); c != '\n' && c != EOF; c = std::fgetc(f)) p.payload += static_cast<char>(c);
        packets.push_back(p);
    }
    std::fclose(f);
    return packets;
}

// The payload's bytes from `at`, `n` of them, as the log holds them.
std::string payload_bytes(const Packet& p, std::size_t at, std::size_t n) {
    std::string bytes;
    for (std::size_t i = at; i < at + n && 2 * i + 1 < p.payload.size(); ++i)
        bytes += static_cast<char>(std::stoi(p.payload.substr(2 * i, 2), nullptr, 16));
    return bytes;
}
std::int32_t payload_le32(const Packet& p, std::size_t at) {
    const std::string b = payload_bytes(p, at, 4);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < b.size(); ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) << (8 * i);
    return static_cast<std::int32_t>(v);
}
// The path field of a file header's descriptor.
std::string header_path(const Packet& p) { return payload_bytes(p, 0, 260).c_str(); }

// The packets of `log` that went `way` with `command`.
std::vector<Packet> packets_of(const std::vector<Packet>& log, const std::string& way, unsigned command) {
    std::vector<Packet> found;
    for (const Packet& p : log)
        if (p.way == way && p.command == command) found.push_back(p);
    return found;
}

// The first packet where two logs part, or nothing but a count.
void expect_same_log(const std::vector<Packet>& ours, const std::vector<Packet>& original) {
    for (std::size_t i = 0; i < ours.size() && i < original.size(); ++i) {
        if (ours[i] == original[i]) continue;
        ADD_FAILURE() << "packet " << i << " differs:\n  extensions:    " << describe(ours[i])
                      << "\n  --no-extensions: " << describe(original[i]);
        return;
    }
    EXPECT_EQ(ours.size(), original.size()) << "packets in the two logs";
}

void set_time(const fs::path& p, std::int64_t seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}
struct stat status_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) ADD_FAILURE() << "nothing at " << p;
    return st;
}

// What arrived: the bytes, the owner-write bit and the time of `name`.
void expect_arrived(const fs::path& from, const fs::path& to, const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(to / name), read_file(from / name));
    const struct stat sent = status_of(from / name), got = status_of(to / name);
    EXPECT_EQ(got.st_mode & S_IWUSR, sent.st_mode & S_IWUSR);
    EXPECT_EQ(got.st_mtim.tv_sec, sent.st_mtim.tv_sec);
}

// One session in a world of its own, with the old peer on one side.
struct Session {
    std::vector<std::string> qrvl, old;  // the two consoles' screen lines
    std::string qrvl_out, old_out;       // every byte printed, redraws included
    std::string qrvl_text, old_text;     // the transcripts, for failure messages
    std::optional<int> qrvl_status, old_status;
    std::vector<Packet> log;

    // What the two programs showed and the old peer logged, once both ended.
    void take(Program& q, Program& o, const fs::path& log_path) {
        qrvl_out = q.out();
        old_out = o.out();
        qrvl_text = q.transcript();
        old_text = o.transcript();
        qrvl = screen_lines(q.out());
        old = screen_lines(o.out());
        log = read_log(log_path);
    }
};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The old peer receives in `to` (its options `old_options`), QRVL sends
// `args` from `from`; `bytes` is what the files hold together. Both quit
// once QRVL waits for data again: QRVL first, so the peer sees its
// unconnect.
Session to_old_receiver(const fs::path& from, const fs::path& to, const std::vector<std::string>& args,
                        std::size_t bytes, const std::string& tag, const std::vector<std::string>& old_options = {}) {
    Session run;
    const fs::path log = to.parent_path() / (tag + ".log");
    harness::WorldRunner world(harness::world_seed(), tag);
    Program& old = world.start(OLD_PEER_PATH, {}, joined({log.string(), "receive"}, old_options), {to.string()});
    EXPECT_TRUE(world.wait_for(old, kOldWaiting, kWorldStart)) << old.transcript();
    Program& qrvl = world.start(QRVL_PATH, {}, args, {from.string()});
    EXPECT_TRUE(world.wait_for(qrvl, kWaitingData, kConnect + transfer_span(bytes, args.size())))
        << qrvl.transcript() << old.transcript();
    world.run_for(kPeerLine);
    world.type(qrvl, "q");
    run.qrvl_status = world.wait_exit(qrvl, kKeyAnswer);
    EXPECT_TRUE(world.wait_for(old, "Unconnected from peer...\n", kPeerLine)) << old.transcript();
    world.type(old, "q");
    run.old_status = world.wait_exit(old, kKeyAnswer);
    run.take(qrvl, old, log);
    return run;
}

// QRVL receives in `to` (`qrvl_args` its options); the old peer sends
// `files` from `from` and ends.
Session from_old_sender(const fs::path& from, const fs::path& to, const std::vector<std::string>& files,
                        std::size_t bytes, const std::string& tag, const std::vector<std::string>& qrvl_args = {}) {
    Session run;
    const fs::path log = to.parent_path() / (tag + ".log");
    harness::WorldRunner world(harness::world_seed(), tag);
    Program& qrvl = world.start(QRVL_PATH, {}, qrvl_args, {to.string()});
    EXPECT_TRUE(world.wait_for(qrvl, kWaitingAlone, kWorldStart)) << qrvl.transcript();
    Program& old = world.start(OLD_PEER_PATH, {}, joined({log.string(), "send"}, files), {from.string()});
    // A file the receiver refuses costs its sender a block's nine tries.
    run.old_status = world.wait_exit(old, kConnect + transfer_span(bytes + 9 * 4000 * files.size(), files.size()));
    EXPECT_TRUE(world.wait_for(qrvl, "Unconnected from peer...\n", kPeerLine)) << qrvl.transcript();
    world.type(qrvl, "q");
    run.qrvl_status = world.wait_exit(qrvl, kKeyAnswer);
    run.take(qrvl, old, log);
    return run;
}

// Files of every shape the original conversation knows: a whole block, a
// short last block and a read-only mode, a path through a directory, a
// file past 256 blocks (the block number wraps), a name that is not there
// and an empty file (both refused before anything goes).
struct OldPeerFiles {
    Scratch scratch;
    fs::path from = scratch.dir("from");
    std::vector<std::string> names = {"one.bin", "odd.bin", "sub/deep.bin", "wrap.bin", "missing.bin", "empty.bin"};
    std::size_t bytes = 4000 + 9001 + 300 + 1024001;
    OldPeerFiles() {
        fs::create_directories(from / "sub");
        write_file(from / "one.bin", pattern_bytes(4000, 1));
        write_file(from / "odd.bin", pattern_bytes(9001, 2));
        write_file(from / "sub/deep.bin", pattern_bytes(300, 3));
        write_file(from / "wrap.bin", pattern_bytes(1024001, 4));
        write_file(from / "empty.bin", "");
        for (const char* name : {"one.bin", "odd.bin", "sub/deep.bin", "wrap.bin"}) set_time(from / name, kTime);
        ::chmod((from / "odd.bin").c_str(), 0444);
    }
};

// Our QRVL sends to the old receiver exactly what QRVL --no-extensions
// sends, packet for packet, but for its hello's reserved word (our offer);
// the old receiver answers the same; both consoles show the same lines
// byte for byte, progress redraws included (the world runs the same way
// twice, so even the Done lines' seconds agree); and the files arrive with their bytes, modes and times.
TEST(QrvlOldPeer, OldReceiverSeesTheOriginalConversation) {
    OldPeerFiles f;
    const fs::path ours_to = f.scratch.dir("ours"), original_to = f.scratch.dir("original");
    fs::create_directories(ours_to / "sub");
    fs::create_directories(original_to / "sub");
    Session ours = to_old_receiver(f.from, ours_to, f.names, f.bytes, "ours");
    Session original = to_old_receiver(f.from, original_to, joined({"--no-extensions"}, f.names), f.bytes, "original");
    if (HasFatalFailure()) return;

    // The one difference: the hello the old peer received.
    for (Session* run : {&ours, &original}) {
        const bool offers = run == &ours;
        SCOPED_TRACE(offers ? "extensions" : "--no-extensions");
        const auto hellos = packets_of(run->log, "rx", PKT_HELLO);
        ASSERT_EQ(hellos.size(), 1u) << run->old_text;
        EXPECT_EQ(hellos[0].reserved, offers ? kOffer : 0u);
        for (Packet& p : run->log) {
            if (p.way == "rx" && p.command == PKT_HELLO) {
                p.checksum = (p.checksum - (p.reserved & 0xFF) - (p.reserved >> 8)) & 0xFF;
                p.reserved = 0;
            }
            EXPECT_EQ(p.reserved, 0u) << describe(p);
        }
        EXPECT_EQ(packets_of(run->log, "rx", PKT_FILE_HEADER).size(), 4u);
        EXPECT_EQ(run->qrvl_status, 1) << "two names were refused";
        EXPECT_EQ(run->old_status, 0);
    }
    expect_same_log(ours.log, original.log);
    EXPECT_EQ(ours.qrvl, original.qrvl) << ours.qrvl_text << original.qrvl_text;
    EXPECT_EQ(ours.old, original.old) << ours.old_text << original.old_text;
    EXPECT_EQ(ours.qrvl_out, original.qrvl_out) << "the redraws";
    EXPECT_EQ(ours.old_out, original.old_out) << "the redraws";
    EXPECT_TRUE(shows(ours.qrvl, "File I/O Error: cannot detect file missing.bin")) << ours.qrvl_text;
    EXPECT_TRUE(shows(ours.qrvl, "File I/O Error: file empty.bin has size of zero"));
    for (const char* name : {"one.bin", "odd.bin", "sub/deep.bin", "wrap.bin"}) {
        EXPECT_TRUE(any_line_starting(ours.old, "Done! [" + std::string(name) + "] ")) << ours.old_text;
        expect_arrived(f.from, ours_to, name);
    }
}

// The old peer sends to our QRVL: the acknowledgements it gets are those
// QRVL --no-extensions gives, each with reserved word 0, and our console
// shows the lines --no-extensions shows (a file whose directory is missing
// here fails the original way).
TEST(QrvlOldPeer, OldSenderGetsTheOriginalAnswers) {
    OldPeerFiles f;
    const fs::path ours_to = f.scratch.dir("ours"), original_to = f.scratch.dir("original");
    Session ours = from_old_sender(f.from, ours_to, f.names, f.bytes, "ours");
    Session original = from_old_sender(f.from, original_to, f.names, f.bytes, "original", {"--no-extensions"});
    if (HasFatalFailure()) return;

    for (const Packet& p : ours.log) EXPECT_EQ(p.reserved, 0u) << describe(p);
    EXPECT_GT(packets_of(ours.log, "rx", PKT_ACK).size(), 300u) << ours.old_text;
    expect_same_log(ours.log, original.log);
    EXPECT_EQ(ours.qrvl, original.qrvl) << ours.qrvl_text << original.qrvl_text;
    EXPECT_EQ(ours.old, original.old) << ours.old_text << original.old_text;
    EXPECT_EQ(ours.qrvl_out, original.qrvl_out) << "the redraws";
    EXPECT_EQ(ours.old_out, original.old_out) << "the redraws";
    EXPECT_TRUE(shows(ours.qrvl, "Receive error cannot open file: deep.bin")) << ours.qrvl_text;
    EXPECT_TRUE(shows(ours.qrvl, "File I/O Error: failed to receive file sub/deep.bin"));
    EXPECT_FALSE(fs::exists(ours_to / "sub"));
    for (const char* name : {"one.bin", "odd.bin", "wrap.bin"}) {
        EXPECT_TRUE(any_line_starting(ours.qrvl, "Done! [" + std::string(name) + "] ")) << ours.qrvl_text;
        expect_arrived(f.from, ours_to, name);
    }
    EXPECT_EQ(ours.old_status, 1) << "sub/deep.bin, missing.bin and empty.bin did not go";
}

// A directory named on our command line, as typed with or without its
// trailing "/", gets the original line for a directory, and nothing of it
// or in it reaches the old peer; the file after it goes as usual.
TEST(QrvlOldPeer, DirectoryToOldReceiverIsRefusedWithTheOriginalLine) {
    Scratch scratch;
    const fs::path from = scratch.dir("from"), to = scratch.dir("to");
    fs::create_directories(from / "photos/2020");
    write_file(from / "photos/a.jpg", pattern_bytes(5000, 1));
    write_file(from / "photos/2020/b.jpg", pattern_bytes(300, 2));
    write_file(from / "after.bin", pattern_bytes(6000, 3));
    Session run = to_old_receiver(from, to, {"photos", "photos/", "after.bin"}, 6000, "dir");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(shows(run.qrvl, "File I/O Error: photos is not a file")) << run.qrvl_text;
    EXPECT_TRUE(shows(run.qrvl, "File I/O Error: photos/ is not a file"));
    const auto headers = packets_of(run.log, "rx", PKT_FILE_HEADER);
    ASSERT_EQ(headers.size(), 1u) << run.old_text;
    EXPECT_EQ(header_path(headers[0]), "after.bin");
    EXPECT_EQ(packets_of(run.log, "rx", PKT_FILE_DATA).size(), 2u);
    for (const Packet& p : run.log) EXPECT_EQ(p.reserved, p.command == PKT_HELLO ? kOffer : 0u) << describe(p);
    EXPECT_EQ(directory_names(to), std::vector<std::string>{"after.bin"});
    expect_arrived(from, to, "after.bin");
    EXPECT_EQ(run.qrvl_status, 1);
}

// A time that 32 bits cannot hold goes to the old receiver as the nearest
// one they can, with its line, and the file gets that time; a time within
// range goes as it is, without a line.
TEST(QrvlOldPeer, TimesPast32BitsAreClampedWithTheirLine) {
    // The sender's files in memory: ext4 cannot keep the time of 1900.
    Scratch scratch;
    const MemoryDir memory;
    if (memory.path.empty()) GTEST_SKIP() << "no /dev/shm to keep a time before 1901";
    const fs::path from = memory.path, to = scratch.dir("to");
    struct Case {
        const char* name;
        std::int64_t mtime;
        std::int32_t sent;
        const char* warning;  // the time named in the line, or none
    };
    const Case cases[] = {
        {"future.bin", 4102444800, INT32_MAX, "2038-01-19 03:14:07"},  // 2100-01-01 00:00:00 UTC
        {"past.bin", -2208988800, INT32_MIN, "1901-12-13 20:45:52"},   // 1900-01-01 00:00:00 UTC
        {"edge.bin", INT32_MAX, INT32_MAX, nullptr},
        {"now.bin", kTime, static_cast<std::int32_t>(kTime), nullptr},
    };
    std::vector<std::string> names;
    for (const Case& c : cases) {
        write_file(from / c.name, pattern_bytes(5000, static_cast<unsigned>(names.size())));
        set_time(from / c.name, c.mtime);
        names.push_back(c.name);
    }
    Session run = to_old_receiver(from, to, names, 5000 * names.size(), "times");
    if (HasFatalFailure()) return;
    const auto headers = packets_of(run.log, "rx", PKT_FILE_HEADER);
    ASSERT_EQ(headers.size(), std::size(cases)) << run.old_text;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(header_path(headers[i]), c.name);
        EXPECT_EQ(payload_le32(headers[i], 268), c.sent) << "the descriptor's mtime";
        const std::string line = std::string("Warning: time of file ") + c.name + " out of range, sent as ";
        if (c.warning != nullptr) {
            EXPECT_TRUE(shows(run.qrvl, line + c.warning + " UTC")) << run.qrvl_text;
        } else {
            EXPECT_FALSE(any_line_starting(run.qrvl, line)) << run.qrvl_text;
        }
        EXPECT_TRUE(any_line_starting(run.qrvl, "Done! [" + std::string(c.name) + "] 5000 bytes, "));
        EXPECT_EQ(read_file(to / c.name), read_file(from / c.name));
        EXPECT_EQ(status_of(to / c.name).st_mtim.tv_sec, c.sent);
    }
    EXPECT_EQ(run.qrvl_status, 0);
}

// An extended header that reaches an older program (a peer swapped in
// while the other side thought it spoke the extensions), followed by data
// blocks as if it had been confirmed: the older program takes it for an
// original header with an empty path, prints its own failure lines, drops
// the blocks and writes no file at all.
TEST(QrvlOldPeer, ExtendedHeaderMakesNoFileOnAnOldReceiver) {
    Scratch scratch;
    const fs::path from = scratch.dir("from"), to = scratch.dir("to");
    write_file(from / "data.bin", pattern_bytes(9000, 1));
    ext_header h;
    h.kind = entry_kind::file;
    h.mode = 0100644;
    h.size = 9000;
    h.mtime = kTime;
    h.path_length = h.piece_length = 8;
    std::uint8_t payload[4000] = {};
    const std::int32_t length = ext_header_encode(h, "data.bin", payload);
    write_file(from / "header.bin", std::string(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(length)));

    harness::WorldRunner world(harness::world_seed(), "raw");
    const fs::path log = scratch.path() / "raw.log";
    Program& old = world.start(OLD_PEER_PATH, {}, {log.string(), "receive"}, {to.string()});
    ASSERT_TRUE(world.wait_for(old, kOldWaiting, kWorldStart)) << old.transcript();
    Program& sender = world.start(OLD_PEER_PATH, {}, {(scratch.path() / "sender.log").string(), "send",
                                                      "--raw-header=0x0151:header.bin", "data.bin"},
                                  {from.string()});
    EXPECT_EQ(world.wait_exit(sender, kConnect + transfer_span(9000)), 0) << sender.transcript();
    ASSERT_TRUE(world.wait_for(old, "Unconnected from peer...\n", kPeerLine)) << old.transcript();
    world.type(old, "q");
    EXPECT_EQ(world.wait_exit(old, kKeyAnswer), 0);

    const auto lines = screen_lines(old.out());
    EXPECT_TRUE(shows(lines, "Receive error cannot open file: ")) << old.transcript();
    EXPECT_TRUE(shows(lines, "File I/O Error: failed to receive file ")) << old.transcript();
    EXPECT_EQ(directory_names(to), std::vector<std::string>{}) << "no file of any name";
    const auto received = read_log(log);
    const auto headers = packets_of(received, "rx", PKT_FILE_HEADER);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].reserved, kExtendedHeader) << "the extended header as it went";
    EXPECT_EQ(packets_of(received, "rx", PKT_FILE_DATA).size(), 3u) << "its blocks, dropped";
}

// Our QRVL against an older program whose answer to our hello was marked
// (a peer of the extensions replaced by an older one behind our back): the
// unmarked answer to our first extended header tells us, we say so once,
// and that name and every later one go the original way: a file arrives
// whole, a directory gets the original line, and so does a path too long
// for the original descriptor (whose leading piece went ahead of its
// header, and is acknowledged and dropped). Nothing of the extended
// header's entry follows it on the wire.
TEST(QrvlOldPeer, MarkedHelloAnswerThenOriginalAnswerFallsBackOnce) {
    // 3829 bytes: one leading piece, the rest in the header.
    std::string long_path = "deep";
    for (int i = 0; i < 19; ++i) long_path += "/" + std::string(200, 'n');
    long_path += "/f.bin";
    struct Case {
        const char* tag;
        std::vector<std::string> args;
        std::string fallback;           // the name the line names
        std::string refused;            // the start of its original refusal, if any
        std::size_t pieces;             // leading pieces of its path that went first
        std::vector<std::string> sent;  // the original headers that follow, in order
        int status;
    };
    const Case cases[] = {
        {"file", {"a.bin", "b.bin"}, "a.bin", "", 0, {"a.bin", "b.bin"}, 0},
        {"tree", {"photos", "b.bin"}, "photos", "File I/O Error: photos is not a file", 0, {"b.bin"}, 1},
        {"long", {long_path, "b.bin"}, long_path, "File I/O Error: cannot detect file " + long_path.substr(0, 300), 1,
         {"b.bin"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        Scratch scratch;
        const fs::path from = scratch.dir("from"), to = scratch.dir("to");
        fs::create_directories(from / "photos");
        write_file(from / "photos/x.jpg", pattern_bytes(7000, 1));
        write_file(from / "a.bin", pattern_bytes(9001, 2));
        write_file(from / "b.bin", pattern_bytes(4000, 3));
        fs::create_directories((from / long_path).parent_path());
        write_file(from / long_path, pattern_bytes(100, 4));
        set_time(from / "a.bin", kTime);
        set_time(from / "b.bin", kTime);
        Session run = to_old_receiver(from, to, c.args, 9001 + 4000 + 7000, c.tag, {"--pretend-extensions"});
        if (HasFatalFailure()) return;

        const std::string line = "Peer speaks only the original protocol, sending " + c.fallback + " as before";
        EXPECT_TRUE(shows(run.qrvl, line)) << run.qrvl_text;
        EXPECT_FALSE(any_line_starting(run.qrvl, "Peer speaks only the original protocol, sending b.bin"));
        if (!c.refused.empty()) {
            EXPECT_TRUE(any_line_starting(run.qrvl, c.refused)) << run.qrvl_text;
        }
        EXPECT_EQ(run.qrvl_status, c.status);
        // The older program's own lines for the extended header, once.
        std::size_t failures = 0;
        for (const auto& l : run.old) failures += l == "File I/O Error: failed to receive file ";
        EXPECT_EQ(failures, 1u) << run.old_text;
        EXPECT_TRUE(shows(run.old, "Receive error cannot open file: "));

        // On the wire: the extended header, at once the original headers,
        // each with its blocks; nothing else of the extensions.
        std::vector<const Packet*> arrived;
        for (const Packet& p : run.log)
            if (p.way == "rx" && p.rc == 0 && p.command != PKT_TEST && p.command != PKT_HELLO && p.command != PKT_BYE)
                arrived.push_back(&p);
        std::size_t at = 0;
        while (at < arrived.size() && arrived[at]->command == PKT_X_NAME) ++at;
        EXPECT_EQ(at, c.pieces);
        ASSERT_LT(at, arrived.size()) << run.old_text;
        EXPECT_EQ(arrived[at]->command, PKT_FILE_HEADER);
        EXPECT_EQ(arrived[at]->reserved, kExtendedHeader);
        EXPECT_EQ(header_path(*arrived[at]), "") << "an empty path for an older program";
        std::vector<std::string> headers;
        for (std::size_t i = at + 1; i < arrived.size(); ++i) {
            EXPECT_TRUE(arrived[i]->command == PKT_FILE_HEADER || arrived[i]->command == PKT_FILE_DATA)
                << describe(*arrived[i]);
            EXPECT_EQ(arrived[i]->reserved, 0u) << describe(*arrived[i]);
            if (arrived[i]->command == PKT_FILE_HEADER) headers.push_back(header_path(*arrived[i]));
            if (i == at + 1) {
                EXPECT_EQ(arrived[i]->command, PKT_FILE_HEADER) << "no block of the extended header's entry";
            }
        }
        EXPECT_EQ(headers, c.sent);
        for (const std::string& name : c.sent) {
            EXPECT_TRUE(any_line_starting(run.qrvl, "Done! [" + name + "] ")) << run.qrvl_text;
            expect_arrived(from, to, name);
        }
        EXPECT_EQ(directory_names(to), c.sent);
    }
}

}  // namespace
