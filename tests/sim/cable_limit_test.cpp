// A program that cannot make its cable object as large as a cable (a
// file-size limit reached: RLIMIT_FSIZE, SIGXFSZ ignored) is refused with
// one line, and leaves no object of no use behind in /dev/shm.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/machine.h"
#include "sim/settings.h"
#include "sim_test_util.h"

namespace {

TEST(SimCableLimit, ACableThatCannotBeSizedIsRefusedAndRemoved) {
    const std::string cable = simtest::cable_name();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
        sim::Settings s;
        std::string error;
        sim::parse_settings("cable=" + cable, s, error);
        sim::Machine* m = sim::plug_in(s, error);
        if (m != nullptr) error = "plugged in";
        (void)!::write(out[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(out[1]);
    char text[512] = {};
    (void)!::read(out[0], text, sizeof text - 1);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_NE(std::string(text).find("cannot size"), std::string::npos) << text;
    struct stat st;
    EXPECT_NE(::stat(simtest::shm_path(cable).c_str(), &st), 0) << "the unsized object is left behind";
    ::unlink(simtest::shm_path(cable).c_str());  // whatever the outcome, nothing stays
}

}  // namespace
