// Whether a process lives, as the world judges the participants it waits
// on. These catch a dead program taken for a live one (gone, or a zombie
// its parent has not reaped), a reused pid taken for the program that had
// it, and a start time misread from a process name that looks like the
// fields after it.
#include "sim/liveness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

using namespace sim;

namespace {

// A child that waits on a pipe until told to end; once it has, it stays a
// zombie until reaped.
class Child {
public:
    explicit Child(const char* name = nullptr) {
        if (pipe(go_) != 0) std::abort();
        if (pipe(named_) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            if (name) prctl(PR_SET_NAME, name, 0, 0, 0);
            char c = 1;
            (void)!write(named_[1], &c, 1);
            (void)!read(go_[0], &c, 1);
            _exit(0);
        }
        char c = 0;
        (void)!read(named_[0], &c, 1);
    }
    ~Child() {
        end();
        reap();
        for (int fd : {go_[0], go_[1], named_[0], named_[1]}) close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // It exits, and is a zombie once this returns (not reaped).
    void end() {
        if (ended_) return;
        ended_ = true;
        const char c = 0;
        (void)!write(go_[1], &c, 1);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    void reap() {
        if (reaped_) return;
        reaped_ = true;
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int go_[2] = {-1, -1}, named_[2] = {-1, -1};
    bool ended_ = false, reaped_ = false;
};

// The start time the long way: field 22 of /proc/PID/stat, counted from
// the last closing parenthesis.
std::uint64_t start_by_stdio(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char buf[1024] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const char* p = std::strrchr(buf, ')');
    unsigned long long start = 0;
    // After ") ": fields 3 (the state) to 21, then the start time.
    if (!p || n == 0 ||
        std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &start) != 1)
        return 0;
    return start;
}

TEST(Liveness, ALiveProcessWithItsStartTimeLives) {
    const std::uint64_t mine = own_process_start();
    ASSERT_NE(mine, 0u);
    EXPECT_EQ(process_start(getpid()), mine);
    EXPECT_TRUE(process_alive(getpid(), mine));
    EXPECT_TRUE(process_alive(getpid(), 0)) << "a start time not known: any will do";
    EXPECT_FALSE(process_alive(getpid(), mine + 1)) << "another start time: the pid was reused";
    EXPECT_FALSE(process_alive(0, 0));
    EXPECT_EQ(process_start(0), 0u);
}

TEST(Liveness, AChildIsAliveThenAZombieThenGone) {
    Child child;
    const std::uint64_t start = process_start(child.pid());
    ASSERT_NE(start, 0u);
    EXPECT_GE(start, own_process_start()) << "it started after its parent";
    EXPECT_TRUE(process_alive(child.pid(), start));
    child.end();
    EXPECT_FALSE(process_alive(child.pid(), start)) << "a zombie is dead";
    child.reap();
    EXPECT_FALSE(process_alive(child.pid(), start)) << "reaped: gone";
    EXPECT_EQ(process_start(child.pid()), 0u);
}

TEST(Liveness, AProcessNameWithParenthesesAndSpacesDoesNotShiftTheFields) {
    // /proc/PID/stat gives the name in parentheses, as it is: one that
    // closes a parenthesis and goes on with fields is read past.
    Child tricky("x) Z 1 2 3 (y)");
    const std::uint64_t start = process_start(tricky.pid());
    ASSERT_NE(start, 0u);
    EXPECT_EQ(start, start_by_stdio(tricky.pid()));
    EXPECT_TRUE(process_alive(tricky.pid(), start)) << "not taken for a zombie (Z) by its name";
}

}  // namespace
