// QRVL with its standard output as the journal, as under its service, and
// everywhere else. Catches progress redraws written to the journal (the
// carriage returns it would keep as noise), a result line lost or changed
// with them, and a program that takes the journal's name, inherited with an
// output it does not name, for its own and so drops a pipe's redraws.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "tests/system/qrvl_texts.h"

namespace {

using namespace qrvl_texts;
using harness::Program;

enum class Output { console, journal, journal_elsewhere };

struct Consoles {
    std::string sender, receiver;
};

// One session in the world of the test's seed, the same each time: the
// receiver waits, the sender sends two files (two blocks and one) and both
// quit. Under `journal_elsewhere` both inherit a JOURNAL_STREAM that names
// /dev/null, as a program started from a service with its output redirected.
Consoles session(Output output, const char* tag) {
    if (output == Output::journal_elsewhere) {
        struct stat null {};
        EXPECT_EQ(::stat("/dev/null", &null), 0);
        ::setenv("JOURNAL_STREAM", (std::to_string(null.st_dev) + ":" + std::to_string(null.st_ino)).c_str(), 1);
    }
    QrvlPair pair(harness::world_seed(), tag);
    write_file(pair.from / "two.bin", pattern_bytes(8000, 1));
    write_file(pair.from / "one.bin", pattern_bytes(1234, 2));
    const bool journal = output == Output::journal;
    Program& receiver = pair.world.start(QRVL_PATH, {}, {}, harness::Launch{pair.to.string(), false, journal});
    EXPECT_TRUE(pair.world.wait_for(receiver, kWaitingAlone, kWorldStart));
    Program& sender =
        pair.world.start(QRVL_PATH, {}, {"two.bin", "one.bin"}, harness::Launch{pair.from.string(), false, journal});
    EXPECT_TRUE(pair.world.wait_for(sender, "Average transfer rate: ", kConnect + transfer_span(9234, 2)));
    EXPECT_TRUE(pair.world.wait_for(sender, kWaitingData, kKeyAnswer));
    EXPECT_TRUE(pair.world.wait_for(receiver, "Done! [one.bin]", kPeerLine));
    EXPECT_EQ(read_file(pair.to / "two.bin"), pattern_bytes(8000, 1));
    EXPECT_EQ(read_file(pair.to / "one.bin"), pattern_bytes(1234, 2));
    EXPECT_EQ(pair.quit(sender), 0);
    EXPECT_TRUE(pair.world.wait_for(receiver, "Unconnected from peer...\n", kPeerLine));
    EXPECT_EQ(pair.quit(receiver), 0);
    ::unsetenv("JOURNAL_STREAM");
    return {sender.out(), receiver.out()};
}

// The console text without its redraws: each "\r...\r" that show_progress
// writes taken out.
std::string without_redraws(const std::string& console) {
    return std::regex_replace(console, std::regex("\r[^\r\n]*\r"), "");
}

TEST(QrvlJournal, ResultLinesWithoutRedrawsThereAndAsEverElsewhere) {
    const Consoles console = session(Output::console, "console");
    ASSERT_NE(console.sender.find("\r[two.bin] "), std::string::npos) << console.sender;
    ASSERT_NE(console.receiver.find('\r'), std::string::npos) << console.receiver;

    const Consoles journal = session(Output::journal, "journal");
    EXPECT_EQ(journal.sender.find('\r'), std::string::npos) << journal.sender;
    EXPECT_EQ(journal.receiver.find('\r'), std::string::npos) << journal.receiver;
    EXPECT_EQ(journal.sender, without_redraws(console.sender));
    EXPECT_EQ(journal.receiver, without_redraws(console.receiver));
    for (const std::string& out : {journal.sender, journal.receiver}) {
        EXPECT_NE(out.find("\nDone! [two.bin] 8000 bytes, "), std::string::npos) << out;
        EXPECT_NE(out.find("\nDone! [one.bin] 1234 bytes, "), std::string::npos) << out;
    }

    const Consoles elsewhere = session(Output::journal_elsewhere, "elsewhere");
    EXPECT_EQ(elsewhere.sender, console.sender);
    EXPECT_EQ(elsewhere.receiver, console.receiver);
}

}  // namespace
