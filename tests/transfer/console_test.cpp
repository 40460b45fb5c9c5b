// The console lines, byte for byte as they reach standard output. Catches a
// progress line that loses its carriage returns, a spinner that turns at
// the wrong call or never restarts, a label printed without its space (or
// on a clearing call), an index past the four spinner characters, a "%"
// taken as a format, a fatal stop with the wrong status or its text not out
// first, a rate test with no peer that prints or changes anything, and
// redraws written to the journal, or left out where the output only
// inherited the journal's name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/support.h"
#include "tests/transfer/capture.h"
#include "transfer/transfer.h"

namespace {

const std::string kClear = "\r" + std::string(78, ' ') + "\r";

std::string spinner(char c) { return std::string("\r") + c + "\r"; }

TEST(TransferConsole, ClearingCall) {
    for (std::int32_t period : {0, -1, -16}) {
        SCOPED_TRACE(period);
        spinner_count = 37;
        EXPECT_EQ(capture::stdout_of([&] { show_progress("label is not shown", period); }), kClear);
        EXPECT_EQ(spinner_count, 0);
    }
}

// With period 16 each character stays for 16 calls; call 65 starts again.
TEST(TransferConsole, SpinnerAcross65Calls) {
    capture::stdout_of([] { show_progress(nullptr, 0); });
    std::string expected;
    for (int call = 1; call <= 65; ++call) expected += spinner("-\\|/-"[(call - 1) / 16]);
    const std::string shown = capture::stdout_of([] {
        for (int call = 1; call <= 65; ++call) show_progress(nullptr, 16);
    });
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(spinner_count, 1);
}

TEST(TransferConsole, Labels) {
    struct Case {
        const char* label;
        std::string shown;
    };
    const Case cases[] = {
        {"[a.bin] block 1/3:", "\r[a.bin] block 1/3: -\r"},
        {"ends in a space ", "\rends in a space  -\r"},  // the label's own space, then one more
        {"", "\r -\r"},
        {"100% [%s]", "\r100% [%s] -\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        capture::stdout_of([] { show_progress(nullptr, 0); });
        EXPECT_EQ(capture::stdout_of([&] { show_progress(c.label, 16); }), c.shown);
    }
}

// Periods that change without a clearing call: the count may stand past the
// last character of the new period, which then shows '-' and restarts.
TEST(TransferConsole, IndexAboveThreeShowsTheFirstCharacter) {
    capture::stdout_of([] { show_progress(nullptr, 0); });
    capture::stdout_of([] {
        for (int call = 0; call < 40; ++call) show_progress(nullptr, 16);
    });
    ASSERT_EQ(spinner_count, 40);  // index 2 with period 16
    EXPECT_EQ(capture::stdout_of([] { show_progress(nullptr, 4); }), spinner('-'));  // 40 / 4 = 10
    EXPECT_EQ(spinner_count, 0) << "41 / 4 is above 3: the count restarts";
    EXPECT_EQ(capture::stdout_of([] {
                  for (int call = 0; call < 5; ++call) show_progress(nullptr, 1);
              }),
              spinner('-') + spinner('\\') + spinner('|') + spinner('/') + spinner('-'));
}

// JOURNAL_STREAM naming the file standard output is while `body` runs, as
// systemd names the journal's stream to a service; unset after it.
template <class Body>
std::string journal_of(Body body) {
    return capture::stdout_of([&] {
        struct stat output {};
        ASSERT_EQ(fstat(STDOUT_FILENO, &output), 0);
        setenv("JOURNAL_STREAM", (std::to_string(output.st_dev) + ":" + std::to_string(output.st_ino)).c_str(), 1);
        body();
        unsetenv("JOURNAL_STREAM");
    });
}

// A file's redraws and its result line: on the journal only the line, and
// with the journal's name inherited by another output, all of it as ever.
TEST(TransferConsole, JournalGetsResultLinesWithoutRedraws) {
    const auto file = [] {
        show_progress(nullptr, 0);
        show_progress("[a.bin] block 1/2:", 16);
        show_progress("[a.bin] block 2/2:", 16);
        report_formatted("Done! [%s] %d bytes\n", "a.bin", 8000);
        show_progress(nullptr, 0);
        report("Receive error cannot open file: b.bin\n");
    };
    const std::string results = "Done! [a.bin] 8000 bytes\nReceive error cannot open file: b.bin\n";
    const std::string console = kClear + "\r[a.bin] block 1/2: -\r\r[a.bin] block 2/2: -\r" +
                                "Done! [a.bin] 8000 bytes\n" + kClear + "Receive error cannot open file: b.bin\n";
    EXPECT_EQ(journal_of(file), results);
    EXPECT_EQ(capture::stdout_of(file), console);
    const std::string journal_elsewhere = capture::stdout_of([&] {
        struct stat null {};
        ASSERT_EQ(stat("/dev/null", &null), 0);
        setenv("JOURNAL_STREAM", (std::to_string(null.st_dev) + ":" + std::to_string(null.st_ino)).c_str(), 1);
        file();
        unsetenv("JOURNAL_STREAM");
    });
    EXPECT_EQ(journal_elsewhere, console);
}

TEST(TransferConsole, ReportPrintsTextAsItStands) {
    const char* texts[] = {"100% done\n", "%s %d %n %%\n", "no newline", ""};
    for (const char* text : texts) EXPECT_EQ(capture::stdout_of([&] { report(text); }), text);
}

// The text is out before the program ends, with status -1 (255).
TEST(TransferConsole, ReportFatalEndsWithStatus255) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        report_fatal("Fatal config error: code    F\n");
        _exit(3);  // never reached
    }
    close(out[1]);
    const std::string text = test_support::read_to_end(out[0]);
    close(out[0]);
    EXPECT_EQ(test_support::wait_child(pid), 255);
    EXPECT_EQ(text, "Fatal config error: code    F\n");
}

// With no peer known nothing is sent or printed, and the rate is 0.
TEST(TransferConsole, RateTestWithoutPeer) {
    link_state = STATE_NO_PEER;
    link_rate = 123;
    spinner_count = 5;
    EXPECT_EQ(capture::stdout_of([] { rate_test(); }), "");
    EXPECT_EQ(link_rate, 0);
    EXPECT_EQ(link_state, STATE_NO_PEER);
    EXPECT_EQ(spinner_count, 5) << "the progress line is not touched";
    EXPECT_EQ(TX_total_blocks + TX_total_fails, 0);
}

}  // namespace
