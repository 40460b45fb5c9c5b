// Receiving from a peer that speaks the extensions: an entry announced in
// an extended header lands beneath this directory, its missing directories
// made; a file whose part (or whole copy) is here already is reported with
// its hash, and the sender decides whether the data resumes, starts over or
// is not needed at all. The data goes into the entry's part, which takes
// the entry's place once it is whole, and stays for a resumption when it
// is not.
#include <algorithm>
#include <cstring>

#include "pecp/le_bytes.h"
#include "platform/platform.h"
#include "transfer/content_hash.h"
#include "transfer/extension.h"
#include "transfer/receive_internal.h"
#include "transfer/transfer.h"
#include "transfer/zblock.h"

namespace {

// How often a receiver that hashes what it holds tells the sender it is
// still at it: about once a second, well inside the sender's wait.
constexpr std::uint32_t kProgressTicks = 18;

// The leading pieces of a long path, as they came.
char g_name[EXT_PATH_MAX + 1];
std::size_t g_name_length = 0;
bool g_name_spoilt = false;

// The whole path of a header: the pieces before it, then its own. False
// when they do not add up to the length it announces, or hold a zero byte.
bool whole_path(const ext_header& h, char out[EXT_PATH_MAX + 1]) {
    const std::size_t before = g_name_length;
    const bool spoilt = g_name_spoilt;
    g_name_length = 0;
    g_name_spoilt = false;
    if (spoilt || before + h.piece_length != h.path_length) return false;
    std::memcpy(out, g_name, before);
    std::memcpy(out + before, h.piece, h.piece_length);
    out[h.path_length] = '\0';
    return std::strlen(out) == h.path_length;
}

// Where an extended path lands: "/" separates, empty and "." components
// and a leading "/" are dropped, ".." refuses the path. `local` holds
// EXT_PATH_MAX + 1 bytes.
bool landing_path(const char* path, char* local) {
    std::size_t out = 0;
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/') ++p;
        const char* start = p;
        while (*p != '\0' && *p != '/') ++p;
        const std::size_t size = static_cast<std::size_t>(p - start);
        if (size == 0) break;
        if (size == 2 && start[0] == '.' && start[1] == '.') return false;
        if (size == 1 && start[0] == '.') continue;
        if (out > 0) local[out++] = '/';
        std::memcpy(local + out, start, size);
        out += size;
    }
    local[out] = '\0';
    return out > 0;
}

struct receiver_line {
    char shown[kLineSize * 11];
    const char* name;
};

void refuse(const pkt_header& hdr, std::int32_t length) { answer_held(hdr, length, true, ext_word(XH_REFUSED)); }

// What this side holds of the file, and so whether the sender should
// verify it: a part of whole blocks (or of all the file), or a copy of the
// very size announced. 0 when nothing is worth verifying.
std::int64_t held_bytes(const plat_landing& at, const ext_header& h, held_kind* kind) {
    if ((h.flags & XH_VERIFIES) == 0 || h.size == 0) return 0;
    std::int64_t part = plat_land_part_size(at);
    if (part > h.size) {
        (void)plat_land_remove_part(at);  // a part of some other, shorter file
        part = -1;
    }
    if (part > 0) {
        *kind = held_kind::part;
        // Whole blocks, and never the last one: a resumption always sends
        // at least that block, so a part as long as its file (a receiver
        // ended between its last block and the rename) resumes as any other.
        const std::int64_t last = (ext_block_count(h.size) - 1) * FILE_BLOCK_SIZE;
        const std::int64_t whole_blocks = std::min(part / FILE_BLOCK_SIZE * FILE_BLOCK_SIZE, last);
        if (whole_blocks > 0) return whole_blocks;
    }
    plat_file_info st;
    if (plat_land_query(at, &st) == 0 && st.kind == plat_kind::file && st.size == h.size) {
        *kind = held_kind::whole;
        return h.size;
    }
    return 0;
}

// Sends what is held, hashing it between the packets that say how far the
// hash has come. False when the link failed or the bytes could not be read.
bool report_held(const plat_landing& at, held_kind kind, std::int64_t held) {
    content_hash hash;
    plat_file* file = kind == held_kind::part ? plat_land_open_part_read(at, nullptr, 0) : plat_land_open_read(at, nullptr, 0);
    if (!hash.start(file, held)) return false;
    ext_hold hold;
    hold.kind = kind;
    hold.held = held;
    plat_ticks_t told = plat_ticks();
    bool first = true;
    for (;;) {
        if (first || hash.done() || tick_elapsed(plat_ticks(), told) >= kProgressTicks) {
            hold.hashed = hash.hashed();
            hold.final = hash.done();
            if (hold.final) hash.digest(hold.hash);
            std::uint8_t payload[XFER_AREA_SIZE] = {};
            ext_hold_encode(hold, payload);
            pkt_header hdr;
            pkt_init(&hdr, PKT_X_HOLD);
            if (send_acked(&hdr, payload, XHOLD_SIZE) != PECP_OK) return false;
            told = plat_ticks();
            first = false;
            if (hold.final) return true;
        }
        if (!hash.step()) return false;
    }
}

// Waits for the sender's decision, taking its reminders that it is still
// hashing. The packet is left unanswered; false when none came.
bool await_start(pkt_header* hdr, std::uint8_t* payload, std::int32_t* length, ext_start* start) {
    for (;;) {
        if (recv_acked(hdr, payload, length, orphan_blocks::accept, answering::held) != PECP_OK) return false;
        if (hdr->command != PKT_X_START || !ext_start_decode(payload, *length, start)) {
            answer_held(*hdr, *length, true);
            return false;
        }
        if (start->kind != start_kind::wait) return true;
        answer_held(*hdr, *length, true, ext_word(XH_READY));
    }
}

// The copy here is the sender's file: it only takes the sender's mode and
// time, a stale part of that name goes, and the packet that settled it is
// answered with `status`.
void keep_held_copy(const plat_landing& at, const ext_header& h, const receiver_line& line, const pkt_header& hdr,
                    std::int32_t length, std::uint8_t status) {
    (void)plat_land_set_mode(at, h.mode & 0x180);
    (void)plat_land_set_times(at, h.mtime, h.mtime_ns);
    (void)plat_land_remove_part(at);
    answer_held(hdr, length, true, ext_word(status));
    report_formatted("Skipped! [%s] %lld bytes, already here\n", line.shown, static_cast<long long>(h.size));
}

void receive_directory(const pkt_header& hdr, std::int32_t length, const ext_header& h, const char* local,
                       const receiver_line& line) {
    plat_landing at;
    const bool made = plat_land(local, true, &at) == 0 && plat_land_make_dir(at) == 0;
    if (made) (void)plat_land_set_times(at, h.mtime, h.mtime_ns);
    plat_land_close(&at);
    if (made) {
        answer_held(hdr, length, true, ext_word(XH_MADE));
        return;
    }
    refuse(hdr, length);
    report_formatted("Receive error cannot make directory: %s\n", line.name);
    report_formatted("File I/O Error: failed to receive directory %s\n", line.shown);
}

// The file's reception once its header is answered: PECP_OK, or the
// result code of a failure whose line is out.
int receive_file(const pkt_header& hdr, std::int32_t length, const ext_header& h, plat_landing& at,
                 const receiver_line& line, file_announcement* next, std::int64_t* arrived) {
    held_kind kind = held_kind::part;
    const std::int64_t held = held_bytes(at, h, &kind);
    plat_file_info st;
    const bool exists = plat_land_query(at, &st) == 0;
    // An entry this side may not replace: refused before anything moves,
    // unless it may be the very file (then only its mode and time change).
    const bool unwritable = exists && (st.kind == plat_kind::directory || (st.kind == plat_kind::file && (st.mode & 0x80) == 0));
    if (unwritable && kind != held_kind::whole) {
        refuse(hdr, length);
        report_formatted("Receive error cannot open file: %s\n", line.name);
        return XFER_E_FILE;
    }

    file_sink sink;
    sink.at = &at;
    sink.into_part = true;
    sink.size = h.size;
    sink.mode = h.mode;
    sink.mtime = h.mtime;
    sink.mtime_ns = h.mtime_ns;
    sink.compressed = (h.flags & XH_COMPRESSED) != 0;
    if (held == 0) {
        sink.file = plat_land_open_part_write(at, 0, file_buffer, sizeof file_buffer);
        if (sink.file == nullptr) {
            refuse(hdr, length);
            report_formatted("Receive error cannot open file: %s\n", line.name);
            return XFER_E_FILE;
        }
        answer_held(hdr, length, true, ext_word(XH_READY));
    } else {
        answer_held(hdr, length, true, ext_word(XH_HOLDS));
        if (!report_held(at, kind, held)) {
            report_formatted("Receive verify failed, file: %s\n", line.name);
            return XFER_E_RECV;
        }
        pkt_header start_hdr{};
        std::uint8_t payload[XFER_AREA_SIZE];
        std::int32_t start_length = 0;
        ext_start start;
        if (!await_start(&start_hdr, payload, &start_length, &start)) {
            report_formatted("Receive verify failed, file: %s\n", line.name);
            return XFER_E_RECV;
        }
        const bool valid = (start.kind == start_kind::skip && kind == held_kind::whole && start.offset == h.size) ||
                           (start.kind == start_kind::resume && kind == held_kind::part && start.offset == held) ||
                           (start.kind == start_kind::from_zero && start.offset == 0 && !unwritable);
        if (valid && start.kind == start_kind::skip) {
            keep_held_copy(at, h, line, start_hdr, start_length, XH_READY);
            *arrived = -1;
            return PECP_OK;
        }
        if (valid) sink.file = plat_land_open_part_write(at, start.offset, file_buffer, sizeof file_buffer);
        if (sink.file == nullptr) {
            refuse(start_hdr, start_length);
            report_formatted("Receive error cannot open file: %s\n", line.name);
            return XFER_E_FILE;
        }
        answer_held(start_hdr, start_length, true, ext_word(XH_READY));
        sink.first_block = start.offset / FILE_BLOCK_SIZE;
        if (start.kind == start_kind::resume)
            report_formatted("Resuming [%s] at block %lld of %lld\n", line.shown,
                             static_cast<long long>(sink.first_block + 1), static_cast<long long>(ext_block_count(h.size)));
    }
    *arrived = h.size - sink.first_block * FILE_BLOCK_SIZE;
    const int r = receive_blocks(sink, line.name, next);
    // What arrived of a file the link failed stays in its part, for a
    // resumption. One that could not be written here (a full disk, a size
    // limit) would only hold the room the next files need: it goes.
    if (sink.file != nullptr) (void)plat_close(sink.file);
    if (r == XFER_E_FILE) (void)plat_land_remove_part(at);
    return r;
}

// A file that came whole inside its header: written beside its entry and
// put in its place before the header is answered, or found here already,
// byte for byte, and only given its mode and time.
int receive_inline(const pkt_header& hdr, std::int32_t length, const ext_header& h, plat_landing& at,
                   const receiver_line& line, std::int64_t* arrived) {
    // A packed file is decoded first, as a stream of one block: what does
    // not make exactly its announced bytes fails it, and nothing is written.
    std::uint8_t unpacked[FILE_BLOCK_SIZE];
    const std::uint8_t* data = h.data;
    if ((h.flags & XH_PACKED) != 0) {
        if (!zb_decoder_start() || !zb_decode(zb_form::zstd, h.data, h.data_length, static_cast<std::int32_t>(h.size),
                                              unpacked)) {
            refuse(hdr, length);
            report_formatted("Receive data decompress error, block 0, file: %s\n", line.name);
            return XFER_E_RECV;
        }
        data = unpacked;
    }
    plat_file_info st;
    if (plat_land_query(at, &st) == 0 && st.kind == plat_kind::file && st.size == h.size) {
        std::uint8_t here[FILE_BLOCK_SIZE];
        plat_file* file = plat_land_open_read(at, nullptr, 0);
        const auto size = static_cast<std::size_t>(h.size);
        const bool same = file != nullptr && plat_read(file, here, size) == size && std::memcmp(here, data, size) == 0;
        if (file != nullptr) (void)plat_close(file);
        if (same) {
            keep_held_copy(at, h, line, hdr, length, XH_SAME);
            *arrived = -1;
            return PECP_OK;
        }
    }
    file_sink sink;
    sink.at = &at;
    sink.size = h.size;
    sink.mode = h.mode;
    sink.mtime = h.mtime;
    sink.mtime_ns = h.mtime_ns;
    sink.file = plat_land_open_replacement(&at, file_buffer, sizeof file_buffer);
    if (sink.file == nullptr) {
        refuse(hdr, length);
        report_formatted("Receive error cannot open file: %s\n", line.name);
        return XFER_E_FILE;
    }
    const auto size = static_cast<std::size_t>(h.size);
    int r = XFER_E_FILE;
    if (plat_write(sink.file, data, size) != size)
        report_formatted("Receive data write error, block 0, file: %s\n", line.name);
    else
        r = complete_file(sink, line.name);
    if (sink.file != nullptr) (void)plat_close(sink.file);
    // Refused, not merely unanswered: the sender hears at once that it failed.
    if (r == PECP_OK) RX_file_bytes += h.size;
    if (r == PECP_OK) answer_held(hdr, length, true, ext_word(XH_READY));
    else refuse(hdr, length);
    *arrived = h.size;
    return r;
}

}  // namespace

void forget_name_pieces() {
    g_name_length = 0;
    g_name_spoilt = false;
}

void take_name_piece(const std::uint8_t* payload, std::int32_t length) {
    const std::size_t piece = length >= 2 ? load_le16(payload) : 0;
    if (length < 2 || piece == 0 || piece > static_cast<std::size_t>(length - 2) || g_name_length + piece > EXT_PATH_MAX) {
        g_name_spoilt = true;
        return;
    }
    std::memcpy(g_name + g_name_length, payload + 2, piece);
    g_name_length += piece;
}

void serve_ext_header(const pkt_header& hdr, const std::uint8_t* payload, std::int32_t length, file_announcement* next) {
    ext_header h;
    char path[EXT_PATH_MAX + 1] = {};
    char local[EXT_PATH_MAX + 1];
    const bool decoded = ext_header_decode(payload, length, &h);
    const bool named = decoded && whole_path(h, path);
    receiver_line line;
    printable_text(path, line.shown);
    line.name = plat_base_name(line.shown);
    if (!named) {
        if (!decoded) forget_name_pieces();
        refuse(hdr, length);
        report_formatted("Receive error bad file header, file: %s\n", line.name);
        report_formatted("Receiving Error: failed to receive file %s\n", line.shown);
        return;
    }
    // A path that climbs out with "..": refused as the original header's is.
    if (!landing_path(path, local)) {
        refuse(hdr, length);
        report_formatted("Receive error cannot open file: %s\n", line.name);
        report_formatted("File I/O Error: failed to receive file %s\n", line.shown);
        return;
    }
    if (h.kind == entry_kind::directory) {
        receive_directory(hdr, length, h, local, line);
        return;
    }

    const plat_ticks_t t0 = plat_ticks();
    plat_landing at;
    if (plat_land(local, true, &at) != 0) {
        refuse(hdr, length);
        report_formatted("Receive error cannot open file: %s\n", line.name);
        report_formatted("File I/O Error: failed to receive file %s\n", line.shown);
        return;
    }
    std::int64_t arrived = 0;
    const int r = h.data != nullptr ? receive_inline(hdr, length, h, at, line, &arrived)
                                    : receive_file(hdr, length, h, at, line, next, &arrived);
    plat_land_close(&at);
    if (r == XFER_E_FILE) {
        report_formatted("File I/O Error: failed to receive file %s\n", line.shown);
    } else if (r != PECP_OK) {
        report_formatted("Receiving Error: failed to receive file %s\n", line.shown);
    } else if (arrived >= 0) {
        report_done(line.shown, arrived, t0);
    }
}
