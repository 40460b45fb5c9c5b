// Forked simulated PCs: see forked_pcs.h.
#include "tests/pecp/forked_pcs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/monotonic.h"
#include "pecp/pecp.h"
#include "platform/platform.h"

namespace pcs {

namespace {

// A machine that has not finished by then is killed: a hang fails the test
// instead of holding the suite.
constexpr unsigned kMachineLimitSeconds = 90;

int g_ready_fd = -1;  // child -> parent: "at a sync point"
int g_go_fd = -1;     // parent -> child: "everyone is there"

struct Child {
    pid_t pid = -1;
    int ready = -1;   // parent's read end
    int go = -1;      // parent's write end
    int report = -1;  // parent's read end
    bool running = true;
};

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
    std::string sim = "cable=" + cable;
    if (!setup.sim.empty()) sim += "," + setup.sim;
    setenv("PECP_SIM", sim.c_str(), 1);
    setenv("PECP_IO", "sim", 1);
    std::vector<unsigned char> record(size, 0);
    plat_start();
    setup.body(record.data());
    plat_stop();
    close(g_ready_fd);  // the parent's sync relay sees this machine finish
    bool ok = test_support::write_all(report, record.data(), size);
    _exit(ok ? 0 : 3);
}

}  // namespace

bool sync_point() {
    char c = 's';
    if (!test_support::write_all(g_ready_fd, &c, 1)) return false;
    return test_support::read_all(g_go_fd, &c, 1) == 1;
}

bool poll_for(const std::function<bool()>& ready, double seconds) {
    const std::int64_t end = monotonic_ns() + static_cast<std::int64_t>(seconds * 1e9);
    for (;;) {
        if (ready()) return true;
        if (monotonic_ns() >= end) return false;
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
            if (test_support::read_all(c.ready, &byte, 1) == 1)
                waiting.push_back(&c);
            else
                c.running = false;
        }
        if (waiting.empty()) break;
        for (Child* c : waiting) {
            char go = 'g';
            test_support::write_all(c->go, &go, 1);
        }
    }

    bool ok = true;
    for (std::size_t i = 0; i < children.size(); ++i) {
        Child& c = children[i];
        std::size_t got = test_support::read_all(c.report, reports[i], size);
        close(c.ready);
        close(c.go);
        close(c.report);
        const int status = test_support::wait_child(c.pid);
        if (status > 100) {
            ADD_FAILURE() << "machine " << i << " (" << machines[i].sim << ") died of signal " << status - 100
                          << (status - 100 == SIGALRM ? " (hung)" : "");
            ok = false;
        } else if (status != 0 || got != size) {
            ADD_FAILURE() << "machine " << i << " (" << machines[i].sim << ") exited with status " << status
                          << " after a report of " << got << " bytes";
            ok = false;
        }
    }
    return ok;
}

}  // namespace pcs
