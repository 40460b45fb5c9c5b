#include "tests/support/support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace test_support {

namespace {

// A test process that was killed outright (ctest's time-out sends SIGKILL)
// could not remove its cables. Each test binary, on its first cable, removes
// the test cables whose maker's process is gone: a name ends in the pid of
// the process that made it, and no live process ever has that name's pid
// but the maker itself (or a later process with the pid reused, whose
// cable is then left alone).
void remove_cables_of_dead_tests() {
    constexpr std::string_view kPrefix = "pecp-cable.t-";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string name = e.path().filename().string();
        const std::size_t dash = name.rfind('-');
        if (name.compare(0, kPrefix.size(), kPrefix) != 0 || dash == std::string::npos || dash + 1 == name.size())
            continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + dash + 1, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove(e.path(), ec);
    }
}

}  // namespace

std::string cable_name(std::string_view tag) {
    static const bool swept = (remove_cables_of_dead_tests(), true);
    (void)swept;
    std::string name;
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name += info->test_suite_name();
        name += '.';
        name += info->name();
    }
    if (!tag.empty()) {
        name += '-';
        name += tag;
    }
    for (char& c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok) c = '_';
    }
    constexpr std::size_t kKeep = 32;
    if (name.size() > kKeep) {
        char hash[17];
        std::snprintf(hash, sizeof hash, "%08zx", std::hash<std::string>{}(name) & 0xFFFFFFFFu);
        name = name.substr(name.size() - kKeep) + '-' + hash;
    }
    return "t-" + name + '-' + std::to_string(::getpid());
}

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t read_all(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::string read_to_end(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool gunzip(const std::string& path, std::string& text) {
    text.clear();
    std::FILE* out = ::popen(("gzip -dc " + path + " 2>/dev/null").c_str(), "r");
    if (!out) return false;
    char block[1 << 16];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, out)) > 0;) text.append(block, n);
    return ::pclose(out) == 0;
}

}  // namespace test_support
