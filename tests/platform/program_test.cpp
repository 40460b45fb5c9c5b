// A small program of the platform layer (keyecho) run as users run it: on a
// pseudo-terminal, from a pipe, and with bad settings. Catches a terminal
// left without echo or line editing after any way out, a Ctrl-C or SIGTERM
// that kills instead of ending with 128 + signal, keys not decoded from a
// real terminal, and a refusal that prints on standard output or exits with
// the wrong status.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

constexpr int kWaitMs = 20'000;  // generous: the machine may be loaded

std::string unique_cable(const char* what) { return test_support::cable_name(what); }

// Reads from `fd` into `seen` until `wanted` appears or the time is up.
bool read_until(int fd, std::string& seen, const std::string& wanted, int timeout_ms = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(wanted) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[256];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return seen.find(wanted) != std::string::npos;
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// Waits for the child's end; -1 when it did not end in time (it is killed).
int wait_status(pid_t pid, int timeout_ms = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
    return status;
}

void exec_keyecho(const std::string& pecp_sim, const char* pecp_io) {
    setenv("PECP_SIM", pecp_sim.c_str(), 1);
    if (pecp_io) setenv("PECP_IO", pecp_io, 1); else unsetenv("PECP_IO");
    execl(KEYECHO_PATH, "keyecho", static_cast<char*>(nullptr));
    _exit(127);
}

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// keyecho on a pseudo-terminal of its own.
struct PtyRun {
    int master = -1;
    int slave = -1;  // kept open here so the mode can be read after the end
    pid_t pid = -1;
    termios before{};
    std::string seen;

    void start(const char* name) {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        ASSERT_TRUE(before.c_lflag & ICANON) << "a fresh terminal edits lines";
        std::string sim = "base=none,cable=" + unique_cable(name);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(master);
            if (login_tty(slave) != 0) _exit(126);
            rlimit no_core{0, 0};  // Ctrl-\ would leave a core file behind
            setrlimit(RLIMIT_CORE, &no_core);
            exec_keyecho(sim, nullptr);
        }
        ASSERT_TRUE(read_until(master, seen, "ready\r\n")) << seen;
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~PtyRun() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

TEST(PlatformTerminal, CharacterModeWhileRunning) {
    PtyRun run;
    run.start("mode");
    termios now{};
    ASSERT_EQ(tcgetattr(run.slave, &now), 0);
    EXPECT_FALSE(now.c_lflag & ICANON);
    EXPECT_FALSE(now.c_lflag & ECHO);
    EXPECT_TRUE(now.c_lflag & ISIG) << "Ctrl-C must still raise SIGINT";
    EXPECT_TRUE(now.c_oflag & OPOST) << "\"\\n\" must still end a line";
    // A key arrives at once, without Enter, and is not echoed.
    run.send("k");
    EXPECT_TRUE(read_until(run.master, run.seen, "107\r\n")) << run.seen;
    EXPECT_EQ(run.seen.find("ready\r\nk"), std::string::npos) << run.seen;
    run.send("q");
    EXPECT_EQ(wait_status(run.pid), 0);
}

TEST(PlatformTerminal, KeysDecodedFromTheTerminal) {
    PtyRun run;
    run.start("keys");
    run.send("\x1bOP");
    EXPECT_TRUE(read_until(run.master, run.seen, "315\r\n")) << run.seen;
    run.send("\x1b[17~\x1b[[E\x1b[A\r");
    EXPECT_TRUE(read_until(run.master, run.seen, "320\r\n319\r\n328\r\n13\r\n")) << run.seen;
    run.send("\x1b");  // a lone Esc comes once the terminal has been quiet a while
    EXPECT_TRUE(read_until(run.master, run.seen, "\r\n27\r\n")) << run.seen;
    run.send("q");
    EXPECT_EQ(wait_status(run.pid), 0);
}

// A sequence that reaches the program in pieces, as over a slow link, is one
// key; Esc and a letter typed apart are two.
TEST(PlatformTerminal, SequenceInPiecesIsOneKey) {
    PtyRun run;
    run.start("pieces");
    for (const char* piece : {"\x1b", "[", "1", "7", "~"}) {
        run.send(piece);
        usleep(1000);  // well inside the 50 ms that separate a lone Esc
    }
    EXPECT_TRUE(read_until(run.master, run.seen, "ready\r\n320\r\n")) << run.seen;
    run.send("\x1b");
    usleep(200'000);  // Esc, then nothing for a while: the Esc key
    run.send("T");
    EXPECT_TRUE(read_until(run.master, run.seen, "320\r\n27\r\n84\r\n")) << run.seen;
    run.send("q");
    EXPECT_EQ(wait_status(run.pid), 0);
}

struct Ending {
    const char* name;
    const char* bytes;  // sent to the terminal; nullptr: `sent` is sent instead
    int sent;           // signal sent when there are no bytes
    int status;         // exit status, or
    int killed_by;      // the signal the program dies of (0: it exits)
};

// Every way out leaves the terminal as it found it, with the status a shell
// would report: the platform's own ways out end with a status, any other
// signal still kills the program as it would without the platform.
TEST(PlatformTerminal, ModeRestoredOnEveryWayOut) {
    const Ending endings[] = {
        {"return-from-main", "q", 0, 0, 0},
        {"fatal-exit", "f", 0, 255, 0},
        {"ctrl-c", "\x03", 0, 128 + SIGINT, 0},
        {"sigterm", nullptr, SIGTERM, 128 + SIGTERM, 0},
        {"ctrl-backslash", "\x1c", 0, 0, SIGQUIT},
        {"hang-up", nullptr, SIGHUP, 0, SIGHUP},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        PtyRun run;
        run.start(e.name);
        termios during{};
        ASSERT_EQ(tcgetattr(run.slave, &during), 0);
        EXPECT_FALSE(same_mode(during, run.before)) << "character mode was entered";
        if (e.bytes) run.send(e.bytes); else kill(run.pid, e.sent);
        int status = wait_status(run.pid);
        run.pid = -1;
        ASSERT_NE(status, -1) << "did not end";
        if (e.killed_by != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), e.killed_by);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ": ended by a signal, not by the handler";
            EXPECT_EQ(WEXITSTATUS(status), e.status);
        }
        termios after{};
        ASSERT_EQ(tcgetattr(run.slave, &after), 0);
        EXPECT_TRUE(same_mode(after, run.before));
    }
}

// Waits until the child has stopped; false when it did not in time.
bool wait_stopped(pid_t pid) {
    for (int i = 0; i < kWaitMs / 2; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (r == pid) return WIFSTOPPED(status);
        if (r < 0) return false;
        usleep(2000);
    }
    return false;
}

// Ctrl-Z hands the shell its terminal as it was; continued, the program has
// its keys one by one, unechoed, again.
TEST(PlatformTerminal, CtrlZAndBack) {
    PtyRun run;
    run.start("ctrl-z");
    termios during{};
    ASSERT_EQ(tcgetattr(run.slave, &during), 0);
    run.send("\x1a");
    ASSERT_TRUE(wait_stopped(run.pid)) << run.seen;
    termios stopped{};
    ASSERT_EQ(tcgetattr(run.slave, &stopped), 0);
    EXPECT_TRUE(same_mode(stopped, run.before)) << "the terminal as it was while stopped";

    ASSERT_EQ(kill(run.pid, SIGCONT), 0);
    bool again = false;
    for (int i = 0; i < kWaitMs / 2 && !again; ++i) {
        termios now{};
        ASSERT_EQ(tcgetattr(run.slave, &now), 0);
        again = same_mode(now, during);
        if (!again) usleep(2000);
    }
    ASSERT_TRUE(again) << "character mode again";
    run.send("k");
    EXPECT_TRUE(read_until(run.master, run.seen, "107\r\n")) << run.seen;
    EXPECT_EQ(run.seen, "ready\r\n107\r\n") << "a key without Enter, not echoed";
    run.send("q");
    int status = wait_status(run.pid);
    run.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    termios after{};
    ASSERT_EQ(tcgetattr(run.slave, &after), 0);
    EXPECT_TRUE(same_mode(after, run.before));
}

// keyecho with standard input, output and error on pipes.
struct PipeRun {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;

    void start(const std::string& pecp_sim, const char* pecp_io = nullptr) {
        int i[2], o[2], e[2];
        ASSERT_EQ(pipe(i), 0);
        ASSERT_EQ(pipe(o), 0);
        ASSERT_EQ(pipe(e), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(i[0], 0);
            dup2(o[1], 1);
            dup2(e[1], 2);
            for (int fd : {i[0], i[1], o[0], o[1], e[0], e[1]}) close(fd);
            exec_keyecho(pecp_sim, pecp_io);
        }
        close(i[0]);
        close(o[1]);
        close(e[1]);
        in = i[1];
        out = o[0];
        err = e[0];
    }
    ~PipeRun() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {in, out, err})
            if (fd >= 0) close(fd);
    }
};

std::string read_all(int fd) {
    std::string text;
    read_until(fd, text, std::string(1, '\0'));  // to the end of the pipe
    return text;
}

TEST(PlatformPipe, KeysThenEndOfInputWaitsForGood) {
    PipeRun run;
    run.start("base=none,cable=" + unique_cable("pipe"));
    // LF from a pipe is Enter; a trailing Esc still comes when the input ends.
    std::string bytes = "a\n\x1b[[A\x1b";
    ASSERT_EQ(write(run.in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(run.in);
    run.in = -1;
    std::string seen;
    EXPECT_TRUE(read_until(run.out, seen, "ready\n97\n13\n315\n27\n")) << seen;
    // After the end no key comes and the program waits; SIGTERM still ends it.
    EXPECT_FALSE(read_until(run.out, seen, "ready\n97\n13\n315\n27\n\n", 300)) << "more output: " << seen;
    int early = 0;
    EXPECT_EQ(waitpid(run.pid, &early, WNOHANG), 0) << "ended at the end of its input";
    kill(run.pid, SIGTERM);
    int status = wait_status(run.pid);
    run.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

struct Refusal {
    const char* name;
    const char* pecp_io;
    const char* extra_sim;  // appended to PECP_SIM
    const char* stderr_has;
};

TEST(PlatformStart, RefusalsGoToStandardErrorWithStatus2) {
    const Refusal refusals[] = {
        {"io-bogus", "bogus", "", "PECP_IO=bogus is not a port: use sim or direct"},
        {"io-case", "Sim", "", "PECP_IO=Sim "},
        {"io-newline", "two\nlines", "", "PECP_IO=two?lines "},
        {"io-direct", "direct", "", "PECP_IO=direct: "},
        {"sim-unknown-key", nullptr, ",frobnicate=1", "frobnicate"},
        {"sim-bad-value", nullptr, ",fifo=2000", "fifo"},
        {"sim-bad-clock", nullptr, ",tick_hz=fast", "tick_hz"},
        // A bad PECP_SIM is refused before PECP_IO is looked at.
        {"sim-before-io", "direct", ",ticks0=-1", "ticks0"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        PipeRun run;
        run.start("base=none,cable=" + unique_cable(r.name) + r.extra_sim, r.pecp_io);
        std::string out = read_all(run.out);
        std::string err = read_all(run.err);
        int status = wait_status(run.pid);
        run.pid = -1;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find(r.stderr_has), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
}

}  // namespace
