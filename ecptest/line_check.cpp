// The handshake line test: one machine drives its four control lines by hand
// from the DCR, the other reads its four status lines, so that an operator can
// check line by line that the cable crosses them as the link needs. The port
// stays out of ECP mode throughout, where the DCR bits drive the pins.
#include "ecptest/ecptest.h"

#include "common/ecp_port.h"
#include "pecp/pecp.h"
#include "platform/platform.h"

namespace {

constexpr std::uint8_t DCR_STAND_DOWN = ECP_DCR_AUTOFD;  // all four deasserted: 0010

constexpr const char* DASH_LINE = "--------------------------------------------------------";

void print_key_menu() {
    plat_puts("[F1]  STAND DOWN all lines, seen as DEASSERTED on remote machine\n"
              "[F2]  ASSERT   [0] nStrobe (pin 1)    --> ASSERT [0] nAck (pin 10)\n"
              "[F3]  DEASSERT [1] nAutoFd (pin 14)   --> ASSERT [1] busy (pin 11)\n"
              "[F4]  DEASSERT [1] nInit (pin 16)     --> ASSERT [1] PError (pin 12)\n"
              "[F5]  ASSERT   [0] nSelectIn (pin 17) --> ASSERT [0] nFault (pin 15)\n"
              "[F6]  READ signal lines\n"
              "[Esc] Exits this utility\n");
}

void print_status_lines() {
    const std::uint8_t status = pecp_status();
    plat_puts(DASH_LINE);
    plat_puts((status & PECP_STATUS_NACK) ? "-- [nAck]   is DEASSERTED [1]" : "-- [nAck]   is ASSERTED   [0]");
    plat_puts((status & PECP_STATUS_NBUSY) ? "-- [busy]   is DEASSERTED [0]" : "-- [busy]   is ASSERTED   [1]");
    plat_puts((status & PECP_STATUS_PERROR) ? "-- [PError] is ASSERTED   [1]" : "-- [PError] is DEASSERTED [0]");
    plat_puts((status & PECP_STATUS_NFAULT) ? "-- [nFault] is DEASSERTED [1]\n" : "-- [nFault] is ASSERTED   [0]\n");
    plat_puts(DASH_LINE);
}

}  // namespace

void signal_line_test() {
    plat_puts("Select one write option [F1] to [F5] and read the result on the\n"
              "remote computer using [F6]...");
    for (;;) {
        print_key_menu();
        while (!plat_key_ready()) {
        }
        switch (plat_key_read()) {
            // Each a read-modify-write of the DCR's line bits; bits 7..4
            // (direction and interrupt enable among them) are kept.
            case KEY_F1: pecp_set_lines(ECP_DCR_LINES, DCR_STAND_DOWN); break;
            case KEY_F2: pecp_set_lines(ECP_DCR_STROBE, ECP_DCR_STROBE); break;      // nStrobe low
            case KEY_F3: pecp_set_lines(ECP_DCR_AUTOFD, 0); break;                   // nAutoFd high
            case KEY_F4: pecp_set_lines(ECP_DCR_INIT, ECP_DCR_INIT); break;          // nInit high
            case KEY_F5: pecp_set_lines(ECP_DCR_SELECTIN, ECP_DCR_SELECTIN); break;  // nSelectIn low
            case KEY_F6: print_status_lines(); break;
            case KEY_ESC: pecp_idle(); return;
            default: break;
        }
    }
}
