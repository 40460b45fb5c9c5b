// The receiving side: the dispatcher that serves the peer's packets for as
// long as it keeps asking to send, and the reception of one announced file,
// block by block, into a temporary file that takes the target's place only
// once the whole file has arrived.
#include <cstring>

#include "platform/platform.h"
#include "transfer/transfer.h"

namespace {

// Keeps the descriptor of a file header whose payload is `length` bytes;
// what did not come stays zero, never an earlier packet's bytes.
void announce(file_announcement* a, const std::uint8_t* payload, std::int32_t length) {
    a->arrived = true;
    a->length = length;
    const std::int32_t kept = length < 0 ? 0 : length < FILE_INFO_SIZE ? length : FILE_INFO_SIZE;
    std::memset(a->descriptor, 0, sizeof a->descriptor);
    std::memcpy(a->descriptor, payload, static_cast<std::size_t>(kept));
}

// Makes a received file final: the stream's last bytes written, its mode
// and time set, the target replaced. `file` is closed either way. PECP_OK,
// or the failure line is out.
int complete_file(const file_info& info, plat_file*& file, const char* temp, const char* local, const char* name) {
    const int closed = plat_close(file);
    file = nullptr;
    // What the stream still held goes out now; a failure there is a failed
    // write of the file's end.
    if (closed != 0) {
        report_formatted("Receive data write error, block %d, file: %s\n", block_count_of(info.size) - 1, name);
        return XFER_E_FILE;
    }
    (void)plat_file_set_mode(temp, info.mode & 0x180);
    (void)plat_file_set_times(temp, info.mtime, info.mtime);
    if (plat_replace(temp, local) != 0) {
        report_formatted("Receive error cannot replace file: %s\n", name);
        return XFER_E_FILE;
    }
    return PECP_OK;
}

// The blocks of one file, taken in order into `file`, each acknowledged
// only once it is written; the last only once the whole file has taken the
// target's place, so that the sender never hears of a file that is not on
// disk as done. PECP_OK with the file complete (and `file` closed), else
// the failure line is out and the result says why. A file header in place
// of a block is acknowledged and kept in `next`: the sender has given up on
// this file and announces its next one.
int receive_blocks(const file_info& info, plat_file*& file, const char* temp, const char* local, const char* name,
                   file_announcement* next) {
    const std::int32_t blocks = block_count_of(info.size);
    show_progress(nullptr, 0);
    pkt_header hdr{};
    std::uint8_t block[XFER_AREA_SIZE];
    for (std::int32_t i = 0; i < blocks; ++i) {
        const std::int32_t length = block_length(info.size, i);
        const int expected = i % 256;
        for (;;) {
            std::int32_t received = 0;
            if (recv_acked(&hdr, block, &received, orphan_blocks::accept, answering::held) != PECP_OK) {
                report_formatted("Receive data failed, block %d, file: %s\n", i, name);
                return XFER_E_RECV;
            }
            if (hdr.command != PKT_FILE_DATA) {
                answer_held(hdr, received, true);
                if (hdr.command == PKT_FILE_HEADER) {
                    announce(next, block, received);
                    report_formatted("Receive data ended by a new file, block %d, file: %s\n", i, name);
                } else {
                    report_formatted("Receive data command error, block %d, file: %s\n", i, name);
                }
                return XFER_E_RECV;
            }
            const int number = hdr.arg;
            // A repeat of a block already written (255 repeated while block
            // 0 of the next 256 is expected), or a block too short for its
            // place: acknowledged, and dropped.
            const bool repeat = number < expected || (number == 255 && expected == 0);
            if (repeat || received < length) {
                answer_held(hdr, received, true);
                continue;
            }
            if (plat_write(file, block, static_cast<std::size_t>(length)) != static_cast<std::size_t>(length)) {
                answer_held(hdr, received, false);
                report_formatted("Receive data write error, block %d, file: %s\n", i, name);
                return XFER_E_FILE;
            }
            const int r = i == blocks - 1 ? complete_file(info, file, temp, local, name) : PECP_OK;
            answer_held(hdr, received, r == PECP_OK);
            if (r != PECP_OK) return r;
            char label[kLineSize];
            plat_snprintf(label, sizeof label, "[%s] block %d/%d: (%3d,%3d) ", name, i + 1, blocks, expected,
                          number);
            show_progress(label, 16);
            break;
        }
    }
    // A file of no blocks is complete as soon as its header has come.
    return file != nullptr ? complete_file(info, file, temp, local, name) : PECP_OK;
}

// The dispatcher's header: it keeps the last header received, also after a
// failed receive, so that a failed receive repeats the last packet's serial
// (and is answered as a retransmission). Before any packet it names no
// command.
pkt_header g_incoming = [] {
    pkt_header h{};
    h.command = 0xFF;
    return h;
}();

void serve_test_packet() {
    if (link_state == STATE_TESTED) return;
    link_state = STATE_TESTED;
    plat_puts("Transfer rate testing (see transmitter)...");
}

// Receives the file a header announces, and each file whose header comes
// in place of a block of the one before.
void serve_file_header(const std::uint8_t* payload, std::int32_t length) {
    file_announcement next;
    announce(&next, payload, length);
    while (next.arrived) {
        const file_announcement now = next;
        next.arrived = false;
        file_info info;
        file_info_decode(&info, now.descriptor);
        char shown[FILE_PATH_SIZE];
        printable_path(info.path, shown);

        const plat_ticks_t t0 = plat_ticks();
        const int r = recv_file(info, now.length, &next);
        if (r == XFER_E_FILE) {
            report_formatted("File I/O Error: failed to receive file %s\n", shown);
        } else if (r != PECP_OK) {
            report_formatted("Receiving Error: failed to receive file %s\n", shown);
        } else {
            report_done(shown, info.size, t0);
        }
    }
}

}  // namespace

int recv_file(const file_info& info, std::int32_t length, file_announcement* next) {
    char shown[FILE_PATH_SIZE];
    printable_path(info.path, shown);
    const char* name = plat_base_name(shown);

    // Nothing is made for a descriptor that is not whole, nor for a size no
    // file has: its blocks would be counted and cut from a negative number.
    if (length < FILE_INFO_SIZE) {
        report_formatted("Receive error short file header, file: %s\n", name);
        return XFER_E_FILE;
    }
    if (info.size < 0) {
        report_formatted("Receive error negative size, file: %s\n", name);
        return XFER_E_FILE;
    }

    char local[FILE_PATH_SIZE];
    char temp[PLAT_TEMP_PATH_SIZE];
    plat_file* file = nullptr;
    if (receive_path(info.path, local)) file = plat_open_replacement(local, temp, file_buffer, sizeof file_buffer);
    if (file == nullptr) {
        report_formatted("Receive error cannot open file: %s\n", name);
        return XFER_E_FILE;
    }

    const int r = receive_blocks(info, file, temp, local, name, next);
    if (file != nullptr) (void)plat_close(file);
    if (r != PECP_OK) (void)plat_remove(temp);
    return r;
}

bool serve_incoming() {
    static std::uint8_t payload[XFER_AREA_SIZE];
    do {
        std::int32_t length = 0;
        const int r = recv_acked(&g_incoming, payload, &length, orphan_blocks::refuse);
        if (r != PECP_OK && g_incoming.command != PKT_TEST) {
            report_formatted("Packet receive error: cmd %d code %4X\n", g_incoming.command, static_cast<unsigned>(r));
            return false;
        }
        switch (g_incoming.command) {
            case PKT_TEST: serve_test_packet(); break;
            case PKT_HELLO:
                plat_puts(link_has_peer() ? "Peer hails again from remote machine..." : "Peer hails from remote machine...");
                break;
            case PKT_BYE:
                plat_puts(link_has_peer() ? "Unconnected from peer..." : "Duplicate unconnect packet received...");
                link_state = STATE_NO_PEER;
                break;
            case PKT_FILE_HEADER: serve_file_header(payload, length); break;
            default: break;  // acknowledged and dropped
        }
    } while (pecp_peer_requests());
    return true;
}
