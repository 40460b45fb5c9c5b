// QRVL run as a script runs it (printf q | QRVL a b, and a receiver with
// no keys at all, QRVL </dev/null): the exit status says whether every file
// named went and was acknowledged, "--" lets a file named like an option
// go, a receiver whose input has ended goes on receiving until a signal
// ends it, and names with control characters reach the sender's console as
// they reach the receiver's, with "?" in their place. Catches a status of 0
// after a refused or failed file or with no peer to take them, a status of
// 1 when all went, the end of input taken for a key, and an escape
// sequence from a file name written raw to the sender's terminal.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/system/qrvl_texts.h"

namespace {

using namespace qrvl_texts;
namespace fs = std::filesystem;

const std::string kQuitTail = "[Quit Command...]\nBye.\n";

// A sender fed "q" through a pipe that then ends, as `printf q | QRVL ...`:
// the key waits until the files are through. Its exit status, or nothing.
std::optional<int> scripted_sender(const std::string& cable, const std::vector<std::string>& files,
                                   const fs::path& dir, std::string* out) {
    auto sender = start_qrvl(cable, {}, files, {dir.string()});
    sender->send("q");
    sender->close_input();
    const auto status = sender->wait_exit(kWallTransfer);
    EXPECT_TRUE(sender->out().ends_with(kQuitTail)) << sender->transcript();
    *out = sender->out();
    return status;
}

TEST(QrvlCommandLine, ExitStatusSaysWhetherEveryFileWent) {
    struct Case {
        const char* what;
        bool peer;
        std::vector<std::string> files;
        int status;
        std::vector<std::string> arrived;
        bool original_peer = false;  // it speaks only the original protocol: it makes no directory
    };
    const Case cases[] = {
        {"all sent", true, {"a.txt", "b.txt"}, 0, {"a.txt", "b.txt"}},
        {"a name like an option, after --", true, {"--", "-x", "a.txt"}, 0, {"-x", "a.txt"}},
        {"one missing", true, {"a.txt", "missing.txt"}, 1, {"a.txt"}},
        {"one refused by the peer (no such directory there)", true, {"sub/c.txt", "b.txt"}, 1, {"b.txt"}, true},
        {"no peer", false, {"a.txt"}, 1, {}},
    };
    Scratch scratch;
    const fs::path from = scratch.dir("from");
    fs::create_directory(from / "sub");
    for (const char* name : {"a.txt", "b.txt", "-x", "sub/c.txt"}) write_file(from / name, pattern_bytes(9000, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(&c - cases);
        const std::string cable = harness::unique_cable(tag);
        const fs::path to = scratch.dir("to" + tag);
        std::unique_ptr<harness::Program> receiver;
        if (c.peer) {
            receiver = start_qrvl(cable, {}, c.original_peer ? std::vector<std::string>{"--no-extensions"}
                                                             : std::vector<std::string>{},
                                  {to.string()});
            receiver->close_input();
            ASSERT_TRUE(receiver->wait_for(kWaitingAlone, kWallStart)) << receiver->transcript();
        }
        std::string out;
        EXPECT_EQ(scripted_sender(cable, c.files, from, &out), c.status) << out;
        std::vector<std::string> arrived;
        for (const auto& e : fs::directory_iterator(to)) arrived.push_back(e.path().filename().string());
        std::sort(arrived.begin(), arrived.end());
        EXPECT_EQ(arrived, c.arrived);
        for (const auto& name : c.arrived) EXPECT_EQ(read_file(to / name), read_file(from / name)) << name;
        if (receiver) {
            ASSERT_TRUE(receiver->wait_for("Unconnected from peer...\n", kWallAnswer)) << receiver->transcript();
            receiver->signal(SIGTERM);
            EXPECT_EQ(receiver->wait_exit(kWallAnswer), 128 + SIGTERM);
            EXPECT_EQ(receiver->out().find("Bye."), std::string::npos) << receiver->transcript();
        }
    }
}

// The user's own file names, shown by the sender as the receiver shows
// them: every result line, progress line and failure line.
TEST(QrvlCommandLine, ControlCharactersInNamesAreShownAsQuestionMarks) {
    Scratch scratch;
    const fs::path from = scratch.dir("from"), to = scratch.dir("to");
    const std::string red = "e\x1b[31mvil.txt", bell = "gone\x07.txt";
    write_file(from / red, pattern_bytes(5000, 2));
    const std::string cable = harness::unique_cable();
    auto receiver = start_qrvl(cable, {}, {}, {to.string()});
    ASSERT_TRUE(receiver->wait_for(kWaitingAlone, kWallStart)) << receiver->transcript();
    std::string out;
    EXPECT_EQ(scripted_sender(cable, {red, bell}, from, &out), 1);
    ASSERT_TRUE(receiver->wait_for("Unconnected from peer...\n", kWallAnswer)) << receiver->transcript();
    const std::string received = receiver->settle(100ms);
    for (const std::string& console : {out, received}) {
        EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
        EXPECT_EQ(console.find('\x07'), std::string::npos) << console;
        EXPECT_TRUE(any_line_starting(screen_lines(console), "Done! [e?[31mvil.txt] 5000 bytes, ")) << console;
        EXPECT_NE(console.find("[e?[31mvil.txt] block 2/2: "), std::string::npos) << console;
    }
    EXPECT_TRUE(shows(screen_lines(out), "File I/O Error: cannot detect file gone?.txt")) << out;
    EXPECT_EQ(read_file(to / red), read_file(from / red));
    EXPECT_EQ(quit(*receiver), 0);
}

}  // namespace
