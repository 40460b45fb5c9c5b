// ecptest: finds the ECP port and reports its configuration, then offers the
// link tests from a menu while answering a peer that starts sending test
// blocks to this machine. Ends with status 1 after a fatal probe finding (a
// script that runs it sees the failure), 0 when the user leaves with Esc.
#include "ecptest/ecptest.h"

#include <string>

#include "common/command_line.h"
#include "pecp/pecp.h"
#include "platform/platform.h"

namespace {

constexpr int kExitFatalProbe = 1;

const cli_program kProgram = {
    "ecptest",
    "usage: ecptest\n"
    "       ecptest --help | -h | --version\n",
    "Tests the link between two PCs joined by a crossed parallel cable. It finds\n"
    "the ECP port and reports its configuration, then offers, from a menu:\n"
    "  T    send 300 blocks of 4000 bytes of test data to an ecptest on the other\n"
    "       PC, which receives and checks them; both print their rate\n"
    "  D    the same work on each block, without sending\n"
    "  S    the handshake line test: F1 to F5 drive this side's lines, F6 shows\n"
    "       the other side's, Esc goes back to the menu\n"
    "  Esc  end the program\n"
    "Blocks the peer sends are received and checked while the menu waits.\n"
    "\n"
    "Exit status: 0 after Esc, 1 after a fatal finding of the port probe, 2 for a\n"
    "bad command line or setting, 128 + N when signal N ended it.\n",
    CLI_MACHINE_SETTINGS,
};

void print_banner() {
    plat_puts("\n"
              "----------------------------------------------------------\n"
              " Pseudo-ECP library test program\n"
              "----------------------------------------------------------\n"
              "\n");
}

// The first fatal finding of the probe, printed; false when the port is usable.
bool report_fatal(int flags) {
    if (flags & PROBE_NOT_FOUND) {
        plat_puts("Fatal: ECP port not found");
    } else if (flags & PROBE_NO_BIDIR) {
        plat_puts("Fatal: Can't set data direction flag");
    } else if (flags & PROBE_NOT_8BIT) {
        plat_puts("Fatal: Can't handle non 8-bit LPT ports");
    } else if (flags & PROBE_SMALL_FIFO) {
        plat_printf("Fatal: FIFO of only %d bytes found\n", pecp_fifo_size);
    } else if (flags & PROBE_FIFO_NO_FULL) {
        plat_printf("Fatal: FIFO never reports full (more than %d bytes taken)\n", PECP_FIFO_PROBE_MAX);
    } else if (flags & PROBE_BIG_FIFO) {
        // A header's unit_size is one byte: the blocks of such a port could
        // not be announced.
        plat_printf("Fatal: FIFO of %d bytes is deeper than a packet can announce (%d)\n",
                    pecp_fifo_size, PECP_FIFO_MAX_UNIT);
    } else {
        return false;
    }
    return true;
}

void report_configuration(int flags) {
    plat_printf("ECP port found at [0x%X]\n", static_cast<unsigned>(pecp_base));
    plat_puts("PWord size is 8 bits");
    if (flags & PROBE_INTR_CONFLICT) plat_puts("Warning: Interrupt conflict reported in register");
    if (flags & PROBE_IRQ_DEFAULT) {
        plat_printf("Warning: IRQ jumper-set, defaults to %d\n", pecp_irq);
    } else {
        plat_printf("IRQ Interrupt is %d\n", pecp_irq);
    }
    if (flags & PROBE_DMA_DEFAULT) {
        plat_printf("Warning: DMA jumper-set, defaults to %d\n", pecp_dma);
    } else {
        plat_printf("DMA channel is %d\n", pecp_dma);
    }
    plat_printf("ECP port FIFO size is %d\n", pecp_fifo_size);
    plat_puts("\n---------------------------------------------------------");
}

void print_menu() {
    plat_puts("[Esc] to exit\n"
              "[T] to transmit 300 4000B blocks to a similar remote program\n"
              "[D] to process the same information without transmitting\n"
              "[S] to test the connection of handshake signals\n");
}

// Waits for a key; a peer's request meanwhile is taken up at once, within the
// few ticks the peer waits for the ready state. `standing` (set when this
// side leaves its line test): the request on the lines is not one, for the
// peer's lines may still stand as its own line test set them (F2 to F4, and
// F5 on top, read as a request) and nobody asked for a block test. It is
// cleared, and a request counts again, once the lines read anything else.
int wait_key_serving_peer(bool& standing) {
    while (!plat_key_ready()) {
        if (!pecp_peer_requests()) standing = false;
        else if (!standing) block_test_receive();
    }
    return plat_key_read();
}

}  // namespace

int main(int argc, char** argv) {
    // Before the machine starts: --help, --version and a refused command
    // line touch no setting, port or cable.
    if (cli_operands(argc, argv, kProgram) > 0)
        cli_refuse(kProgram, std::string("unexpected argument '") + argv[1] + "': ecptest takes no arguments");
    plat_start();
    print_banner();

    const int flags = pecp_probe();
    if (report_fatal(flags)) plat_exit(kExitFatalProbe);
    report_configuration(flags);
    pecp_idle();

    bool request_standing = false;
    for (;;) {
        print_menu();
        const int key = wait_key_serving_peer(request_standing);
        switch (key) {
            case KEY_ESC:
                plat_puts("...ECP library test terminated.");
                plat_exit(0);
            case 'T':
            case 't': block_test_send(); break;
            case 'D':
            case 'd': block_test_dry(); break;
            case 'S':
            case 's':
                signal_line_test();
                request_standing = true;
                break;
            default: break;
        }
    }
}
