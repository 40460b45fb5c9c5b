// Helpers for tests that need a started platform: each runs in a child
// process of its own, on a machine without a port and a cable of its own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "tests/support/support.h"

namespace plat_test {

// PECP_SIM of a machine with no port, plugged into a cable of its own.
inline std::string machine_without_port(const char* test) {
    return "base=none,cable=" + test_support::cable_name(test);
}

// Runs `body` in a child, standard input at its end, with PECP_SIM set and plat_start() called; the
// child's exit status is the number of failed checks `body` returns (100 +
// signal when it died).
template <typename Body>
int in_started_child(const std::string& pecp_sim, Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);  // no keys: the input has ended
        dup2(null_fd, STDIN_FILENO);
        setenv("PECP_SIM", pecp_sim.c_str(), 1);
        unsetenv("PECP_IO");
        plat_start();
        int failures = body();
        plat_stop();
        _exit(failures);
    }
    return test_support::wait_child(pid);
}

}  // namespace plat_test
