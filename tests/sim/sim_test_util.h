// Helpers for the simulated machine's tests: a port plugged into a cable of
// the test's own, reached by I/O address as a driver reaches a real chip.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/ecp_port.h"
#include "sim/chip.h"
#include "sim/machine.h"
#include "sim/settings.h"
#include "tests/support/support.h"

namespace simtest {

// A cable name of this test's own: test name and process id.
inline std::string cable_name(const std::string& tag = "") { return test_support::cable_name(tag); }

inline sim::Settings settings(const std::string& text) {
    sim::Settings s;
    std::string error;
    EXPECT_TRUE(sim::parse_settings(text, s, error)) << text << ": " << error;
    return s;
}

// One machine's port, registers by offset from its base.
class Port {
public:
    Port() = default;
    explicit Port(const std::string& pecp_sim) { plug(pecp_sim); }
    ~Port() { sim::discard(m_); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    bool plug(const std::string& pecp_sim) {
        sim::discard(m_);
        s_ = settings(pecp_sim);
        m_ = sim::plug_in(s_, error_);
        return m_ != nullptr;
    }
    void unplug() {
        sim::discard(m_);
        m_ = nullptr;
    }
    std::uint8_t in(std::uint16_t offset) { return sim::io_read(m_, static_cast<std::uint16_t>(s_.base + offset)); }
    void out(std::uint16_t offset, std::uint8_t v) { sim::io_write(m_, static_cast<std::uint16_t>(s_.base + offset), v); }
    std::uint8_t dsr() { return in(ECP_REG_DSR); }
    std::uint8_t dcr() { return in(ECP_REG_DCR); }
    std::uint8_t ecr() { return in(ECP_REG_ECR); }
    // Mode change the way a driver makes it: read-modify-write of bits 7..5.
    void mode(int m) { out(ECP_REG_ECR, static_cast<std::uint8_t>((ecr() & 0x1F) | (m << 5))); }
    void dcr_bits(std::uint8_t mask, std::uint8_t bits) {
        out(ECP_REG_DCR, static_cast<std::uint8_t>((dcr() & ~mask) | (bits & mask)));
    }
    void direction(bool reverse) { dcr_bits(ECP_DCR_REVERSE, reverse ? ECP_DCR_REVERSE : 0); }
    // The driver's way into ECP mode: lines and direction in PS/2 mode first.
    void enter_ecp(bool reverse) {
        mode(ECP_MODE_PS2);
        direction(reverse);
        mode(ECP_MODE_ECP);
    }
    void put(std::uint8_t v) { out(ECP_REG_FIFO, v); }
    std::uint8_t get() { return in(ECP_REG_FIFO); }
    bool empty() { return ecr() & ECP_ECR_EMPTY; }
    bool full() { return ecr() & ECP_ECR_FULL; }
    sim::Machine* machine() const { return m_; }
    const std::string& error() const { return error_; }
    const sim::Settings& config() const { return s_; }

private:
    sim::Machine* m_ = nullptr;
    sim::Settings s_;
    std::string error_;
};

// Where the cable's shared-memory object shows in the file system.
inline std::string shm_path(const std::string& cable) { return "/dev/shm" + sim::cable_object_name(cable); }

// Removes what a killed program left behind (its object outlives it).
struct CableCleanup {
    std::string cable;
    explicit CableCleanup(std::string c) : cable(std::move(c)) { shm_unlink(sim::cable_object_name(cable).c_str()); }
    ~CableCleanup() { shm_unlink(sim::cable_object_name(cable).c_str()); }
    CableCleanup(const CableCleanup&) = delete;
    CableCleanup& operator=(const CableCleanup&) = delete;
};

// A machine plugged in by a program of its own: a forked child plugs in with
// `pecp_sim`, runs `then` on its port (which may unplug it), reports its end
// (or its refusal) and waits to be killed. The child leaves only by _exit or by a signal, so it
// runs none of the parent's destructors or test machinery.
class ChildMachine {
public:
    using Action = std::function<void(sim::Machine*, std::uint16_t base)>;

    // False when the child could not plug in (error() says why).
    bool start(const std::string& pecp_sim, const Action& then = {}) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            sim::Settings s;
            std::string error;
            char report = 'E';
            sim::Machine* m = nullptr;
            if (sim::parse_settings(pecp_sim, s, error) && (m = sim::plug_in(s, error)) != nullptr) {
                report = static_cast<char>('0' + sim::machine_end(m));
                if (then) then(m, s.base);  // may unplug
            }
            if (write(fds[1], &report, 1) != 1) _exit(3);
            if (report == 'E') {
                (void)!write(fds[1], error.data(), error.size());
                _exit(2);
            }
            for (;;) pause();
        }
        close(fds[1]);
        char report = 0;
        bool ok = pid_ > 0 && read(fds[0], &report, 1) == 1 && report != 'E';
        if (report == 'E') {
            char text[512];
            ssize_t n = read(fds[0], text, sizeof text);
            error_.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        if (ok) end_ = report - '0';
        close(fds[0]);
        if (!ok) reap(0);
        return ok;
    }
    // The program dies at once, as with kill -9: nothing of it unplugs.
    void kill_now() { reap(SIGKILL); }
    int end() const { return end_; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }
    ~ChildMachine() { reap(SIGKILL); }

private:
    void reap(int signal) {
        if (pid_ <= 0) return;
        if (signal) kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int end_ = -1;
    std::string error_;
};

}  // namespace simtest
