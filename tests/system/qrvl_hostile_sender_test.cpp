// A receiving QRVL against a sender that does what QRVL never does
// (tests/system/file_sender.cpp): descriptors that announce a negative or
// the largest size, a path field without its terminating zero, a descriptor
// cut short, and a file abandoned after some of its blocks. Catches a
// receiver that writes from past its block area, makes a file or leaves a
// temporary one for a descriptor it cannot take, prints a negative size or
// rate, reports a refused file as Done, or loses the next file: its header
// taken for a stray packet while the abandoned file still waits for blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/system/qrvl_texts.h"

namespace {

using namespace qrvl_texts;
using harness::Program;
namespace fs = std::filesystem;

// A receiver waiting in the pair's `to`; the file sender started in its
// `from` with `items`, run to its end.
struct Session {
    QrvlPair pair;
    Program* receiver = nullptr;
    std::vector<std::string> in, out;  // the receiver's and the sender's lines
};

void run_session(Session* s, const std::vector<std::string>& items, const std::string& last_done) {
    s->receiver = &s->pair.first({}, s->pair.to);
    Program& sender = s->pair.world.start(FILE_SENDER_PATH, {}, items, {s->pair.from.string()});
    // Each item a descriptor and at most 8000 bytes, whose blocks the
    // receiver may refuse (nine tries each, answered at once).
    const vspan sending = transfer_span((8000 + 9 * 4000) * items.size(), items.size());
    ASSERT_EQ(s->pair.world.wait_exit(sender, sending), 0) << sender.transcript();
    ASSERT_TRUE(s->pair.world.wait_for(*s->receiver, last_done, kPeerLine));
    s->pair.world.run_for(200ms);
    s->in = screen_lines(s->receiver->out());
    s->out = screen_lines(sender.out());
}

// Each hostile descriptor is refused or its file failed, on both sides,
// with a line that says so; nothing of it is left on the receiver; and the
// file after it arrives identical, with its Done line.
TEST(QrvlHostileSender, DescriptorsRefusedAndTheNextFileArrives) {
    // The 260-byte field as shown: its first 259 bytes.
    const std::string unterminated = "open.bin" + std::string(251, 'x');
    struct Case {
        const char* item;  // file_sender's item for a 8000-byte file
        const char* name;
        std::vector<std::string> receiver;  // the receiver's lines for it
        std::string sender;                 // the sender's line for it
    };
    const Case cases[] = {
        {"minus1.bin,size=-1", "minus1.bin",
         {"Receive error negative size, file: minus1.bin", "File I/O Error: failed to receive file minus1.bin"},
         "minus1.bin: block 0 failed, code 8"},
        {"minus4000.bin,size=-4000", "minus4000.bin",
         {"Receive error negative size, file: minus4000.bin", "File I/O Error: failed to receive file minus4000.bin"},
         "minus4000.bin: block 0 failed, code 8"},
        // A size a file may have; the 2 blocks behind it are taken, then the
        // next file's header ends it.
        {"max.bin,size=0x7FFFFFFF", "max.bin",
         {"Receive data ended by a new file, block 2, file: max.bin", "Receiving Error: failed to receive file max.bin"},
         "max.bin: stopped after 2 of 536871 blocks"},
        {"open.bin,unterminated", "open.bin",
         {"Receive error cannot open file: " + unterminated, "File I/O Error: failed to receive file " + unterminated},
         "open.bin: block 0 failed, code 8"},
        {"cut.bin,short", "cut.bin",
         {"Receive error short file header, file: cut.bin", "File I/O Error: failed to receive file cut.bin"},
         "cut.bin: block 0 failed, code 8"},
    };
    Session s;
    const fs::path &from = s.pair.from, &to = s.pair.to;
    std::vector<std::string> items;
    unsigned seed = 1;
    for (const Case& c : cases) {
        write_file(from / c.name, pattern_bytes(8000, seed++));
        const std::string next = "after-" + std::string(c.name);
        write_file(from / next, pattern_bytes(6001, seed++));
        items.insert(items.end(), {c.item, next});
    }
    run_session(&s, items, "Done! [after-cut.bin] 6001 bytes");
    if (HasFatalFailure()) return;

    std::vector<std::string> arrived;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& line : c.receiver) EXPECT_TRUE(shows(s.in, line)) << line << "\n" << s.receiver->transcript();
        EXPECT_TRUE(shows(s.out, c.sender)) << c.sender;
        const std::string next = "after-" + std::string(c.name);
        EXPECT_TRUE(any_line_starting(s.in, "Done! [" + next + "] 6001 bytes, ")) << s.receiver->transcript();
        EXPECT_TRUE(shows(s.out, next + ": sent 2 blocks"));
        EXPECT_EQ(read_file(to / next), read_file(from / next));
        arrived.push_back(next);
    }
    // Done lines for the files that arrived only, none with a negative figure.
    for (const std::string& line : s.in) {
        if (line.rfind("Done! [", 0) != 0) continue;
        EXPECT_TRUE(line.rfind("Done! [after-", 0) == 0) << line;
        EXPECT_EQ(line.find(" -"), std::string::npos) << line;
    }
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(directory_names(to), arrived) << "nothing of a refused file, no temporary file";
    EXPECT_EQ(s.pair.quit(*s.receiver), 0);
}

// A sender gives up on a file after some of its blocks and goes on with its
// next one: the abandoned file fails with its line, the earlier copy under
// its name stays as it was and its temporary file goes, and the next file
// arrives whole, reported done on both sides.
TEST(QrvlHostileSender, AbandonedFileGivesWayToTheNext) {
    Session s;
    const fs::path &from = s.pair.from, &to = s.pair.to;
    write_file(from / "first.bin", pattern_bytes(20000, 1));
    write_file(from / "second.bin", pattern_bytes(13000, 2));
    write_file(to / "first.bin", "earlier copy\n");
    run_session(&s, {"first.bin,stop=3", "second.bin"},
                "Done! [second.bin] 13000 bytes");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(shows(s.in, "Receive data ended by a new file, block 3, file: first.bin")) << s.receiver->transcript();
    EXPECT_TRUE(shows(s.in, "Receiving Error: failed to receive file first.bin"));
    EXPECT_TRUE(any_line_starting(s.in, "Done! [second.bin] 13000 bytes, "));
    EXPECT_FALSE(any_line_starting(s.in, "Done! [first.bin]"));
    EXPECT_EQ(s.out, (std::vector<std::string>{"first.bin: stopped after 3 of 5 blocks", "second.bin: sent 4 blocks"}));
    EXPECT_EQ(read_file(to / "first.bin"), "earlier copy\n");
    EXPECT_EQ(read_file(to / "second.bin"), read_file(from / "second.bin"));
    EXPECT_EQ(hidden_files(to), std::vector<std::string>{});
    EXPECT_EQ(s.pair.quit(*s.receiver), 0);
}

}  // namespace
