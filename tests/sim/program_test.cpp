// The simulated machine's refusals as a program meets them: a third program
// on a cable and an unwritable trace stop it before it prints anything, with
// one line on standard error and status 2 (DESIGN.md: "a PC that will not
// boot"). The program is the platform tests' keyecho; the two ends it finds
// taken are held by this test.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sim_test_util.h"

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};


// Runs keyecho with PECP_SIM=`pecp_sim`, input from /dev/null.
Result run_program(const std::string& pecp_sim) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        setenv("PECP_SIM", pecp_sim.c_str(), 1);
        unsetenv("PECP_IO");
        alarm(20);  // should it not be refused, it would wait for keys for ever
        execl(KEYECHO_PATH, "keyecho", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Result r;
    r.out = test_support::read_to_end(out[0]);  // both ends close when it exits; a refusal writes one short line
    r.err = test_support::read_to_end(err[0]);
    close(out[0]);
    close(err[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

TEST(SimProgram, AThirdProgramIsRefusedWithStatus2) {
    // Catches a third program let onto a cable, or refused on standard output or with another status.
    const std::string cable = simtest::cable_name();
    simtest::Port a("cable=" + cable), b("cable=" + cable);
    ASSERT_TRUE(a.machine() && b.machine());
    Result r = run_program("cable=" + cable);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 2);
    EXPECT_EQ(r.out, "") << "nothing printed before the refusal";
    EXPECT_NE(r.err.find("two machines"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(cable), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    // The two ends are still those of this test.
    a.out(ECP_REG_DCR, 0x08);
    EXPECT_EQ(b.dsr() & ECP_DSR_PERROR, 0);
}

TEST(SimProgram, AnUnwritableTraceIsRefusedWithStatus2) {
    // Catches a trace setting that fails silently (a user would wait for a waveform that never comes).
    const std::string cable = simtest::cable_name();
    Result r = run_program("cable=" + cable + ",trace=/nonexistent-dir/x.vcd");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("trace=/nonexistent-dir/x.vcd"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    simtest::Port a("cable=" + cable);
    EXPECT_EQ(sim::machine_end(a.machine()), 0) << "the refused program holds no end";
}

}  // namespace
