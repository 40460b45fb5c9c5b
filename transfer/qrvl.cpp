// QRVL's entry and command loop: the banner, the link brought up and
// reported, the start-up rate test, the files named on the command line,
// then one polling loop that serves the peer's packets and single-key
// commands until the user quits.
#include "common/command_line.h"
#include "pecp/packet.h"
#include "platform/platform.h"
#include "transfer/extension.h"
#include "transfer/transfer.h"

namespace {

// cli_operands prints from this text, and it repeats facts fixed elsewhere: the keys in obey and
// the exit statuses below. A change to either has to be made here too.
const cli_program kProgram = {
    "QRVL",
    "usage: QRVL [--no-extensions] [--no-compress] [FILE|DIR]...\n"
    "       QRVL -- FILE...       (FILEs whose names start with \"-\")\n"
    "       QRVL --help | -h | --version\n",
    "Moves files between two PCs joined by a crossed parallel cable; the same\n"
    "program runs on both. Started with FILEs, it finds the port, hails the peer,\n"
    "tests the link and sends each FILE. Then, and when started without FILEs, it\n"
    "waits: it receives each file the peer sends (under the current directory, by\n"
    "the path the sender typed) and takes single keys:\n"
    "  Q, Esc  quit   R  reset   T  transfer test   S  statistics\n"
    "Between two of these programs a DIR goes with everything below it, files of\n"
    "any size with their full times, an interrupted file resumes where the peer's\n"
    "verified copy ends, a file the peer holds already is not sent again, and\n"
    "what is sent goes compressed (--no-compress: as it is; --no-extensions: only\n"
    "what any peer of the original protocol speaks).\n"
    "Keys may come from a pipe; when standard input ends no more keys come and the\n"
    "program goes on serving the peer until a signal (Ctrl-C, SIGTERM) ends it.\n"
    "\n"
    "Exit status: 0 when every FILE was sent and acknowledged, 1 when any was\n"
    "refused or failed (or none could go, for want of a tested peer), 2 for a bad\n"
    "command line or setting, 255 after a fatal finding of the port probe\n"
    "(\"Fatal config error: code ...\"), 128 + N when signal N ended it (130 for\n"
    "Ctrl-C).\n",
    CLI_MACHINE_SETTINGS,
};

// The exit status after "Bye.": whether the files named on the command line
// all went, so that a script (printf q | QRVL a b) can tell.
constexpr int kExitAllSent = 0;
// Also the status when no file was even tried, because send_command_line_files returns false for a
// missing or untested peer as well.
constexpr int kExitNotAllSent = 1;

void print_banner() {
    plat_puts("-------------------------------------------------------------------\n"
              "QRVL: Quorvel\n"
              "A quick-and-dirty pseudo-ECP mode parallel cable transfer utility\n"
              "Warning: this is an ALPHA quality prototype!!! Version 0.9a\n"
              "-------------------------------------------------------------------");
}

// Called after link_connect, which runs the port probe, and printed whether or not a peer
// answered.
void print_configuration() {
    plat_puts("ECP port detected...");
    plat_printf("Port Address:  0x%03X\t", static_cast<unsigned>(pecp_base));
    plat_printf("DMA Channel:   %2d\n", pecp_dma);
    plat_printf("IRQ Number:       %2d\t", pecp_irq);
    plat_printf("FIFO Size:     %2d bytes\n", pecp_fifo_size);
    plat_puts("------------------------------------------------------------------");
}

// A test that fails sets link_rate to 0, so this prints 0 then and not the figure of an earlier
// test.
void print_rate() {
    report_formatted("Transfer rate: %d KB/sec\n", link_rate);
}

// True when every file went out and was acknowledged.
bool send_command_line_files(int count, char** paths) {
    if (link_state == STATE_NO_PEER) {
        plat_puts("Cannot transmit, no peer detected.");
        return false;
    }
    // link_connect leaves STATE_CONNECTED and a finished rate_test raises it to STATE_TESTED, so
    // at this point STATE_CONNECTED means the start-up test gave up.
    if (link_state == STATE_CONNECTED) {
        plat_puts("Cannot transmit, cannot perform test transfer.");
        return false;
    }
    report_formatted("Transmitting %d files...\n", count);

    // Feeds only the average rate below; the byte total printed above it is the counter
    // TX_total_bytes.
    std::int64_t sent_bytes = 0;
    bool all_sent = true;
    const plat_ticks_t t0 = plat_ticks();
    for (int i = 0; i < count; ++i) {
        const sent_result sent = send_path(paths[i]);
        sent_bytes += sent.bytes;
        // One failure sticks, but the remaining files are still tried: results ok, failed, ok
        // leave all_sent true, false, false.
        all_sent = all_sent && sent.ok;
    }
    const std::int64_t ticks = tick_elapsed_nonzero(plat_ticks(), t0);

    plat_puts("Cumulative results...");
    plat_printf("Total packets sent:    %lld\n", static_cast<long long>(TX_total_blocks));
    plat_printf("Total failed packets:  %lld\n", static_cast<long long>(TX_total_fails));
    plat_printf("Total bytes sent:      %lld\n", static_cast<long long>(TX_total_bytes));
    plat_printf("Total time taken:      %.1f sec\n", static_cast<double>(ticks) / TICKS_PER_SECOND);
    plat_printf("Average transfer rate: %lld KB/sec\n", static_cast<long long>(rate_of_bytes(sent_bytes, ticks)));
    return all_sent;
}

void print_waiting_line() {
    if (link_state == STATE_NO_PEER) {
        plat_puts("Waiting for incoming connection...");
    } else if (link_has_peer()) {
        plat_puts("Waiting for incoming data...");
    } else {
        plat_puts("Initialization state error, exiting.");
        // Leaves at once, without say_goodbye, so no bye packet is sent from here.
        plat_exit(-1);
    }
    plat_puts("Commands: R -- reset | T -- test | S -- stats | Q -- quit");
}

// Brings the link up again as at start-up, but without the rate test. A link that was STATE_TESTED
// comes back as STATE_CONNECTED at best, while link_rate keeps its old figure until the next test.
void reset_command() {
    plat_puts("[Reset Command...]");
    // The port is stopped and given up first, because link_connect probes it again from the
    // beginning.
    pecp_abort();
    pecp_release();
    link_connect();
    // link_connect idles the port before its hail; this does so again after it, whichever way the
    // hail ended.
    pecp_idle();
    plat_puts(link_state == STATE_NO_PEER ? "Port initialized, no peer detected."
                                          : "Port initialized, peer acknowledged hello packet.");
}

// Only reads the counters. RX_file_bytes counts bytes of the file, not of the cable: a compressed
// block that decodes to 4000 bytes adds 4000, and a hole adds its full length.
void statistics_command() {
    plat_printf("[Statistics Command...]\n"
                "TX_total_blocks = %lld\tRX_total_blocks = %lld\n"
                "TX_total_fails  = %lld\tRX_total_fails  = %lld\n"
                "TX_total_bytes  = %lld\tRX_total_bytes  = %lld\n"
                "TX_file_bytes   = %lld\tRX_file_bytes   = %lld\n",
                static_cast<long long>(TX_total_blocks), static_cast<long long>(RX_total_blocks),
                static_cast<long long>(TX_total_fails), static_cast<long long>(RX_total_fails),
                static_cast<long long>(TX_total_bytes), static_cast<long long>(RX_total_bytes),
                static_cast<long long>(TX_file_bytes), static_cast<long long>(RX_file_bytes));
}

void test_command() {
    plat_puts("[Transfer Test Command...]");
    if (link_state == STATE_NO_PEER) {
        // Without a peer, T first tries one new hail, so it can connect to a program started later
        // on the other side.
        link_connect();
        if (link_state == STATE_NO_PEER) plat_puts("Peer not detected, cannot test transfer.");
    }
    // Tested afresh and not as an else, since the hail above may just have found a peer.
    if (link_has_peer()) {
        rate_test();
        print_rate();
    }
}

// Carries out one key's command; true for quit.
bool obey(int key) {
    switch (key) {
        case KEY_ESC:
        case 'Q':
        case 'q': plat_puts("[Quit Command...]"); return true;
        case 'R':
        case 'r': reset_command(); break;
        case 'S':
        case 's': statistics_command(); break;
        case 'T':
        case 't': test_command(); break;
        // Any other key costs only this hint; the loop goes on.
        default: plat_puts("Press R, T, S or Q, dude..."); break;
    }
    return false;
}

// The bye needs the port, so it goes out before pecp_release. Its result is dropped because the
// program leaves either way; a peer that receives it sets its own link_state to STATE_NO_PEER.
void say_goodbye() {
    if (link_has_peer()) {
        pkt_header bye;
        pkt_init_bye(&bye);
        (void)send_acked(&bye, nullptr, 0);
    }
    pecp_release();
    plat_puts("Bye.");
}

}  // namespace

// Does the start-up steps once, in order, then polls until obey reports quit. It ends through
// plat_exit, with a status settled before the loop: files received or lost later do not change it.
int qrvl_main(int argc, char** argv) {
    // Before the machine starts: --help, --version and a refused command
    // line touch no setting, port or cable.
    const bool original_only = cli_take_flag(&argc, argv, "--no-extensions");
    // Both flags are taken before cli_operands counts what is left as files.
    if (cli_take_flag(&argc, argv, "--no-compress")) ext_compress = false;
    const int files = cli_operands(argc, argv, kProgram);
    // Has to be settled before link_connect, which puts this side's offer of extensions into its
    // hello.
    if (original_only) ext_spoken = 0;
    plat_start();
    print_banner();
    link_connect();
    print_configuration();
    if (link_state == STATE_CONNECTED) {
        rate_test();
        if (link_rate == 0) report("Transmit test failed.\n");
        print_rate();
    }
    // With no files named, the call is skipped and counts as success, so a program that only waits
    // exits with 0. The operands start at argv[1], after the program name.
    const bool all_sent = files == 0 || send_command_line_files(files, argv + 1);

    print_waiting_line();
    bool failed = false;
    for (bool quit = false; !quit;) {
        // An incoming request always goes first; keys typed meanwhile wait
        // their turn, one per pass. After a receive error a waiting key goes
        // first once: a peer stopped with its request raised would
        // otherwise keep Q from ever being read.
        if (pecp_peer_requests() && !(failed && plat_key_ready())) {
            // serve_incoming stays in its own loop while the peer keeps requesting, so one pass
            // here may take many packets or whole files before a key is read.
            failed = !serve_incoming();
        } else if (plat_key_ready()) {
            // Cleared so that the peer goes first again on the next pass; a further key gets ahead
            // of it only after another receive error.
            failed = false;
            quit = obey(plat_key_read());
        }
    }
    say_goodbye();
    plat_exit(all_sent ? kExitAllSent : kExitNotAllSent);
}
