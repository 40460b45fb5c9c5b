// Direct port I/O on a machine that may not have it: catches an access that
// would reach a port the kernel never granted (the program would die of a
// protection fault instead of reading an empty bus), and a refusal that is
// not one clear line on standard error with status 2 when the user may not
// touch I/O ports.
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/internal.h"
#include "platform/platform.h"
#include "tests/platform/child.h"

namespace {

TEST(PlatformDirect, OnlyThePortRegistersAreReached) {
    struct Case {
        std::uint16_t port;
        bool granted;
    };
    const Case cases[] = {
        // each base: the data register is never used, DSR and DCR are
        {0x378, false}, {0x379, true}, {0x37A, true}, {0x37B, false},
        {0x278, false}, {0x279, true}, {0x27A, true}, {0x27B, false},
        {0x3BC, false}, {0x3BD, true}, {0x3BE, true}, {0x3BF, false},
        // ecpDFifo/cnfgA, cnfgB, ECR, and nothing past them
        {0x777, false}, {0x778, true}, {0x779, true}, {0x77A, true}, {0x77B, false},
        {0x677, false}, {0x678, true}, {0x679, true}, {0x67A, true}, {0x67B, false},
        {0x7BB, false}, {0x7BC, true}, {0x7BD, true}, {0x7BE, true}, {0x7BF, false},
        // other ports of a PC and the ends of the range
        {0x0000, false}, {0x0060, false}, {0x03F8, false}, {0x0401, false}, {0xFFFF, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat_detail::direct_port_granted(c.port), c.granted) << std::hex << c.port;
}

// Runs plat_start() with PECP_IO=direct as the unprivileged user `nobody` in
// a child; gives its exit status and what it wrote to standard error and
// standard output.
struct Outcome {
    int status = -1;
    std::string err;
    std::string out;
};

std::string drain(int fd) {
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

Outcome start_direct_as(const passwd* user) {
    int err[2], out[2];
    Outcome o;
    if (pipe(err) != 0 || pipe(out) != 0) return o;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        dup2(out[1], STDOUT_FILENO);
        for (int fd : {err[0], err[1], out[0], out[1]}) close(fd);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        if (user != nullptr && (setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)) _exit(3);
        prctl(PR_SET_DUMPABLE, 1);  // so a leak checker may still inspect the child
        setenv("PECP_SIM", plat_test::machine_without_port("direct").c_str(), 1);
        setenv("PECP_IO", "direct", 1);
        plat_start();
        plat_puts("started");
        plat_stop();
        _exit(0);
    }
    close(err[1]);
    close(out[1]);
    o.err = drain(err[0]);
    o.out = drain(out[0]);
    close(err[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    return o;
}

TEST(PlatformDirect, RefusedWithoutPermission) {
    const passwd* nobody = nullptr;
    if (geteuid() == 0) {
        nobody = getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "no unprivileged user on this machine";
    }
    Outcome o = start_direct_as(nobody);
    ASSERT_NE(o.status, 3) << "cannot become nobody";
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("PECP_IO=direct: ", 0), 0u) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
}

}  // namespace
