// A scratch directory of a test's own, removed whole however deep or long
// its paths grew, and a body run as the unprivileged user `nobody`, for the
// permission checks that root passes whatever the bits say.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace plat_test {

class Scratch {
public:
    // A new directory under `base`, which `nobody` may reach.
    explicit Scratch(const std::string& base = "/tmp") {
        std::string pattern = base + "/plat-scratch-" + std::to_string(getpid()) + "-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr) path_ = name.data();
        chmod(path_.c_str(), 0755);
    }
    ~Scratch() {
        if (path_.empty()) return;
        // rm walks by descriptors: the tests' trees go past PATH_MAX and
        // deeper than a process may hold descriptors open.
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("rm", "rm", "-rf", "--", path_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        EXPECT_EQ(test_support::wait_child(pid), 0) << "rm -rf " << path_;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string path(const std::string& below) const { return path_ + "/" + below; }

private:
    std::string path_;
};

// The user `nobody`, or null where the machine has none.
inline passwd* nobody() { return getpwnam("nobody"); }

// Runs `body` in a child as `nobody`: true when it returned true there.
template <typename Body>
bool as_nobody(Body body) {
    passwd* user = nobody();
    if (user == nullptr) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0) _exit(3);
        _exit(body() ? 0 : 1);
    }
    const int status = test_support::wait_child(pid);
    EXPECT_NE(status, 3) << "cannot become nobody";
    return status == 0;
}

}  // namespace plat_test
