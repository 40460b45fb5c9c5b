// The port as the Linux parport driver's probe finds it. The steps below
// re-enact, from the ECP register interface, the register accesses of its
// probe (ECR detection, the SPP and bidirectional tests, the FIFO depth, the
// write and read thresholds, the pword, the interrupt line from cnfgB or,
// failing that, the interrupt probe) on one port alone on its cable. Each
// configuration must give what the driver concludes on a real chip built so.
#include <gtest/gtest.h>

#include <string>

#include "sim_test_util.h"

using namespace sim;
using simtest::Port;

namespace {

constexpr std::uint8_t kEcrSpp = ECP_MODE_SPP << ECP_ECR_MODE_SHIFT;
constexpr std::uint8_t kEcrPs2 = ECP_MODE_PS2 << ECP_ECR_MODE_SHIFT;
constexpr std::uint8_t kEcrTest = ECP_MODE_TEST << ECP_ECR_MODE_SHIFT;
constexpr std::uint8_t kEcrConfig = ECP_MODE_CONFIG << ECP_ECR_MODE_SHIFT;

struct Conclusions {
    bool ecr = false;          // an ECR is there
    bool spp = false;          // a port answers at all
    bool tristate = false;     // the data lines can be let go of (PS/2, bidirectional)
    int fifo_depth = 0;
    int write_threshold = 0;   // bytes known free at a service interrupt, forward
    int read_threshold = 0;    // bytes known waiting at one, reverse
    int pword = 0;
    int irq = 0;               // from cnfgB; 0: none named there
    bool irq_probed = false;   // the interrupt probe saw the chip raise an interrupt
    bool ecp = false;          // ECP mode offered: a FIFO and an interrupt

    bool operator==(const Conclusions&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Conclusions& c) {
    return os << "{ecr " << c.ecr << ", spp " << c.spp << ", tristate " << c.tristate << ", fifo " << c.fifo_depth
              << ", write threshold " << c.write_threshold << ", read threshold " << c.read_threshold << ", pword "
              << c.pword << ", irq " << c.irq << ", irq probed " << c.irq_probed << ", ecp " << c.ecp << "}";
}

// The driver's helpers: the ECR and DCR changed by mask, the direction, the mode.
class Driver {
public:
    explicit Driver(Port& port) : p_(port) {}

    Conclusions probe() {
        Conclusions c;
        c.ecr = ecr_present();
        c.spp = spp_supported();
        if (c.ecr) c.tristate = ecp_ps2_supported();
        if (c.ecr && ecp_supported(c)) {
            c.irq = programmable_irq();
            if (c.irq == 0) c.irq_probed = irq_probe_ecp();
            c.ecp = c.fifo_depth > 0 && (c.irq != 0 || c.irq_probed);
        }
        return c;
    }

private:
    void ecr_write(std::uint8_t v) { p_.out(ECP_REG_ECR, v); }
    std::uint8_t ecr_read() { return p_.in(ECP_REG_ECR); }
    void frob_econtrol(std::uint8_t mask, std::uint8_t bits) {
        ecr_write(static_cast<std::uint8_t>((ecr_read() & ~mask) ^ bits));
    }
    void set_mode(std::uint8_t mode_bits) { frob_econtrol(ECP_ECR_MODE_MASK, mode_bits); }
    void data_reverse() { p_.dcr_bits(ECP_DCR_REVERSE, ECP_DCR_REVERSE); }
    void data_forward() { p_.dcr_bits(ECP_DCR_REVERSE, 0); }
    void write_data(std::uint8_t v) { p_.out(ECP_REG_DATA, v); }
    std::uint8_t read_data() { return p_.in(ECP_REG_DATA); }

    bool ecr_present() {
        std::uint8_t r = 0x0C;
        p_.out(ECP_REG_DCR, r);
        if ((ecr_read() & 0x3) == (r & 0x3)) {
            p_.out(ECP_REG_DCR, r ^ 0x2);
            r = p_.dcr();
            if ((ecr_read() & 0x2) == (r & 0x2)) return no_ecr();  // the "ECR" follows the DCR: none
        }
        if ((ecr_read() & 0x3) != ECP_ECR_EMPTY) return no_ecr();
        ecr_write(0x34);
        if (ecr_read() != 0x35) return no_ecr();
        p_.out(ECP_REG_DCR, 0x0C);
        set_mode(kEcrSpp);
        return true;
    }
    bool no_ecr() {
        p_.out(ECP_REG_DCR, 0x0C);
        return false;
    }

    bool spp_supported() {
        p_.out(ECP_REG_DCR, 0x0C);
        if ((p_.dcr() & 0xF) == 0x0C) {
            p_.out(ECP_REG_DCR, 0x0E);
            const std::uint8_t r = p_.dcr();
            p_.out(ECP_REG_DCR, 0x0C);
            if ((r & 0xF) == 0x0E) return true;
        }
        // No control register to read: the data lines, not tri-stated yet, read back.
        write_data(0xAA);
        if (read_data() != 0xAA) return false;
        write_data(0x55);
        return read_data() == 0x55;
    }

    // The bidirectional test in PS/2 mode: let go of the lines, write, read.
    bool ecp_ps2_supported() {
        const std::uint8_t old = ecr_read();
        ecr_write(kEcrPs2);
        data_reverse();
        int ok = 0;
        write_data(0x55);
        if (read_data() != 0x55) ++ok;
        write_data(0xAA);
        if (read_data() != 0xAA) ++ok;
        data_forward();
        ecr_write(old);
        return ok > 0;
    }

    bool ecp_supported(Conclusions& c) {
        ecr_write(kEcrSpp);   // reset the FIFO
        ecr_write(kEcrTest);  // fill it in test mode
        int i = 0;
        for (; i < 1024 && !(ecr_read() & ECP_ECR_FULL); ++i) p_.put(0xAA);
        if (i == 1024) {
            ecr_write(kEcrSpp);
            return false;
        }
        c.fifo_depth = i;

        // Write threshold: from a full FIFO, read until the chip signals room.
        frob_econtrol(ECP_ECR_SERVICE_INTR, ECP_ECR_SERVICE_INTR);
        frob_econtrol(ECP_ECR_SERVICE_INTR, 0);
        for (i = 1; i <= c.fifo_depth; ++i) {
            p_.get();
            if (ecr_read() & ECP_ECR_SERVICE_INTR) break;
        }
        c.write_threshold = i <= c.fifo_depth ? i : 0;

        // Read threshold: reverse, from an empty FIFO, write until it signals bytes.
        set_mode(kEcrPs2);
        data_reverse();
        set_mode(kEcrTest);
        frob_econtrol(ECP_ECR_SERVICE_INTR, ECP_ECR_SERVICE_INTR);
        frob_econtrol(ECP_ECR_SERVICE_INTR, 0);
        for (i = 1; i <= c.fifo_depth; ++i) {
            p_.put(0xAA);
            if (ecr_read() & ECP_ECR_SERVICE_INTR) break;
        }
        c.read_threshold = i <= c.fifo_depth ? i : 0;

        ecr_write(kEcrSpp);
        ecr_write(0xF4);  // configuration mode
        const int pword = (p_.in(ECP_REG_FIFO) >> ECP_CNFGA_PWORD_SHIFT) & 0x7;
        c.pword = pword == 0 ? 2 : pword == 2 ? 4 : 1;
        set_mode(kEcrSpp);
        return true;
    }

    // The line cnfgB names; 0 when it names none (set by jumper).
    int programmable_irq() {
        const std::uint8_t old = ecr_read();
        ecr_write(kEcrConfig);
        const int field = (p_.in(ECP_REG_CNFGB) >> ECP_CNFGB_IRQ_SHIFT) & 0x7;
        ecr_write(old);
        return ECP_IRQ_OF_FIELD[field];
    }

    // Interrupts armed, the service interrupt enabled in test mode, the FIFO
    // filled: the IRQ that fires is the port's. The IRQ itself cannot be taken
    // here; the chip's own setting of serviceIntr is that interrupt.
    bool irq_probe_ecp() {
        ecr_write(kEcrSpp);
        ecr_write(kEcrTest | ECP_ECR_SERVICE_INTR);
        ecr_write(kEcrTest);
        bool fired = false;
        for (int i = 0; i < 1024 && !(ecr_read() & ECP_ECR_FULL); ++i) {
            fired = fired || (ecr_read() & ECP_ECR_SERVICE_INTR);
            p_.put(0xAA);
        }
        fired = fired || (ecr_read() & ECP_ECR_SERVICE_INTR);
        ecr_write(kEcrSpp);
        return fired;
    }

    Port& p_;
};

struct Config {
    const char* settings;
    Conclusions expected;
};

TEST(SimDriverProbe, ConcludesWhatARealChipOfThatBuildGives) {
    // Catches a chip that a driver's probe would take for another: a
    // bidirectional port where the lines cannot be let go of, a FIFO depth or
    // threshold of 0, an interrupt probe that finds nothing.
    //                                ecr   spp   tri    fifo wthr rthr pw irq probed ecp
    const Config configs[] = {
        {"", {true, true, true, 16, 8, 8, 1, 7, false, true}},
        {"bidir=0", {true, true, false, 16, 8, 1, 1, 7, false, true}},  // forward in the read test: room at once
        {"irq=jumper", {true, true, true, 16, 8, 8, 1, 0, true, true}},
        {"fifo=1", {true, true, true, 1, 1, 1, 1, 7, false, true}},
        {"fifo=16", {true, true, true, 16, 8, 8, 1, 7, false, true}},
        {"fifo=32", {true, true, true, 32, 16, 16, 1, 7, false, true}},
        {"irq=jumper,bidir=0,fifo=1", {true, true, false, 1, 1, 1, 1, 0, true, true}},
    };
    for (const Config& config : configs) {
        SCOPED_TRACE(config.settings);
        std::string settings = "cable=" + simtest::cable_name();
        if (*config.settings) settings += std::string(",") + config.settings;
        Port p(settings);
        ASSERT_TRUE(p.machine()) << p.error();
        Driver driver(p);
        EXPECT_EQ(driver.probe(), config.expected);
        EXPECT_EQ(p.ecr() & ECP_ECR_MODE_MASK, kEcrSpp) << "the probe leaves the port in mode 000";
    }
}

}  // namespace
