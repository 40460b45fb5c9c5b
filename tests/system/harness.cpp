#include "tests/system/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/machine.h"
#include "tests/support/support.h"

extern char** environ;

namespace harness {

namespace {

using clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The decoder takes an Esc with nothing after it for 50 ms as the key.
constexpr milliseconds kEscPause{150};
// How long a program has to end on SIGTERM before it is killed.
constexpr milliseconds kTermGrace{3000};

// The cable named in a PECP_SIM text (the last cable= wins), or "default".
std::string cable_of(std::string_view pecp_sim) {
    std::string cable = "default";
    while (!pecp_sim.empty()) {
        const std::size_t comma = pecp_sim.find(',');
        std::string_view item = pecp_sim.substr(0, comma);
        if (item.starts_with("cable=")) cable = std::string(item.substr(6));
        pecp_sim = comma == std::string_view::npos ? std::string_view{} : pecp_sim.substr(comma + 1);
    }
    return cable;
}

// Programs that run as `nobody` run from copies in a directory every user
// can reach: the build's own executables may lie below a private directory
// (a checkout under /root, a home directory of mode 0700) that `nobody`
// cannot pass. The programs are linked against the project's libraries
// statically and read nothing else from the build, so the executable is
// all there is to copy. One directory per test process, made on first use
// and removed when that process ends (not when a forked child does).
class NobodyCopies {
public:
    ~NobodyCopies() {
        std::error_code ec;
        if (owner_ == ::getpid() && !dir_.empty()) fs::remove_all(dir_, ec);
    }

    // A copy of the executable `path` that `nobody` may run, or "" (with a
    // test failure added) when none could be made.
    std::string of(const std::string& path) {
        if (const auto known = copies_.find(path); known != copies_.end()) return known->second;
        std::error_code ec;
        if (dir_.empty()) {
            std::string pattern = (fs::temp_directory_path(ec) / "pecp-nobody-XXXXXX").string();
            if (ec || ::mkdtemp(pattern.data()) == nullptr) {
                ADD_FAILURE() << "no directory for programs run as nobody: " << std::strerror(errno);
                return {};
            }
            dir_ = pattern;
            owner_ = ::getpid();
        }
        // A directory of its own per copy keeps the program's file name.
        const fs::path place = dir_ / std::to_string(copies_.size());
        const fs::path copy = place / fs::path(path).filename();
        constexpr auto kReachable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec;
        fs::create_directory(place, ec);
        if (!ec) fs::copy_file(path, copy, ec);
        for (const fs::path& p : {dir_, place, copy})
            if (!ec) fs::permissions(p, kReachable, ec);
        if (ec) {
            ADD_FAILURE() << "cannot copy " << path << " for nobody: " << ec.message();
            return {};
        }
        return copies_[path] = copy.string();
    }

private:
    pid_t owner_ = -1;
    fs::path dir_;
    std::map<std::string, std::string> copies_;
};

NobodyCopies g_nobody_copies;

void ignore_sigpipe() {
    static const bool done = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

}  // namespace

std::string unique_cable(std::string_view tag) { return test_support::cable_name(tag); }

std::optional<std::pair<uid_t, gid_t>> nobody_ids() {
    if (::geteuid() != 0) return {};
    const passwd* user = ::getpwnam("nobody");
    if (user == nullptr) return {};
    return std::pair{user->pw_uid, user->pw_gid};
}

Program::Program(const std::string& path, const std::string& pecp_sim, const std::vector<std::string>& args,
                 const Launch& launch)
    : cable_(cable_of(pecp_sim)) {
    ignore_sigpipe();
    std::optional<std::pair<uid_t, gid_t>> user;
    std::string executable = path;
    if (launch.as_nobody) {
        user = nobody_ids();
        if (!user) {
            ADD_FAILURE() << "cannot run as nobody here";
            return;
        }
        executable = g_nobody_copies.of(path);
        if (executable.empty()) return;
    }

    // Everything the child needs is built before the fork.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("PECP_SIM=") || entry.starts_with("PECP_IO=")) continue;
        env_text.emplace_back(entry);
    }
    env_text.push_back("PECP_SIM=" + pecp_sim);
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return;
    }
    if (launch.output_is_journal) {
        struct stat output {};
        if (::fstat(out[1], &output) != 0) ADD_FAILURE() << "fstat: " << std::strerror(errno);
        std::erase_if(env_text, [](const std::string& e) { return e.starts_with("JOURNAL_STREAM="); });
        env_text.push_back("JOURNAL_STREAM=" + std::to_string(output.st_dev) + ":" + std::to_string(output.st_ino));
    }
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Should the test process die without its destructors (a crash, an
        // abort), the program goes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0))
            ::_exit(126);
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

// A program still running at the end of its test is ended as a user ends
// it, with SIGTERM, so that it frees its cable end and the last one out
// removes the cable; one that does not end in time is killed, and the cable
// is then removed here once no program holds it.
Program::~Program() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGTERM);
        const auto deadline = clock::now() + kTermGrace;
        while (!reap(WNOHANG) && clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
        if (!status_) {
            ::kill(pid_, SIGKILL);
            reap(0);
        }
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
    std::string ignored;
    if (!cable_.empty()) sim::remove_cable(cable_, ignored);  // refused while another program holds it
}

bool Program::send(std::string_view keys) {
    if (in_ < 0) return false;
    while (!keys.empty()) {
        const ssize_t n = ::write(in_, keys.data(), keys.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        keys.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Program::send_esc() {
    const bool ok = send("\x1b");
    std::this_thread::sleep_for(kEscPause);
    return ok;
}

void Program::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void Program::pump(milliseconds wait) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) {
        std::this_thread::sleep_for(wait);
        return;
    }
    if (::poll(fds, n, static_cast<int>(wait.count())) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        int& fd = fds[i].fd == out_ ? out_ : err_;
        std::string& text = fds[i].fd == out_ ? out_text_ : err_text_;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got == 0) {  // the program closed it: it has ended
                ::close(fd);
                fd = -1;
            }
            break;
        }
    }
}

bool Program::wait_for(std::string_view text, milliseconds timeout, std::size_t from) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        if (out_text_.size() > from && out_text_.find(text, from) != std::string::npos) return true;
        const auto now = clock::now();
        if (now >= deadline) return false;
        if (out_ < 0 && err_ < 0) return false;  // ended: nothing more can come
        pump(std::min(std::chrono::duration_cast<milliseconds>(deadline - now), milliseconds(50)));
    }
}

const std::string& Program::settle(milliseconds quiet) {
    const auto deadline = clock::now() + quiet;
    while (clock::now() < deadline) pump(milliseconds(20));
    return out_text_;
}

const std::string& Program::out() {
    pump(milliseconds(0));
    return out_text_;
}

const std::string& Program::err() {
    pump(milliseconds(0));
    return err_text_;
}

bool Program::reap(int options) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    if (WIFEXITED(status)) {
        status_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        status_ = 128 + WTERMSIG(status);
    } else {
        return false;
    }
    return true;
}

std::optional<int> Program::wait_exit(milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    while (!reap(WNOHANG)) {
        if (clock::now() >= deadline) return std::nullopt;
        pump(milliseconds(20));
    }
    // Whatever the program printed before it ended is still in the pipes.
    // A child of its own could keep them open, so this too has a bound.
    while ((out_ >= 0 || err_ >= 0) && clock::now() < deadline + milliseconds(2000)) pump(milliseconds(20));
    return status_;
}

void Program::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Program::transcript() {
    pump(milliseconds(0));
    return "---- stdout of pid " + std::to_string(pid_) + ":\n" + out_text_ + "\n---- stderr:\n" + err_text_ +
           "\n----";
}

}  // namespace harness
