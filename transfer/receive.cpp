// The receiving side: the dispatcher that serves the peer's packets for as
// long as it keeps asking to send, and the reception of one announced file,
// block by block, into a temporary file that takes the target's place only
// once the whole file has arrived.
#include <cstring>

#include "platform/platform.h"
#include "transfer/extension.h"
#include "transfer/receive_internal.h"
#include "transfer/transfer.h"
#include "transfer/zblock.h"

// Keeps the descriptor of a file header whose payload is `length` bytes;
// what did not come stays zero, never an earlier packet's bytes.
void announce(file_announcement* a, const std::uint8_t* payload, std::int32_t length) {
    a->arrived = true;
    a->length = length;
    a->extended = false;
    const std::int32_t kept = length < 0 ? 0 : length < FILE_INFO_SIZE ? length : FILE_INFO_SIZE;
    std::memset(a->descriptor, 0, sizeof a->descriptor);
    std::memcpy(a->descriptor, payload, static_cast<std::size_t>(kept));
}

namespace {

bool all_zero(const std::uint8_t* bytes, std::int32_t length) {
    for (std::int32_t i = 0; i < length; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace

int complete_file(file_sink& sink, const char* name) {
    const int closed = plat_close(sink.file);
    sink.file = nullptr;
    // What the stream still held goes out now; a failure there is a failed
    // write of the file's end.
    if (closed != 0) {
        report_formatted("Receive data write error, block %lld, file: %s\n",
                         static_cast<long long>(ext_block_count(sink.size) - 1), name);
        return XFER_E_FILE;
    }
    const int placed = sink.into_part ? plat_land_part_replace(*sink.at) : plat_land_replace(sink.at);
    if (placed != 0) {
        report_formatted("Receive error cannot replace file: %s\n", name);
        return XFER_E_FILE;
    }
    (void)plat_land_set_mode(*sink.at, sink.mode & 0x180);
    (void)plat_land_set_times(*sink.at, sink.mtime, sink.mtime_ns);
    // A part kept of an earlier sending of this name is stale now.
    if (!sink.into_part) (void)plat_land_remove_part(*sink.at);
    return PECP_OK;
}

int receive_blocks(file_sink& sink, const char* name, file_announcement* next) {
    const std::int64_t blocks = ext_block_count(sink.size);
    show_progress(nullptr, 0);
    pkt_header hdr{};
    std::uint8_t block[XFER_AREA_SIZE];
    std::uint8_t decoded[FILE_BLOCK_SIZE];
    // A compressed file's stream starts with the first block that crosses.
    const std::uint8_t data_command = sink.compressed ? PKT_X_ZDATA : PKT_FILE_DATA;
    if (sink.compressed && !zb_decoder_start()) {
        report_formatted("Receive data decompress error, block %lld, file: %s\n",
                         static_cast<long long>(sink.first_block), name);
        return XFER_E_RECV;
    }
    for (std::int64_t i = sink.first_block; i < blocks; ++i) {
        const std::int32_t length = ext_block_length(sink.size, i);
        const int expected = static_cast<int>(i % 256);
        for (;;) {
            std::int32_t received = 0;
            if (recv_acked(&hdr, block, &received, orphan_blocks::accept, answering::held) != PECP_OK) {
                report_formatted("Receive data failed, block %lld, file: %s\n", static_cast<long long>(i), name);
                return XFER_E_RECV;
            }
            // A run of blocks in a hole of the sender's file: a hole here too.
            if (sink.into_part && hdr.command == PKT_X_HOLE) {
                ext_hole hole;
                const bool fits = ext_hole_decode(block, received, &hole) && hole.first == i && hole.count <= blocks - i;
                if (!fits) {
                    answer_held(hdr, received, true);
                    report_formatted("Receive data command error, block %lld, file: %s\n", static_cast<long long>(i),
                                     name);
                    return XFER_E_RECV;
                }
                const std::int64_t end = hole.first + hole.count;
                const std::int64_t bytes = (end < blocks ? end * FILE_BLOCK_SIZE : sink.size) - i * FILE_BLOCK_SIZE;
                if (plat_skip_zeros(sink.file, bytes) != 0) {
                    answer_held(hdr, received, false);
                    report_formatted("Receive data write error, block %lld, file: %s\n", static_cast<long long>(i), name);
                    return XFER_E_FILE;
                }
                RX_file_bytes += bytes;
                i = end - 1;
                const int r = end == blocks ? complete_file(sink, name) : PECP_OK;
                answer_held(hdr, received, r == PECP_OK);
                if (r != PECP_OK) return r;
                break;
            }
            if (hdr.command != data_command) {
                // An extended header is answered once its own file is
                // looked at; anything else at once.
                const bool extended = hdr.command == PKT_FILE_HEADER && ext_held(hdr);
                if (!extended) answer_held(hdr, received, true);
                if (hdr.command == PKT_FILE_HEADER) {
                    announce(next, block, received);
                    next->extended = extended;
                    next->header = hdr;
                    std::memcpy(next->whole, block, sizeof next->whole);
                    report_formatted("Receive data ended by a new file, block %lld, file: %s\n",
                                     static_cast<long long>(i), name);
                } else {
                    report_formatted("Receive data command error, block %lld, file: %s\n", static_cast<long long>(i),
                                     name);
                }
                return XFER_E_RECV;
            }
            const int number = hdr.arg;
            // A repeat of a block already written (255 repeated while block
            // 0 of the next 256 is expected), or a block too short for its
            // place: acknowledged, and dropped.
            // A compressed block is shorter than its place by design; it is
            // decoded once, here, and a stream that does not make exactly
            // this block's bytes fails the file: what it would write is not
            // the sender's file.
            const bool repeat = number < expected || (number == 255 && expected == 0);
            if (repeat || (!sink.compressed && received < length)) {
                answer_held(hdr, received, true);
                continue;
            }
            const std::uint8_t* data = block;
            if (sink.compressed) {
                const zb_form form = static_cast<zb_form>(ext_high(hdr.reserved));
                if (!ext_marked(hdr.reserved) || !zb_decode(form, block, received, length, decoded)) {
                    answer_held(hdr, received, false);
                    report_formatted("Receive data decompress error, block %lld, file: %s\n",
                                     static_cast<long long>(i), name);
                    return XFER_E_RECV;
                }
                data = decoded;
            }
            // A block of zeros becomes a hole: a sparse file stays sparse.
            // A kept part holds every block acknowledged, whatever ends
            // this program: what is resumed starts right after them.
            const bool written = (all_zero(data, length)
                                      ? plat_skip_zeros(sink.file, length) == 0
                                      : plat_write(sink.file, data, static_cast<std::size_t>(length)) ==
                                            static_cast<std::size_t>(length)) &&
                                 (!sink.into_part || plat_flush(sink.file) == 0);
            if (!written) {
                answer_held(hdr, received, false);
                report_formatted("Receive data write error, block %lld, file: %s\n", static_cast<long long>(i), name);
                return XFER_E_FILE;
            }
            RX_file_bytes += length;
            const int r = i == blocks - 1 ? complete_file(sink, name) : PECP_OK;
            answer_held(hdr, received, r == PECP_OK);
            if (r != PECP_OK) return r;
            char label[kLineSize * 11];
            plat_snprintf(label, sizeof label, "[%s] block %lld/%lld: (%3d,%3d) ", name, static_cast<long long>(i + 1),
                          static_cast<long long>(blocks), expected, number);
            show_progress(label, 16);
            break;
        }
    }
    // A file of no blocks (or none left to send) is complete at once.
    return sink.file != nullptr ? complete_file(sink, name) : PECP_OK;
}

namespace {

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
void serve_file_header(const pkt_header& hdr, const std::uint8_t* payload, std::int32_t length) {
    file_announcement next;
    if (ext_held(hdr)) {
        serve_ext_header(hdr, payload, length, &next);
    } else {
        announce(&next, payload, length);
    }
    while (next.arrived) {
        const file_announcement now = next;
        next.arrived = false;
        if (now.extended) {
            // `now` is a copy of its own: the header served may fill `next`.
            serve_ext_header(now.header, now.whole, now.length, &next);
            continue;
        }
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

    // The path lands beneath this directory by the kernel's own resolution:
    // a symbolic link on the way fails it, wherever the link points.
    char local[FILE_PATH_SIZE];
    plat_landing at;
    file_sink sink;
    sink.at = &at;
    if (receive_path(info.path, local) && plat_land(local, false, &at) == 0)
        sink.file = plat_land_open_replacement(&at, file_buffer, sizeof file_buffer);
    if (sink.file == nullptr) {
        plat_land_close(&at);
        report_formatted("Receive error cannot open file: %s\n", name);
        return XFER_E_FILE;
    }
    sink.size = info.size;
    sink.mode = info.mode;
    sink.mtime = info.mtime;

    const int r = receive_blocks(sink, name, next);
    if (sink.file != nullptr) (void)plat_close(sink.file);
    plat_land_close(&at);  // removes the temporary file of a failed one
    return r;
}

bool serve_incoming() {
    static std::uint8_t payload[XFER_AREA_SIZE];
    do {
        std::int32_t length = 0;
        const int r = recv_acked(&g_incoming, payload, &length, orphan_blocks::refuse, answering::held_extensions);
        if (r != PECP_OK && g_incoming.command != PKT_TEST) {
            report_formatted("Packet receive error: cmd %d code %4X\n", g_incoming.command, static_cast<unsigned>(r));
            return false;
        }
        // An extension packet comes back unanswered; all but a file header
        // (answered once its file is looked at) are answered here, plainly.
        if (r == PECP_OK && ext_held(g_incoming) && g_incoming.command != PKT_FILE_HEADER)
            answer_held(g_incoming, length, true);
        switch (g_incoming.command) {
            case PKT_TEST: serve_test_packet(); break;
            case PKT_HELLO:
                // A hail is a new conversation: what the peer speaks is what
                // this hello offers, nothing for a program that offers none.
                ext_peer_features = ext_high(ext_answer_to(g_incoming.reserved));
                forget_name_pieces();
                plat_puts(link_has_peer() ? "Peer hails again from remote machine..." : "Peer hails from remote machine...");
                break;
            case PKT_BYE:
                plat_puts(link_has_peer() ? "Unconnected from peer..." : "Duplicate unconnect packet received...");
                link_state = STATE_NO_PEER;
                break;
            case PKT_FILE_HEADER: serve_file_header(g_incoming, payload, length); break;
            case PKT_X_NAME: take_name_piece(payload, length); break;
            default: break;  // acknowledged and dropped
        }
    } while (pecp_peer_requests());
    return true;
}
