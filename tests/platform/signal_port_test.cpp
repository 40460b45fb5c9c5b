// The way out on Ctrl-C / SIGTERM takes the port with it: catches a handler
// that restores the terminal but leaves the port in ECP mode (the next
// program on that PC would find the FIFO still driving the cable), and a
// plain exit that disturbs a port it should leave as it is. Any other signal
// that ends a program frees its cable end as well (a lone program's cable
// is then gone) and leaves the port as it is.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "tests/support/support.h"

namespace {

constexpr std::uint16_t kEcr = 0x378 + 0x402;
constexpr std::uint8_t kEcrEcpMode = 0x74;  // mode 011, interrupts off, as the driver sets it

int mode_of(std::uint8_t ecr) { return ecr >> 5; }

void start_on(const std::string& cable) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    setenv("PECP_SIM", ("cable=" + cable).c_str(), 1);
    unsetenv("PECP_IO");
    plat_start();
}

int wait_for(pid_t pid) { return test_support::wait_child(pid); }

// Ends the program by `signal_number` with its default course (no core file).
[[noreturn]] void die_by(int signal_number) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    kill(getpid(), signal_number);
    for (;;) pause();
}

// The ECR mode that a program plugging into the cable finds, after a program
// that set ECP mode left by `leave`. A third program holds the other end all
// along so that the cable, and the port's state with it, stays.
template <typename Leave>
int mode_found_after(const std::string& cable, int expected_status, Leave leave) {
    int hold[2], ready[2];
    if (pipe(hold) != 0 || pipe(ready) != 0) return -1;
    pid_t holder = fork();
    if (holder == 0) {
        close(hold[1]);
        close(ready[0]);
        start_on(cable);
        if (write(ready[1], "R", 1) != 1) _exit(97);
        char byte;
        while (read(hold[0], &byte, 1) > 0) {}
        plat_exit(0);
    }
    close(hold[0]);
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the holder did not plug in";
    close(ready[0]);

    int result = -1;
    pid_t user = fork();
    if (user == 0) {
        start_on(cable);
        plat_outb(kEcr, kEcrEcpMode);
        if (mode_of(plat_inb(kEcr)) != 3) _exit(99);
        leave();
        _exit(98);
    }
    int status = wait_for(user);
    EXPECT_EQ(status, expected_status);
    if (status == expected_status) {
        pid_t next = fork();
        if (next == 0) {
            start_on(cable);
            _exit(mode_of(plat_inb(kEcr)));
        }
        result = wait_for(next);
    }
    close(hold[1]);
    EXPECT_EQ(wait_for(holder), 0);
    return result;
}

std::string cable_for(const char* what) { return test_support::cable_name(what); }

TEST(PlatformSignals, SigtermLeavesThePortInPs2Mode) {
    EXPECT_EQ(mode_found_after(cable_for("term"), 128 + SIGTERM, [] { kill(getpid(), SIGTERM); pause(); }), 1);
}

TEST(PlatformSignals, CtrlCLeavesThePortInPs2Mode) {
    EXPECT_EQ(mode_found_after(cable_for("int"), 128 + SIGINT, [] { kill(getpid(), SIGINT); pause(); }), 1);
}

TEST(PlatformSignals, PlainExitLeavesThePortAsItIs) {
    EXPECT_EQ(mode_found_after(cable_for("exit"), 0, [] { plat_exit(0); }), 3);
}

// The signals that end a program without the platform's say.
constexpr int kOtherEndings[] = {SIGHUP, SIGQUIT, SIGPIPE, SIGABRT};

TEST(PlatformSignals, OtherEndingsLeaveThePortAsItIs) {
    for (int sig : kOtherEndings) {
        SCOPED_TRACE(strsignal(sig));
        EXPECT_EQ(mode_found_after(cable_for(("other" + std::to_string(sig)).c_str()), 100 + sig,
                                   [sig] { die_by(sig); }),
                  3);
    }
}

TEST(PlatformSignals, EveryEndingOfALoneProgramRemovesItsCable) {
    // Catches an end freed only on Ctrl-C: the cable object of a lone program
    // stays in /dev/shm after a hang-up or Ctrl-\.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string cable = cable_for(("lone" + std::to_string(sig)).c_str());
        const std::string object = "/dev/shm/pecp-cable." + cable;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t lone = fork();
        if (lone == 0) {
            close(ready[0]);
            start_on(cable);
            struct stat st;
            if (stat(object.c_str(), &st) != 0) _exit(96);  // the test would prove nothing
            if (write(ready[1], "R", 1) != 1) _exit(97);
            die_by(sig);
        }
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the program did not plug in";
        close(ready[0]);
        int status = wait_for(lone);
        EXPECT_TRUE(status == 100 + sig || status == 128 + sig) << status;
        struct stat st;
        EXPECT_NE(stat(object.c_str(), &st), 0) << object << " left behind";
        unlink(object.c_str());
    }
}

struct TraceEnding {
    const char* name;
    int status;          // the program's, as wait_child gives it
    bool whole_at_exit;  // the file is whole as soon as the program has ended
    void (*leave)();
};

TEST(PlatformSignals, ACompressedTraceIsWholeAfterEveryWayOut) {
    // Catches a normal way out that ends before gzip has finished a
    // trace=FILE.gz (a script that opens the trace right after the program
    // finds it cut short), and a Ctrl-C or SIGTERM way out after which gzip
    // never finishes it. The gzip here takes half a second to start.
    static const TraceEnding kEndings[] = {
        {"exit", 0, true, [] { plat_exit(0); }},
        {"sigterm", 128 + SIGTERM, false, [] { kill(getpid(), SIGTERM); pause(); }},
        {"ctrl-c", 128 + SIGINT, false, [] { kill(getpid(), SIGINT); pause(); }},
    };
    char dir[] = "/tmp/pecp-slow-gzip-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/gzip";
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    {
        std::FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "#!/bin/sh\nsleep 0.5\nPATH='%s'\nexec gzip \"$@\"\n", path.c_str());
        std::fclose(f);
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }
    for (const TraceEnding& e : kEndings) {
        SCOPED_TRACE(e.name);
        const std::string trace = std::string(dir) + "/" + e.name + ".vcd.gz";
        pid_t program = fork();
        if (program == 0) {
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, STDIN_FILENO);
            setenv("PATH", (std::string(dir) + ":" + path).c_str(), 1);
            setenv("PECP_SIM", ("cable=" + cable_for(e.name) + ",trace=" + trace).c_str(), 1);
            unsetenv("PECP_IO");
            plat_start();
            plat_outb(kEcr, 0x34);
            plat_outb(0x378 + 2, 0x0D);
            e.leave();
            _exit(98);
        }
        EXPECT_EQ(wait_for(program), e.status);
        std::string text;
        bool whole = test_support::gunzip(trace, text);
        EXPECT_TRUE(whole || !e.whole_at_exit) << "the program ended before gzip had finished";
        for (int i = 0; i < 100 && !whole; ++i) {  // gzip finishes by itself
            usleep(50'000);
            whole = test_support::gunzip(trace, text);
        }
        EXPECT_TRUE(whole);
        EXPECT_NE(text.find("$enddefinitions"), std::string::npos);
        EXPECT_NE(text.find("\n0s\n"), std::string::npos) << "nStrobe low: the DCR write is in it";
        unlink(trace.c_str());
    }
    unlink(script.c_str());
    rmdir(dir);
}

}  // namespace
