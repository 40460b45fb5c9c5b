// QRVL, the file-transfer program: the acknowledged exchange on top of the
// link library's packets, the console lines, the connection to the peer, the
// rate test, sending and receiving files, and the command loop.
//
// Conventions: plain functions over a few process-wide values; operations
// return an int result code (0 = success, one integer space with the link
// library's codes 1..6); messages are composed into a local buffer and handed
// to report(), which prints them as they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pecp/packet.h"
#include "platform/platform.h"

// ---------------------------------------------------------------- result codes

constexpr int XFER_E_SEND = 7;   // the ninth failed transmission of a packet
constexpr int XFER_E_NOACK = 8;  // the ninth missing or wrong answer
constexpr int XFER_E_RECV = 9;   // the ninth silent window or failed receive
constexpr int XFER_E_FILE = 10;  // a local file failed to open, read or write

// ---------------------------------------------------------------- acknowledged exchange

constexpr std::uint32_t XFER_WAIT_TICKS = 4;  // first answer window, and its growth
constexpr int XFER_MAX_RETRIES = 8;           // failures of one kind a call tolerates

// The largest payload of the conversation.
constexpr std::int32_t FILE_BLOCK_SIZE = 4000;
// Every receive area (and every send buffer): a 4000-byte block as a sender
// of any announceable FIFO depth rounds it up to whole units, at most one
// unit past the block. A header announcing more is refused as a failed
// receive.
constexpr std::int32_t XFER_AREA_SIZE = FILE_BLOCK_SIZE + PECP_FIFO_MAX_UNIT;

// The statistics of the whole conversation since the program started, never
// reset. Wide enough never to overflow on a receiver that runs for weeks.
extern std::int64_t TX_total_blocks;  // packets acknowledged
extern std::int64_t TX_total_fails;   // failed transmissions and retransmissions
extern std::int64_t TX_total_bytes;   // payload bytes of the acknowledged packets
extern std::int64_t RX_total_blocks;  // packets delivered
extern std::int64_t RX_total_fails;   // silent windows and failed receives
extern std::int64_t RX_total_bytes;   // payload bytes delivered, in whole units
// The file bytes that the data packets carried (a compressed block counts
// what it holds, a hole the bytes it stands for): beside the two above,
// what compression saved on the wire.
extern std::int64_t TX_file_bytes;  // of the data packets acknowledged
extern std::int64_t RX_file_bytes;  // of the data packets written
// The serial of the packet recv_acked delivered last; 0 at start.
extern std::uint32_t last_rx_serial;

// Sends one packet until the peer acknowledges it: PECP_OK, XFER_E_SEND or
// XFER_E_NOACK. `payload` must hold `len` bytes rounded up to whole FIFO
// units (the link sends whole units). The acknowledgement's `reserved`
// word goes to `answer_word` where one is given: 0 from any peer but one
// answering an extension of ours.
[[nodiscard]] int send_acked(pkt_header* hdr, const std::uint8_t* payload, std::int32_t len,
                             std::uint16_t* answer_word = nullptr);

// What recv_acked answers a file data block that no file is waiting for.
enum class orphan_blocks {
    accept,  // acknowledged and delivered, like any other packet
    refuse,  // answered PKT_NAK and not delivered, so its sender fails the file
};

// When recv_acked answers a new packet.
enum class answering {
    at_once,  // PKT_ACK as it arrives
    held,     // not yet: the caller answers with answer_held once it knows
              // whether it could keep the packet (a block on disk)
    held_extensions,  // held for packets that carry an extension mark (but
                      // a hello, whose offer is answered at once), else at once
};

// Takes in one new packet and acknowledges it: PECP_OK or XFER_E_RECV.
// `payload` holds XFER_AREA_SIZE bytes. With orphan_blocks::refuse a
// PKT_FILE_DATA packet is refused (a repeat of the packet delivered last is
// still acknowledged): a refusal counts as a failed receive. With
// answering::held a new packet comes back unanswered and not yet counted;
// repeats are still answered at once.
[[nodiscard]] int recv_acked(pkt_header* hdr, std::uint8_t* payload, std::int32_t* len,
                             orphan_blocks orphans = orphan_blocks::accept, answering how = answering::at_once);
// Answers the packet recv_acked handed back unanswered: PKT_ACK when it was
// `kept` (it counts as delivered, and its repeats are answered again, with
// the same `word` in their reserved field), else PKT_NAK (a failed
// receive; the sender fails it after its retries).
void answer_held(const pkt_header& hdr, std::int32_t len, bool kept, std::uint16_t word = 0);

// ---------------------------------------------------------------- console

// Calls of show_progress since the spinner last restarted.
extern std::int32_t spinner_count;

// A progress label or failure line with a whole path in it (a path field
// is FILE_PATH_SIZE bytes).
constexpr std::size_t kLineSize = 400;

// Prints `text` as it stands: a "%" in it is a "%".
void report(const char* text);
// Prints `text`, then ends the program with status -1, terminal put back.
[[noreturn]] void report_fatal(const char* text);
// Composes a message with the standard formatted printing into a line of
// its own and prints it with report(): the one way the program's formatted
// lines reach the console.
void report_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The Done line of a file sent or received: its path, size, the seconds
// since `t0` and the rate, by the same arithmetic on both sides.
void report_done(const char* path, std::int64_t size, plat_ticks_t t0);
// Redraws the progress line: `label` (or none) and a spinner character that
// moves on every `period` calls; a period of 0 or less clears the line.
void show_progress(const char* label, std::int32_t period);

// ---------------------------------------------------------------- the link

constexpr std::int32_t STATE_NO_PEER = 1;    // no peer known
constexpr std::int32_t STATE_CONNECTED = 2;  // the peer acknowledged the hello
constexpr std::int32_t STATE_TESTED = 3;     // a rate test passed (either way)

extern std::int32_t link_state;  // 0 before the first link_connect
extern std::int32_t link_rate;   // KB/s of the last rate test, 0 without one
// True while a peer is known (connected or tested).
inline bool link_has_peer() { return link_state == STATE_CONNECTED || link_state == STATE_TESTED; }

// The stream buffer lent to the one file open at a time.
constexpr std::size_t FILE_BUFFER_SIZE = 37268;
extern char file_buffer[FILE_BUFFER_SIZE];

// Probes the port (warnings, or a fatal stop), puts it idle and hails a
// listening peer. Leaves link_state STATE_NO_PEER or STATE_CONNECTED.
void link_connect();

// Sends test packets for 17 ticks and sets link_rate and link_state.
void rate_test();

// The rate test's arithmetic: KB/s from the packets acknowledged in a run.
constexpr std::int32_t rate_of_packets(std::int32_t good) { return good * 4000 / 1024 * 182 / 180; }
// Files' arithmetic: KB/s from a byte count and the ticks it took (not 0).
constexpr std::int64_t rate_of_bytes(std::int64_t bytes, std::int64_t ticks) {
    return bytes / 1024 * 182 / ticks / 10;
}

// ---------------------------------------------------------------- files

constexpr std::int32_t FILE_INFO_SIZE = 288;
constexpr std::int32_t FILE_PATH_SIZE = 260;

// The descriptor a PKT_FILE_HEADER carries. On the wire: path (260 bytes,
// zero-terminated), then ctime, mode, mtime and size as 32-bit little-endian
// integers, then 12 zero bytes.
struct file_info {
    char path[FILE_PATH_SIZE];
    std::int32_t ctime;
    std::uint32_t mode;
    std::int32_t mtime;
    std::int32_t size;
};
void file_info_encode(const file_info& info, std::uint8_t wire[FILE_INFO_SIZE]);
void file_info_decode(file_info* info, const std::uint8_t wire[FILE_INFO_SIZE]);

// The number of 4000-byte blocks of a file, and the true length of block k.
constexpr std::int32_t block_count_of(std::int32_t size) {
    return size / FILE_BLOCK_SIZE + (size % FILE_BLOCK_SIZE != 0 ? 1 : 0);
}
constexpr std::int32_t block_length(std::int32_t size, std::int32_t k) {
    return k < size / FILE_BLOCK_SIZE ? FILE_BLOCK_SIZE : size % FILE_BLOCK_SIZE;
}

// Sends the file at `path` (as typed) the original way: its size when it
// went out completely, 0 when it was refused or failed. Prints one result
// line.
std::int64_t send_file(const char* path);

// What sending one command-line name did: the file bytes that crossed the
// cable, and whether everything it named arrived (or was already there).
struct sent_result {
    std::int64_t bytes = 0;
    bool ok = false;
};
// Sends what `path` names: to a peer that speaks the extensions, a file
// with its whole size and time, or a directory and all below it, each
// resumed or skipped where the peer holds it already; to any other peer,
// the file the original way (send_file).
sent_result send_path(const char* path);
// Sends the header and the blocks: PECP_OK, XFER_E_SEND or XFER_E_FILE.
[[nodiscard]] int transmit_file(const file_info& info);

// A file header's descriptor as it arrived: the payload bytes that belong
// to it and how many came (a header may carry fewer than FILE_INFO_SIZE).
struct file_announcement {
    bool arrived = false;
    std::int32_t length = 0;
    std::uint8_t descriptor[FILE_INFO_SIZE] = {};  // zero past `length`
    // An extended header (its reserved word marked): its packet header and
    // whole payload, answered once it is served.
    bool extended = false;
    pkt_header header = {};
    std::uint8_t whole[XFER_AREA_SIZE] = {};
};

// Serves the peer's packets for as long as it keeps asking to send. False
// when it ended on a receive error (its line is out).
bool serve_incoming();
// Receives the file `info` announces, its descriptor `length` bytes as it
// arrived: PECP_OK, XFER_E_RECV or XFER_E_FILE. A descriptor shorter than
// FILE_INFO_SIZE or a negative size is refused before anything is created.
// A file header that comes in place of a block ends the file as failed
// (XFER_E_RECV); it has been acknowledged, and is kept in `next` to be
// received as the new file it announces.
[[nodiscard]] int recv_file(const file_info& info, std::int32_t length, file_announcement* next);

// Where a received path lands: under the current directory, "\" and "/"
// both separating, drive prefix and leading separators dropped. False (the
// file is refused) for an empty path, a ".." component, or a field without
// its terminating zero. `local` holds FILE_PATH_SIZE bytes.
bool receive_path(const char field[FILE_PATH_SIZE], char local[FILE_PATH_SIZE]);
// A name for the console, whoever gave it (the peer, or the user's own
// command line): control characters, which a terminal would obey, shown as
// "?"; at most shown.size() - 1 bytes of `text`, then a zero. `shown` holds
// at least one byte.
void printable_text(std::string_view text, std::span<char> shown);
// A received path for the console: printable_text of at most
// FILE_PATH_SIZE - 1 bytes of the field. `shown` holds FILE_PATH_SIZE bytes.
void printable_path(const char field[FILE_PATH_SIZE], char shown[FILE_PATH_SIZE]);

// ---------------------------------------------------------------- the program

// The whole program: the command line (--help, --version, "--", refused
// options), start-up, the command-line files, the waiting loop. Ends the
// process: status 0 when every file named was sent and acknowledged, 1
// when any was not, -1 on a fatal configuration error.
int qrvl_main(int argc, char** argv);
