// Forked simulated machines: see machine.h.
#include "tests/pecp/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pecp/pecp.h"
#include "platform/platform.h"

namespace machine {

namespace {

// A machine that has not finished by then is killed: a hang fails the test
// instead of holding the suite.
constexpr unsigned kMachineLimitSeconds = 90;

// Both stay -1 in the parent, as child_main() sets them only after the fork. A sync_point() called
// in the parent therefore fails at its first write.
int g_ready_fd = -1;  // child -> parent: "at a sync point"
int g_go_fd = -1;     // parent -> child: "everyone is there"

// A pipe may take fewer bytes than asked, so the loop goes on from where the last write stopped. A
// write cut short by a signal is tried again.
bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Stops early at end of file or on an error and returns the bytes got so far; callers compare that
// count with the size they wanted.
std::size_t read_all(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The parent's side of one forked machine. running turns false once the ready pipe ends, but the
// report is still unread and the process not yet reaped.
struct Child {
    pid_t pid = -1;
    int ready = -1;   // parent's read end
    int go = -1;      // parent's write end
    int report = -1;  // parent's read end
    bool running = true;
};

// The whole life of a machine after the fork. It leaves through _exit(), so exit handlers and
// stdio buffers copied from the test process are not run or flushed a second time.
[[noreturn]] void child_main(const std::string& cable, const Setup& setup, int ready, int go,
                             int report, std::size_t size) {
    alarm(kMachineLimitSeconds);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    g_ready_fd = ready;
    g_go_fd = go;
    // With cable "T-12" and sim "fifo=7" this gives "cable=T-12,fifo=7".
    std::string sim = "cable=" + cable;
    if (!setup.sim.empty()) sim += "," + setup.sim;
    setenv("PECP_SIM", sim.c_str(), 1);
    setenv("PECP_IO", "sim", 1);
    // Zeroed, so bytes the body leaves alone reach the parent as 0.
    std::vector<unsigned char> record(size, 0);
    plat_start();
    setup.body(record.data());
    plat_stop();
    // This must come before the report: the parent reads reports only after the relay ends, so a
    // report too big for the pipe would block both sides.
    close(g_ready_fd);  // the parent's sync relay sees this machine finish
    bool ok = write_all(report, record.data(), size);
    _exit(ok ? 0 : 3);
}

}  // namespace

// Blocks until run_raw() has heard from every machine still running. Returns false if the go pipe
// ends without an answer.
bool sync_point() {
    char c = 's';
    if (!write_all(g_ready_fd, &c, 1)) return false;
    return read_all(g_go_fd, &c, 1) == 1;
}

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The condition is tested before the clock, so even 0 seconds gives it one try. It spins without
// sleeping and cannot interrupt a ready() that blocks.
bool poll_for(const std::function<bool()>& ready, double seconds) {
    const long long end = now_ns() + static_cast<long long>(seconds * 1e9);
    for (;;) {
        if (ready()) return true;
        if (now_ns() >= end) return false;
    }
}

std::uint8_t reg_in(std::uint16_t offset) { return plat_inb(static_cast<std::uint16_t>(pecp_base + offset)); }
void reg_out(std::uint16_t offset, std::uint8_t value) {
    plat_outb(static_cast<std::uint16_t>(pecp_base + offset), value);
}

int bring_up() {
    int flags = pecp_probe();
    pecp_idle();
    return flags;
}

// Must be called inside a running test. Test Probe.EdgeCases with tag "3" in process 4711 gives
// "Probe.EdgeCases.3-4711"; the process id keeps parallel runs apart.
std::string cable_name(const std::string& tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (!tag.empty()) name += "." + tag;
    name += "-" + std::to_string(getpid());
    for (char& c : name) {
        bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
        if (!fine) c = '_';
    }
    return name;
}

// Needs one buffer of size bytes in reports for each machine, in the same order. True means every
// machine exited with 0 and delivered a full report.
bool run_raw(const std::string& cable, const std::vector<Setup>& machines,
             const std::vector<void*>& reports, std::size_t size) {
    std::vector<Child> children(machines.size());
    for (std::size_t i = 0; i < machines.size(); ++i) {
        int ready[2], go[2], report[2];
        if (pipe(ready) != 0 || pipe(go) != 0 || pipe(report) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return false;
        }
        pid_t pid = fork();
        if (pid == 0) {
            // Only this machine's own pipe ends stay open in it.
            for (std::size_t k = 0; k < i; ++k) {
                close(children[k].ready);
                close(children[k].go);
                close(children[k].report);
            }
            close(ready[0]);
            close(go[1]);
            close(report[0]);
            child_main(cable, machines[i], ready[1], go[0], report[1], size);
        }
        // While the parent held a copy of a write end, read_all() would never see end of file when
        // the machine finishes, and the relay would hang.
        close(ready[1]);
        close(go[0]);
        close(report[1]);
        children[i] = {pid, ready[0], go[1], report[0], true};
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return false;
        }
    }

    // Sync relay: a round ends when every running machine has either
    // reached a sync point or finished; those at a sync point go on.
    for (;;) {
        std::vector<Child*> waiting;
        for (Child& c : children) {
            if (!c.running) continue;
            char byte;
            // Reading in turn is fine, since a byte sent early waits in its pipe. A machine that
            // dies also closes its end and so counts as finished.
            if (read_all(c.ready, &byte, 1) == 1)
                waiting.push_back(&c);
            else
                c.running = false;
        }
        if (waiting.empty()) break;
        for (Child* c : waiting) {
            char go = 'g';
            write_all(c->go, &go, 1);
        }
    }

    bool ok = true;
    for (std::size_t i = 0; i < children.size(); ++i) {
        Child& c = children[i];
        // Read before waitpid(), because a machine whose report overfills the pipe cannot exit
        // until it is drained.
        std::size_t got = read_all(c.report, reports[i], size);
        close(c.ready);
        close(c.go);
        close(c.report);
        int status = 0;
        while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status)) {
            ADD_FAILURE() << "machine " << i << " (" << machines[i].sim << ") died of signal "
                          << WTERMSIG(status) << (WTERMSIG(status) == SIGALRM ? " (hung)" : "");
            ok = false;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != size) {
            ADD_FAILURE() << "machine " << i << " (" << machines[i].sim << ") exited with status "
                          << WEXITSTATUS(status) << " after a report of " << got << " bytes";
            ok = false;
        }
    }
    return ok;
}

}  // namespace machine
