// A program with nothing to do but poll sleeps in the simulated machine
// until the other end changes something its port shows. These tests catch a
// sleeper that is not woken (it would sit out its whole time-out) and bytes
// that a sleeping sender never lets go of.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "sim_test_util.h"

using namespace sim;
using simtest::Port;

namespace {

using Clock = std::chrono::steady_clock;

// Far longer than the test's own time-out: a wake that is lost shows as a
// test that hangs, not as a bound on the host's time that a loaded machine
// can break.
constexpr long kLongWaitNs = 3600'000'000'000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The other program: plugs into `cable` with `settings`, says so on a pipe,
// then does `act` to its port and waits to be killed.
class Other {
public:
    Other(const std::string& pecp_sim, const std::function<void(Port&)>& act) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            Port p(pecp_sim);
            char ok = p.machine() ? 'y' : 'n';
            if (write(fds[1], &ok, 1) != 1 || ok != 'y') _exit(2);
            act(p);
            char done = 'd';
            if (write(fds[1], &done, 1) != 1) _exit(3);
            for (;;) pause();
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    bool plugged() { return next() == 'y'; }
    bool acted() { return next() == 'd'; }
    ~Other() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

private:
    char next() {
        char c = 0;
        return read(fd_, &c, 1) == 1 ? c : 0;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
};

TEST(SimWait, AChangeOnTheOtherEndWakesTheSleeper) {
    const std::string cable = "cable=" + simtest::cable_name();
    Port a(cable);
    a.out(ECP_REG_ECR, 0x34);
    Other b(cable, [](Port& p) {
        usleep(200'000);  // the sleeper is asleep by now
        p.dcr_bits(ECP_DCR_STROBE, ECP_DCR_STROBE);
    });
    ASSERT_TRUE(b.plugged());
    const std::uint8_t before = a.dsr();
    machine_wait(a.machine(), 0);  // forget the changes of b's plugging in
    bool told = machine_wait(a.machine(), kLongWaitNs);
    for (int again = 0; a.dsr() == before && again < 100; ++again) told = machine_wait(a.machine(), kLongWaitNs);
    EXPECT_TRUE(told) << "woken by the change, and told so";
    EXPECT_NE(a.dsr(), before) << "woken, and the change shows";
}

TEST(SimWait, AChangeBeforeTheSleepEndsItAtOnce) {
    // Catches a change made between a program's last look and its going to
    // sleep being lost until the time-out, and a wake that does not say it
    // saw one (the pacing would sleep again before looking at the register
    // that changed).
    const std::string cable = "cable=" + simtest::cable_name();
    Port a(cable);
    a.out(ECP_REG_ECR, 0x34);
    Other b(cable, [](Port& p) { p.dcr_bits(ECP_DCR_AUTOFD, ECP_DCR_AUTOFD); });
    ASSERT_TRUE(b.plugged());
    ASSERT_TRUE(b.acted());
    EXPECT_TRUE(machine_wait(a.machine(), kLongWaitNs))
        << "it tells that something changed: the caller looks at every register before sleeping again";
    EXPECT_FALSE(machine_wait(a.machine(), 0)) << "that change was told once";
}

TEST(SimWait, BytesHeldBackGoOutBeforeTheSenderSleeps) {
    // A sender that writes a few bytes and then only polls its keyboard makes
    // no port access that would publish them; its sleep must.
    const std::string cable = "cable=" + simtest::cable_name();
    Port a(cable);
    a.enter_ecp(true);
    Other b(cable, [](Port& p) {
        p.enter_ecp(false);
        for (std::uint8_t v : {0x11, 0x22, 0x33}) p.put(v);
        machine_wait(p.machine(), 1'000'000);  // an idle keyboard poll
    });
    ASSERT_TRUE(b.plugged());
    ASSERT_TRUE(b.acted());
    EXPECT_EQ(a.ecr() & ECP_ECR_EMPTY, 0) << "the bytes crossed";
    for (std::uint8_t v : {0x11, 0x22, 0x33}) EXPECT_EQ(a.get(), v);
    EXPECT_TRUE(a.empty());
}

TEST(SimWait, ALoneMachineSleepsNoLongerThanAsked) {
    // Catches a wait that ignores its time-out when nobody is there to wake it
    // (the test then hangs), or ends before it.
    Port a("cable=" + simtest::cable_name());
    machine_wait(a.machine(), 0);
    auto start = Clock::now();
    EXPECT_FALSE(machine_wait(a.machine(), 20'000'000)) << "nothing changed";
    EXPECT_GE(seconds_since(start), 0.019);
}

}  // namespace
