// Console output and the memory lock: catches text lost or cut when a line
// is longer than the formatting buffer, output held back in a buffer, and a
// formatted string that is not terminated when it does not fit.
#include <sys/resource.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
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
