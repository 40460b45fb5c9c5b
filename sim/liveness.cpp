// Whether a process still lives (see liveness.h).
#include "sim/liveness.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace sim {
namespace {

// The process's state letter and start time from /proc/PID/stat. False
// when it cannot be read (errno says why).
bool proc_stat(long pid, char& state, std::uint64_t& start) {
    char path[40] = "/proc/";
    char digits[24];
    int n = 0;
    for (long p = pid; p > 0 && n < 20; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
    int len = 6;
    while (n > 0) path[len++] = digits[--n];
    const char tail[] = "/stat";
    for (char c : tail) path[len++] = c;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (got <= 0) return false;
    // "pid (comm) S ppid ...": the name may hold anything, so count fields
    // from its closing parenthesis, the last one in the line.
    int close_paren = -1;
    for (int i = 0; i < got; ++i)
        if (buf[i] == ')') close_paren = i;
    if (close_paren < 0 || close_paren + 2 >= got) return false;
    state = buf[close_paren + 2];
    // Field 3 is the state; the start time is field 22.
    int field = 3;
    std::uint64_t value = 0;
    for (int i = close_paren + 2; i < got; ++i) {
        if (buf[i] == ' ') {
            if (++field > 22) break;
            value = 0;
        } else if (field == 22 && buf[i] >= '0' && buf[i] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(buf[i] - '0');
        }
    }
    if (field < 22) return false;
    start = value;
    return true;
}

}  // namespace

std::uint64_t process_start(long pid) {
    char state = 0;
    std::uint64_t start = 0;
    return pid > 0 && proc_stat(pid, state, start) ? start : 0;
}

std::uint64_t own_process_start() { return process_start(getpid()); }

bool process_alive(long pid, std::uint64_t start) {
    if (pid <= 0) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    char state = 0;
    std::uint64_t now_start = 0;
    if (!proc_stat(pid, state, now_start)) return errno != ENOENT;  // no /proc to look at: trust kill
    if (state == 'Z' || state == 'X') return false;                 // dead, not yet reaped
    return start == 0 || start == now_start;                         // else the pid was reused
}

}  // namespace sim
