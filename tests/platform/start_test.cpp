// Start and stop of the machine: catches a second plat_stop() or one without
// a plat_start() that crashes, port accesses after the stop that still reach
// the freed backend, a machine that cannot start again in one process, and a
// key check that waits for a key instead of answering at once.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/platform/child.h"

namespace {

TEST(PlatformStart, StopIsSafeTwiceAndBeforeStart) {
    pid_t pid = fork();
    if (pid == 0) {
        plat_stop();  // never started
        plat_stop();
        setenv("PECP_SIM", plat_test::machine_without_port("stop").c_str(), 1);
        unsetenv("PECP_IO");
        plat_start();
        plat_stop();
        plat_stop();
        // After the stop no backend is plugged in: open lines, writes vanish.
        plat_outb(0x37A, 0x04);
        _exit(plat_inb(0x379) == 0xFF ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PlatformStart, StartsAgainAfterStop) {
    int failures = plat_test::in_started_child(plat_test::machine_without_port("again"), [] {
        int bad = 0;
        for (int round = 0; round < 3; ++round) {
            plat_stop();
            plat_start();
            if (plat_inb(0x379) != 0xFF) ++bad;  // no port on this machine
            if (plat_key_ready()) ++bad;          // no input in the test
        }
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

TEST(PlatformStart, KeyCheckNeverWaits) {
    int failures = plat_test::in_started_child(plat_test::machine_without_port("ready"), [] {
        int keys[2];
        if (pipe(keys) != 0) return 50;
        dup2(keys[0], STDIN_FILENO);  // an open input with nothing in it yet
        // Three checks on an input with nothing in it answer at once; one that
        // waits for input (or for long) is ended by the alarm.
        alarm(2);
        int bad = 0;
        for (int i = 0; i < 3; ++i)
            if (plat_key_ready()) ++bad;
        alarm(20);
        const char typed[] = "s\x1b[15~";
        if (write(keys[1], typed, sizeof typed - 1) != static_cast<ssize_t>(sizeof typed - 1)) return 51;
        int polls = 0;
        while (!plat_key_ready() && polls < 1'000'000) ++polls;
        if (plat_key_read() != 's') ++bad;
        if (!plat_key_ready() || plat_key_read() != KEY_F5) ++bad;
        if (plat_key_ready()) ++bad;
        alarm(0);
        return bad;
    });
    EXPECT_EQ(failures, 0) << (failures >= 100 ? "died of signal " + std::to_string(failures - 100) : "");
}

}  // namespace
