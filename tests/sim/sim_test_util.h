// Helpers for the simulated machine's tests: a port plugged into a cable of
// the test's own, reached by I/O address as a driver reaches a real chip.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "sim/chip.h"
#include "sim/machine.h"
#include "sim/settings.h"

namespace simtest {

// A cable name of this test's own: test name and process id.
inline std::string cable_name(const std::string& tag = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + tag + "." + std::to_string(getpid());
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    return name.substr(0, 64);
}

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
    std::uint8_t dsr() { return in(sim::REG_DSR); }
    std::uint8_t dcr() { return in(sim::REG_DCR); }
    std::uint8_t ecr() { return in(sim::REG_ECR); }
    // Mode change the way a driver makes it: read-modify-write of bits 7..5.
    void mode(int m) { out(sim::REG_ECR, static_cast<std::uint8_t>((ecr() & 0x1F) | (m << 5))); }
    void dcr_bits(std::uint8_t mask, std::uint8_t bits) {
        out(sim::REG_DCR, static_cast<std::uint8_t>((dcr() & ~mask) | (bits & mask)));
    }
    void direction(bool reverse) { dcr_bits(sim::DCR_REVERSE, reverse ? sim::DCR_REVERSE : 0); }
    // The driver's way into ECP mode: lines and direction in PS/2 mode first.
    void enter_ecp(bool reverse) {
        mode(sim::MODE_PS2);
        direction(reverse);
        mode(sim::MODE_ECP);
    }
    void put(std::uint8_t v) { out(sim::REG_FIFO, v); }
    std::uint8_t get() { return in(sim::REG_FIFO); }
    bool empty() { return ecr() & sim::ECR_EMPTY; }
    bool full() { return ecr() & sim::ECR_FULL; }
    sim::Machine* machine() const { return m_; }
    const std::string& error() const { return error_; }
    const sim::Settings& config() const { return s_; }

private:
    sim::Machine* m_ = nullptr;
    sim::Settings s_;
    std::string error_;
};

}  // namespace simtest
