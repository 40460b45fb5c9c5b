// Sending to a peer that speaks the extensions: each command-line name as
// a file or a whole tree, every entry announced in an extended header with
// its full size, time and path; a file the peer holds in part resumes
// where the verified part ends, and one it holds whole is not sent again.
// To any other peer a name goes the original way.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pecp/le_bytes.h"
#include "platform/platform.h"
#include "transfer/content_hash.h"
#include "transfer/extension.h"
#include "transfer/transfer.h"
#include "transfer/zblock.h"

namespace {

// The fewest blocks a compressed file has to send for the compressor to
// run on a thread of its own beside the line (zb_ahead): starting and
// ending the thread costs some 80 us here, what compressing three blocks
// on the sending thread costs.
constexpr std::int64_t kAheadBlocks = 4;

// How long the sender keeps the receiver told that it is still hashing,
// once the receiver has its own hash ready: about once a second.
constexpr std::uint32_t kKeepAliveTicks = 18;

struct sender_line {
    char shown[kLineSize * 11];  // the path, printable, whole (up to 4095 bytes)
    const char* name;            // its base name
};

void set_line(sender_line* l, const char* path) {
    printable_text(path, l->shown);
    l->name = plat_base_name(l->shown);
}

// An entry's outcome.
enum class sent_as {
    ok,        // it arrived (or was there already)
    failed,    // its lines are out
    link_lost, // the link failed: no later entry of a tree can go either
    fallback,  // the peer took the extended header for an original one: send it the original way
};

// The leading pieces of a path longer than one header holds, in PKT_X_NAME
// packets; the header carries the rest.
int send_name_pieces(const char* path, std::size_t length, std::size_t* carried) {
    std::size_t at = 0;
    while (length - at > static_cast<std::size_t>(XH_PIECE_MAX)) {
        const std::size_t piece = length - at - XH_PIECE_MAX < static_cast<std::size_t>(XN_PIECE_MAX)
                                      ? length - at - XH_PIECE_MAX
                                      : static_cast<std::size_t>(XN_PIECE_MAX);
        std::uint8_t payload[XFER_AREA_SIZE] = {};
        store_le16(payload, static_cast<std::uint16_t>(piece));
        std::memcpy(payload + 2, path + at, piece);
        pkt_header hdr;
        pkt_init(&hdr, PKT_X_NAME);
        if (send_acked(&hdr, payload, static_cast<std::int32_t>(piece + 2)) != PECP_OK) return XFER_E_SEND;
        at += piece;
    }
    *carried = at;
    return PECP_OK;
}

// Announces an entry; the receiver's status comes back in `status` (0 for
// a peer that took it for an original header).
int announce_entry(const char* wire_path, const ext_header& fields, std::uint8_t* status,
                   const std::uint8_t* data = nullptr) {
    const std::size_t length = std::strlen(wire_path);
    std::size_t at = 0;
    if (send_name_pieces(wire_path, length, &at) != PECP_OK) return XFER_E_SEND;
    ext_header h = fields;
    h.path_length = static_cast<std::uint16_t>(length);
    h.piece_length = static_cast<std::uint16_t>(length - at);
    std::uint8_t payload[XFER_AREA_SIZE] = {};
    const std::int32_t used = ext_header_encode(h, wire_path + at, payload, data);
    pkt_header hdr;
    pkt_init(&hdr, PKT_FILE_HEADER);
    hdr.reserved = ext_word(EXT_FILES);
    std::uint16_t word = 0;
    if (send_acked(&hdr, payload, used, &word) != PECP_OK) return XFER_E_SEND;
    *status = ext_marked(word) ? ext_high(word) : 0;
    return PECP_OK;
}

// Tells the receiver where the data starts (or that the wait goes on).
int send_start(start_kind kind, std::int64_t offset, std::uint8_t* status) {
    std::uint8_t payload[XFER_AREA_SIZE] = {};
    ext_start_encode(ext_start{kind, offset}, payload);
    pkt_header hdr;
    pkt_init(&hdr, PKT_X_START);
    hdr.reserved = ext_word(0);
    std::uint16_t word = 0;
    if (send_acked(&hdr, payload, XSTART_SIZE, &word) != PECP_OK) return XFER_E_SEND;
    *status = ext_marked(word) ? ext_high(word) : 0;
    return PECP_OK;
}

// The verification of what the receiver holds: its PKT_X_HOLD packets come
// in while this side hashes the same bytes of its own file. Where the data
// starts: the held bytes when both hashes agree, else 0. -1 when the link
// failed or the receiver's reports made no sense (its line is out).
std::int64_t verify_held(const char* local_path, std::int64_t size, const sender_line& line, start_kind* kind) {
    content_hash mine;
    ext_hold hold;
    bool heard = false;
    bool theirs_final = false;
    std::uint8_t theirs[16] = {};
    plat_ticks_t told = plat_ticks();
    pkt_header hdr{};
    std::uint8_t payload[XFER_AREA_SIZE];
    for (;;) {
        const bool mine_done = heard && (mine.done() || mine.failed());
        if (!pecp_peer_requests() && heard && !mine_done) {
            (void)mine.step();
            if (theirs_final && tick_elapsed(plat_ticks(), told) >= kKeepAliveTicks) {
                std::uint8_t status = 0;
                if (send_start(start_kind::wait, 0, &status) != PECP_OK) break;
                told = plat_ticks();
            }
            continue;
        }
        if (mine_done && theirs_final) {
            std::uint8_t own[16];
            mine.digest(own);
            const bool same = mine.done() && std::memcmp(own, theirs, sizeof own) == 0;
            *kind = !same ? start_kind::from_zero : hold.kind == held_kind::whole ? start_kind::skip : start_kind::resume;
            return same ? hold.held : 0;
        }
        std::int32_t length = 0;
        if (recv_acked(&hdr, payload, &length) != PECP_OK) break;
        ext_hold got;
        if (hdr.command != PKT_X_HOLD || !ext_hold_decode(payload, length, &got)) break;
        if (!heard) {
            // What it holds: a part of whole blocks (or all the file's
            // bytes), or a file of this very size.
            const bool fits = got.kind == held_kind::whole ? got.held == size
                                                            : got.held < size && got.held % FILE_BLOCK_SIZE == 0;
            if (!fits) break;
            hold = got;
            heard = true;
            if (!mine.start(plat_open_read(local_path, nullptr, 0), hold.held)) {
                report_formatted("Transmit error cannot open, file: %s\n", line.name);
                return -1;
            }
        } else if (got.held != hold.held || got.kind != hold.kind) {
            break;
        }
        if (got.final) {
            theirs_final = true;
            std::memcpy(theirs, got.hash, sizeof theirs);
            told = plat_ticks();
        }
    }
    report_formatted("Transmit verify failed, file: %s\n", line.name);
    return -1;
}

// A run of blocks that are a hole of the file, told in one packet.
int send_hole(std::int64_t first, std::int64_t count) {
    std::uint8_t payload[XFER_AREA_SIZE] = {};
    ext_hole_encode(ext_hole{first, count}, payload);
    pkt_header hdr;
    pkt_init(&hdr, PKT_X_HOLE);
    return send_acked(&hdr, payload, XHOLE_SIZE);
}

// The data blocks of `file` from block `first` on; the blocks that lie
// wholly in a hole of a sparse file go as one PKT_X_HOLE a run. A
// compressed file's blocks go through one stream that starts here, each
// in a PKT_X_ZDATA packet; a retransmission resends that very packet.
// While a block is on the line the next one is compressed, where it lies
// in the same run of data, so that the line does not wait for the
// compressor.
int send_blocks(plat_file* file, std::int64_t size, std::int64_t first, bool compressed, const sender_line& line) {
    const std::int64_t blocks = ext_block_count(size);
    show_progress(nullptr, 0);
    std::uint8_t block[XFER_AREA_SIZE];
    std::uint8_t packed[XFER_AREA_SIZE];
    if (compressed && !zb_encoder_start()) {
        report_formatted("Transmit compress error, block %lld, file: %s\n", static_cast<long long>(first), line.name);
        return XFER_E_FILE;
    }
    zb_ahead ahead;
    const bool ahead_on = compressed && blocks - first >= kAheadBlocks && ahead.start();
    std::int64_t ahead_block = -1;  // the block read and given to `ahead`
    bool ahead_read = false;        // (read whole: else it failed)
    pkt_header hdr;
    std::int64_t data_begin = 0, data_end = -1;  // the run of data known from here on
    for (std::int64_t k = first; k < blocks; ++k) {
        const std::int64_t at = k * FILE_BLOCK_SIZE;
        if (at >= data_end && plat_data_extent(file, at, &data_begin, &data_end) != 0) data_begin = at, data_end = size;
        const std::int64_t hole_blocks = data_begin >= size ? blocks - k : (data_begin - at) / FILE_BLOCK_SIZE;
        if (hole_blocks > 0) {
            if (send_hole(k, hole_blocks) != PECP_OK) {
                report_formatted("Transmit data failed, block %lld, file: %s\n", static_cast<long long>(k), line.name);
                return XFER_E_SEND;
            }
            TX_file_bytes += (k + hole_blocks < blocks ? (k + hole_blocks) * FILE_BLOCK_SIZE : size) - at;
            k += hole_blocks;
            if (k < blocks && plat_seek(file, k * FILE_BLOCK_SIZE) != 0) {
                report_formatted("Transmit file read failed, file: %s\n", line.name);
                return XFER_E_FILE;
            }
            --k;
            continue;
        }
        const std::int32_t length = ext_block_length(size, k);
        const bool read = ahead_block == k ? ahead_read
                                           : plat_read(file, block, static_cast<std::size_t>(length)) ==
                                                 static_cast<std::size_t>(length);
        if (!read) {
            report_formatted("Transmit file read failed, file: %s\n", line.name);
            return XFER_E_FILE;
        }
        std::memset(block + length, 0, sizeof block - static_cast<std::size_t>(length));
        const std::uint8_t* payload = block;
        std::int32_t payload_length = length;
        pkt_init(&hdr, PKT_FILE_DATA);
        if (compressed) {
            zb_form form = zb_form::raw;
            if (ahead_block == k ? !ahead.take(packed, &payload_length, &form)
                                 : !zb_encode(block, length, packed, &payload_length, &form)) {
                report_formatted("Transmit compress error, block %lld, file: %s\n", static_cast<long long>(k), line.name);
                return XFER_E_FILE;
            }
            std::memset(packed + payload_length, 0, sizeof packed - static_cast<std::size_t>(payload_length));
            payload = packed;
            pkt_init(&hdr, PKT_X_ZDATA);
            hdr.reserved = ext_word(static_cast<std::uint8_t>(form));
            // The next block goes to the compressor now, to be ready when
            // this one is through; a read that fails is told in its turn.
            if (ahead_on && k + 1 < blocks && (k + 1) * FILE_BLOCK_SIZE < data_end) {
                const std::int32_t next = ext_block_length(size, k + 1);
                ahead_block = k + 1;
                ahead_read = plat_read(file, block, static_cast<std::size_t>(next)) == static_cast<std::size_t>(next);
                if (ahead_read) ahead.give(block, next);
            }
        }
        hdr.arg = static_cast<std::uint8_t>(k % 256);
        if (send_acked(&hdr, payload, payload_length) != PECP_OK) {
            report_formatted("Transmit data failed, block %lld, file: %s\n", static_cast<long long>(k), line.name);
            return XFER_E_SEND;
        }
        TX_file_bytes += length;
        char label[kLineSize * 11];
        plat_snprintf(label, sizeof label, "[%s] block %lld/%lld: ", line.name, static_cast<long long>(k + 1),
                      static_cast<long long>(blocks));
        show_progress(label, 16);
    }
    return PECP_OK;
}

sent_as refused_by_peer(const sender_line& line, bool directory) {
    report_formatted("Transmit refused by peer, file: %s\n", line.name);
    report_formatted(directory ? "Transmitting Error: failed to transmit directory %s\n"
                               : "Transmitting Error: failed to transmit file %s\n",
                     line.shown);
    return sent_as::failed;
}

sent_as link_failed(const sender_line& line, int r, bool directory) {
    if (r == XFER_E_FILE) {
        report_formatted("File I/O Error: failed to transmit file %s\n", line.shown);
        return sent_as::failed;
    }
    report_formatted(directory ? "Transmitting Error: failed to transmit directory %s\n"
                               : "Transmitting Error: failed to transmit file %s\n",
                     line.shown);
    return sent_as::link_lost;
}

ext_header fields_of(const plat_file_info& st, entry_kind kind) {
    ext_header h;
    h.kind = kind;
    h.mode = st.mode;
    h.size = kind == entry_kind::file ? st.size : 0;
    h.mtime = st.mtime;
    h.mtime_ns = st.mtime_ns;
    h.ctime = st.ctime;
    h.flags = kind == entry_kind::file && st.size > 0 ? XH_VERIFIES : 0;
    if (kind == entry_kind::file && st.size > 0 && ext_zstd_used() && zb_available()) h.flags |= XH_COMPRESSED;
    return h;
}

// A small file's bytes as they go inside its header: as they are, or
// where the peer takes it, packed into one zstd block when that is smaller.
struct small_file {
    std::uint8_t bytes[FILE_BLOCK_SIZE];
    std::uint8_t packed[FILE_BLOCK_SIZE];
    std::int32_t packed_length = 0;  // 0: not packed
};

// Reads a file of at most a block and packs it where that is worth it.
// `room`: the bytes the header has for it. False when it fits neither way
// (it then goes in blocks, its stream back at byte 0) or cannot be read
// (then `*unread`).
bool take_small(plat_file* file, std::int64_t size, std::int64_t room, small_file* small, bool* unread) {
    const auto length = static_cast<std::size_t>(size);
    *unread = plat_read(file, small->bytes, length) != length;
    if (*unread) return false;
    std::int32_t made = 0;
    zb_form form = zb_form::raw;
    if (ext_zsmall_used() && zb_encoder_start() &&
        zb_encode(small->bytes, static_cast<std::int32_t>(size), small->packed, &made, &form) &&
        form == zb_form::zstd && made < size && made <= room)
        small->packed_length = made;
    if (small->packed_length > 0 || size <= room) return true;
    *unread = plat_seek(file, 0) != 0;
    return false;
}

// A small file in its header: one exchange, after which it is on the
// receiver's disk (or found there already).
sent_as send_inline_file(const small_file& small, const char* wire_path, const plat_file_info& st,
                         const sender_line& line, plat_ticks_t t0, std::int64_t* bytes) {
    ext_header h = fields_of(st, entry_kind::file);
    h.flags = XH_INLINE;
    if (small.packed_length > 0) {
        h.flags |= XH_PACKED;
        h.data_length = small.packed_length;
    }
    std::uint8_t status = 0;
    if (announce_entry(wire_path, h, &status, small.packed_length > 0 ? small.packed : small.bytes) != PECP_OK) {
        report_formatted("Transmit header failed, file: %s\n", line.name);
        return link_failed(line, XFER_E_SEND, false);
    }
    if (status == 0) return sent_as::fallback;
    if (status == XH_SAME) {
        report_formatted("Skipped! [%s] %lld bytes, already on the peer\n", line.shown, static_cast<long long>(st.size));
        return sent_as::ok;
    }
    if (status != XH_READY) return refused_by_peer(line, false);
    TX_file_bytes += st.size;
    *bytes = st.size;
    report_done(line.shown, st.size, t0);
    return sent_as::ok;
}

// One regular file: `local_path` is where it is read, `wire_path` what the
// receiver is told. `bytes` gets what crossed the cable.
sent_as send_ext_file(const char* local_path, const char* wire_path, const plat_file_info& st, bool follow,
                      std::int64_t* bytes) {
    sender_line line;
    set_line(&line, local_path);
    plat_file* file = follow ? plat_open_read(local_path, file_buffer, sizeof file_buffer)
                             : plat_open_read_nofollow(local_path, file_buffer, sizeof file_buffer);
    if (file == nullptr) {
        report_formatted("Transmit error cannot open, file: %s\n", line.name);
        report_formatted("File I/O Error: failed to transmit file %s\n", line.shown);
        return sent_as::failed;
    }
    const plat_ticks_t t0 = plat_ticks();
    std::uint8_t status = 0;
    // A file smaller than what a header has room for goes inside it, and
    // so does one of a block that packs small enough.
    const std::int64_t path_length = static_cast<std::int64_t>(std::strlen(wire_path));
    const std::int64_t room = path_length <= XH_PIECE_MAX ? ext_inline_room(static_cast<std::int32_t>(path_length)) : 0;
    if (st.size > 0 && (st.size <= room || (room > 0 && ext_zsmall_used() && st.size <= FILE_BLOCK_SIZE))) {
        small_file small;
        bool unread = false;
        const bool inside = take_small(file, st.size, room, &small, &unread);
        if (inside || unread) (void)plat_close(file);
        if (unread) {
            report_formatted("Transmit file read failed, file: %s\n", line.name);
            return link_failed(line, XFER_E_FILE, false);
        }
        if (inside) return send_inline_file(small, wire_path, st, line, t0, bytes);
    }
    const ext_header fields = fields_of(st, entry_kind::file);
    int r = announce_entry(wire_path, fields, &status);
    if (r != PECP_OK) report_formatted("Transmit header failed, file: %s\n", line.name);
    std::int64_t start = 0;
    start_kind kind = start_kind::from_zero;
    if (r == PECP_OK && status == 0) {
        (void)plat_close(file);
        return sent_as::fallback;
    }
    if (r == PECP_OK && status == XH_REFUSED) {
        (void)plat_close(file);
        return refused_by_peer(line, false);
    }
    if (r == PECP_OK && status == XH_HOLDS) {
        start = verify_held(local_path, st.size, line, &kind);
        if (start < 0) r = XFER_E_SEND;
        std::uint8_t answer = 0;
        if (r == PECP_OK && send_start(kind, start, &answer) != PECP_OK) {
            report_formatted("Transmit header failed, file: %s\n", line.name);
            r = XFER_E_SEND;
        }
        if (r == PECP_OK && answer != XH_READY) {
            (void)plat_close(file);
            return refused_by_peer(line, false);
        }
    } else if (r == PECP_OK && status != XH_READY) {
        report_formatted("Transmit header failed, file: %s\n", line.name);
        r = XFER_E_SEND;
    }
    if (r == PECP_OK && kind == start_kind::skip) {
        (void)plat_close(file);
        report_formatted("Skipped! [%s] %lld bytes, already on the peer\n", line.shown, static_cast<long long>(st.size));
        return sent_as::ok;
    }
    if (r == PECP_OK && kind == start_kind::resume) {
        report_formatted("Resuming [%s] at block %lld of %lld\n", line.shown,
                         static_cast<long long>(start / FILE_BLOCK_SIZE + 1),
                         static_cast<long long>(ext_block_count(st.size)));
        if (plat_seek(file, start) != 0) {
            report_formatted("Transmit file read failed, file: %s\n", line.name);
            r = XFER_E_FILE;
        }
    }
    if (r == PECP_OK) r = send_blocks(file, st.size, start / FILE_BLOCK_SIZE, (fields.flags & XH_COMPRESSED) != 0, line);
    (void)plat_close(file);
    if (r != PECP_OK) return link_failed(line, r, false);
    *bytes = st.size - start;
    report_done(line.shown, st.size - start, t0);
    return sent_as::ok;
}

// A directory, announced after all it holds, so that its time is set last.
sent_as send_ext_directory(const char* local_path, const char* wire_path, const plat_file_info& st) {
    sender_line line;
    set_line(&line, local_path);
    std::uint8_t status = 0;
    const int r = announce_entry(wire_path, fields_of(st, entry_kind::directory), &status);
    if (r != PECP_OK) {
        report_formatted("Transmit header failed, file: %s\n", line.name);
        return link_failed(line, r, true);
    }
    if (status == 0) return sent_as::fallback;
    if (status != XH_MADE) return refused_by_peer(line, true);
    return sent_as::ok;
}

// The walk over one tree.
struct tree_walk {
    const char* root_name;  // the tree's name on the receiving side ("" for the root directory)
    std::int64_t bytes = 0;
    bool ok = true;
    sent_as stopped = sent_as::ok;  // link_lost or fallback end the walk
};

// The receiving side's path of an entry: the tree's name, then the path below it.
bool wire_path_of(const tree_walk& w, const char* relative, char* out, std::size_t size) {
    int n = 0;
    if (*w.root_name == '\0') n = plat_snprintf(out, size, "%s", relative);
    else if (*relative == '\0') n = plat_snprintf(out, size, "%s", w.root_name);
    else n = plat_snprintf(out, size, "%s/%s", w.root_name, relative);
    return n > 0 && static_cast<std::size_t>(n) < size && static_cast<std::size_t>(n) <= EXT_PATH_MAX;
}

bool visit_entry(const plat_tree_entry& e, void* context) {
    tree_walk& w = *static_cast<tree_walk*>(context);
    char shown[kLineSize * 11];
    printable_text(e.path, shown);
    if (e.error != 0) {
        report_formatted("File I/O Error: cannot read directory %s\n", shown);
        w.ok = false;
    }
    char wire[EXT_PATH_MAX + 1];
    if (e.info.kind == plat_kind::directory && *e.relative == '\0' && *w.root_name == '\0') return true;
    if (!wire_path_of(w, e.relative, wire, sizeof wire)) {
        report_formatted("File I/O Error: path of %s is too long\n", shown);
        w.ok = false;
        return true;
    }
    sent_as r = sent_as::ok;
    switch (e.info.kind) {
        case plat_kind::file: r = send_ext_file(e.path, wire, e.info, false, &w.bytes); break;
        case plat_kind::directory: r = send_ext_directory(e.path, wire, e.info); break;
        case plat_kind::symlink: report_formatted("Skipped [%s]: a symbolic link\n", shown); return true;
        case plat_kind::other: report_formatted("Skipped [%s]: not a regular file\n", shown); return true;
    }
    if (r == sent_as::ok) return true;
    w.ok = false;
    if (r == sent_as::failed) return true;
    w.stopped = r;
    return false;
}

// The name a tree takes on the receiving side, as `cp -r` names its copy:
// the directory's last component as typed, or, for "." and "..", the last
// component of where it really is ("" for the root directory).
void tree_name_of(const char* path, char* out, std::size_t size) {
    char real[PLAT_TREE_PATH_MAX + 1];
    const char* typed = path;
    std::size_t length = std::strlen(typed);
    while (length > 1 && typed[length - 1] == '/') --length;
    std::size_t start = length;
    while (start > 0 && typed[start - 1] != '/') --start;
    std::string_view last(typed + start, length - start);
    if (last == "." || last == ".." || last == "/" || last.empty()) {
        if (realpath(path, real) == nullptr) real[0] = '\0';
        const char* base = std::strrchr(real, '/');
        last = base == nullptr ? std::string_view(real) : std::string_view(base + 1);
    }
    plat_snprintf(out, size, "%.*s", static_cast<int>(last.size()), last.data());
}

}  // namespace

sent_result send_path(const char* path) {
    if (!ext_files_spoken()) {
        const std::int64_t size = send_file(path);
        return {size, size > 0};
    }
    char shown[kLineSize * 11];
    printable_text(path, shown);
    plat_file_info st;
    if (plat_file_query(path, true, &st) != 0) {
        report_formatted("File I/O Error: cannot detect file %s\n", shown);
        return {};
    }
    sent_as r = sent_as::ok;
    sent_result result;
    if (st.kind == plat_kind::directory) {
        char name[PLAT_TREE_PATH_MAX + 1];
        tree_name_of(path, name, sizeof name);
        tree_walk w{name};
        if (plat_walk_tree(path, visit_entry, &w) != 0 && w.stopped == sent_as::ok) {
            report_formatted("File I/O Error: cannot read directory %s\n", shown);
            w.ok = false;
        }
        r = w.stopped;
        result = {w.bytes, w.ok};
    } else if (st.size == 0) {
        report_formatted("File I/O Error: file %s has size of zero\n", shown);
        return {};
    } else {
        r = send_ext_file(path, path, st, true, &result.bytes);
        result.ok = r == sent_as::ok;
    }
    if (r != sent_as::fallback) return result;
    // The peer answered as a program that knows nothing of extended
    // headers: it has been replaced by an older one. This name, and every
    // later one, goes the original way.
    ext_peer_features = 0;
    report_formatted("Peer speaks only the original protocol, sending %s as before\n", shown);
    const std::int64_t size = send_file(path);
    return {result.bytes + size, size > 0};
}
