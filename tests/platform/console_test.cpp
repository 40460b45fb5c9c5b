// Console output and the memory lock: catches text lost or cut when a line
// is longer than the formatting buffer, output held back in a buffer, a
// formatted string that is not terminated when it does not fit, and a
// journal seen where JOURNAL_STREAM names another file than standard
// output, or is not a device and inode at all.
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

// Standard output goes to a pipe for the fixture's lifetime.
class PlatformConsole : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(pipe_), 0);
        saved_ = dup(STDOUT_FILENO);
        ASSERT_GE(dup2(pipe_[1], STDOUT_FILENO), 0);
    }
    void TearDown() override {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(pipe_[0]);
        close(pipe_[1]);
    }
    // What has reached the pipe so far: nothing is waiting in a buffer.
    std::string written() {
        std::string text;
        for (;;) {
            pollfd p{pipe_[0], POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return text;
            char chunk[4096];
            ssize_t n = read(pipe_[0], chunk, sizeof chunk);
            if (n <= 0) return text;
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

TEST_F(PlatformConsole, ConversionsTheProgramsUse) {
    plat_printf("%d|%2d|%3d|%X|%03X|%4X|%s|%c|%.1f", -5, 7, 42, 0xAB, 0x5, 0x1F, "txt", 'z', 17.0 / 18.2);
    EXPECT_EQ(written(), "-5| 7| 42|AB|005|  1F|txt|z|0.9");
    plat_printf("%78c|", '-');
    EXPECT_EQ(written(), std::string(77, ' ') + "-|");
}

TEST_F(PlatformConsole, LongTextArrivesWhole) {
    std::string long_text(5000, 'L');
    long_text[4999] = 'E';
    plat_printf("<%s>", long_text.c_str());
    EXPECT_EQ(written(), "<" + long_text + ">");
    plat_puts(long_text.c_str());
    EXPECT_EQ(written(), long_text + "\n");
}

TEST_F(PlatformConsole, LinesAndCharacters) {
    plat_puts("Bye.");
    plat_puts("");
    plat_putc('\r');
    plat_putc('x');
    EXPECT_EQ(written(), "Bye.\n\n\rx");
}

// An output that another program left non-blocking takes the whole text
// even when the reader is slower than the writer.
TEST_F(PlatformConsole, NonBlockingOutputLosesNothing) {
    ASSERT_EQ(fcntl(pipe_[1], F_SETFL, fcntl(pipe_[1], F_GETFL) | O_NONBLOCK), 0);
    ASSERT_GE(dup2(pipe_[1], STDOUT_FILENO), 0);
    std::string text(300'000, 'n');  // several pipefuls
    for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
    std::string received;
    std::atomic<bool> written{false};
    std::thread reader([&] {
        while (received.size() < text.size() + 1) {
            pollfd p{pipe_[0], POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) {
                if (written) break;  // the writer is done and nothing more comes
                continue;
            }
            char chunk[4096];
            ssize_t n = read(pipe_[0], chunk, sizeof chunk);
            if (n <= 0) break;
            received.append(chunk, static_cast<std::size_t>(n));
            usleep(200);
        }
    });
    plat_puts(text.c_str());
    written = true;
    reader.join();
    EXPECT_EQ(received, text + "\n");
}

// JOURNAL_STREAM set to `value` while the test runs, unset (or as it
// was) after it.
class JournalStream {
public:
    explicit JournalStream(const std::optional<std::string>& value) {
        if (const char* was = std::getenv("JOURNAL_STREAM")) was_ = was;
        if (value) setenv("JOURNAL_STREAM", value->c_str(), 1);
        else unsetenv("JOURNAL_STREAM");
    }
    ~JournalStream() {
        if (was_) setenv("JOURNAL_STREAM", was_->c_str(), 1);
        else unsetenv("JOURNAL_STREAM");
    }

private:
    std::optional<std::string> was_;
};

std::string device_and_inode(int fd, long long inode_offset = 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return "<no fstat>";
    return std::to_string(st.st_dev) + ":" + std::to_string(static_cast<long long>(st.st_ino) + inode_offset);
}

// Standard output is the fixture's pipe; systemd names the journal's
// stream in decimal, "DEVICE:INODE", and nothing else is the journal.
TEST_F(PlatformConsole, JournalIsStandardOutputsOwnDeviceAndInode) {
    const std::string output = device_and_inode(STDOUT_FILENO);
    const std::string device = output.substr(0, output.find(':'));
    const std::string inode = output.substr(output.find(':') + 1);
    struct Case {
        std::optional<std::string> value;
        bool journal;
    };
    const Case cases[] = {
        {output, true},
        {std::nullopt, false},
        {device_and_inode(saved_), false},          // inherited: the test's own output
        {device_and_inode(STDOUT_FILENO, 1), false},  // the device, another inode
        {std::to_string(std::stoull(device) + 1) + ":" + inode, false},  // the inode, another device
        {"", false},
        {":", false},
        {device, false},
        {device + ":", false},
        {":" + inode, false},
        {output + "x", false},
        {output + ":1", false},
        {" " + output, false},
        {"+" + output, false},
        {device + ":-" + inode, false},
        {device + ": " + inode, false},
        {"18446744073709551617:" + inode, false},  // 2^64 + 1 would wrap round
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? "JOURNAL_STREAM=" + *c.value : "JOURNAL_STREAM unset");
        JournalStream set(c.value);
        EXPECT_EQ(plat_console_is_journal(), c.journal);
    }
    // Standard output moved elsewhere: the variable now names another file.
    JournalStream set(output);
    ASSERT_GE(dup2(saved_, STDOUT_FILENO), 0);
    EXPECT_FALSE(plat_console_is_journal());
    ASSERT_GE(dup2(pipe_[1], STDOUT_FILENO), 0);
    EXPECT_TRUE(plat_console_is_journal());
}

TEST(PlatformFormat, IntoCallersBuffer) {
    char buffer[8];
    EXPECT_EQ(plat_snprintf(buffer, sizeof buffer, "%d", 1234), 4);
    EXPECT_STREQ(buffer, "1234");
    // Too long: cut, terminated, and the full length returned.
    EXPECT_EQ(plat_snprintf(buffer, sizeof buffer, "%s-%4X", "abcdef", 0xBEEF), 11);
    EXPECT_STREQ(buffer, "abcdef-");
    EXPECT_EQ(plat_snprintf(nullptr, 0, "%03X", 7), 3);
}

TEST(PlatformMemory, LockReportsItsResult) {
    static char region[4096];
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    int result = plat_lock(region, sizeof region);
    if (geteuid() == 0 || limit.rlim_cur >= 2 * sizeof region) {
        EXPECT_EQ(result, 0);
    } else {
        EXPECT_TRUE(result == 0 || result == -1) << result;
    }
}

}  // namespace
