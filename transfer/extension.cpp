// The extension packets' payloads, byte by byte, as docs/protocol.md lays
// them out: little-endian integers, built and taken apart by shifts.
#include "transfer/extension.h"

#include <cstring>

#include "pecp/le_bytes.h"

// Converts four kinds of extension record (file header, hold report, start, hole) between structs
// and packet payloads, and defines the settings that the inline helpers in the header consult. The
// encoders write what they are given without checking it, so a caller must pass consistent fields
// and a large enough buffer. The decoders test the length before they read anything and return
// false for a record they do not accept. By then the output struct may be partly filled, so it
// counts only after true.
std::uint8_t ext_peer_features = 0;
std::uint8_t ext_spoken = EXT_ALL;
// Governs sending only: the offer is built from ext_spoken, so a peer may still send compressed
// data when this is false.
bool ext_compress = true;

namespace {

enum : std::int32_t {
    kVersionAt = XH_RECORD_AT,
    kKindAt = XH_RECORD_AT + 1,
    kPathLengthAt = XH_RECORD_AT + 2,
    kModeAt = XH_RECORD_AT + 4,
    kSizeAt = XH_RECORD_AT + 8,
    kMtimeAt = XH_RECORD_AT + 16,
    kMtimeNsAt = XH_RECORD_AT + 24,
    kFlagsAt = XH_RECORD_AT + 28,
    kCtimeAt = XH_RECORD_AT + 32,
    kPieceLengthAt = XH_RECORD_AT + 40,
    kPieceAt = XH_RECORD_AT + XH_FIXED,
};
// Ties XH_FIXED to the layout: the piece length sits at 328 and takes two bytes, so the piece
// starts at 330.
static_assert(kPieceAt == kPieceLengthAt + 2);

// A wire value with its top bit set comes out negative, which the decoders' sign tests then refuse
// for sizes, offsets and counts. The two times may be negative.
std::int64_t signed64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

// Returns the payload length: a 20-byte piece with 100 inline bytes gives 330 + 20 + 100 = 450.
// With XH_INLINE, data must point to the bytes to carry.
std::int32_t ext_header_encode(const ext_header& h, const char* piece, std::uint8_t* payload,
                               const std::uint8_t* data) {
    std::memset(payload, 0, kPieceAt);  // the original descriptor: an empty path, nothing else
    payload[kVersionAt] = XH_VERSION;
    payload[kKindAt] = static_cast<std::uint8_t>(h.kind);
    store_le16(payload + kPathLengthAt, h.path_length);
    store_le32(payload + kModeAt, h.mode);
    store_le64(payload + kSizeAt, static_cast<std::uint64_t>(h.size));
    store_le64(payload + kMtimeAt, static_cast<std::uint64_t>(h.mtime));
    store_le32(payload + kMtimeNsAt, h.mtime_ns);
    store_le32(payload + kFlagsAt, h.flags);
    store_le64(payload + kCtimeAt, static_cast<std::uint64_t>(h.ctime));
    store_le16(payload + kPieceLengthAt, h.piece_length);
    std::memcpy(payload + kPieceAt, piece, h.piece_length);
    if ((h.flags & XH_INLINE) == 0) return kPieceAt + h.piece_length;
    // For a packed file, size is the unpacked length, so the bytes to copy are counted by
    // data_length instead.
    const std::int32_t carried = (h.flags & XH_PACKED) != 0 ? h.data_length : static_cast<std::int32_t>(h.size);
    std::memcpy(payload + kPieceAt + h.piece_length, data, static_cast<std::size_t>(carried));
    return kPieceAt + h.piece_length + carried;
}

bool ext_header_decode(const std::uint8_t* payload, std::int32_t length, ext_header* h) {
    // A non-zero first byte means the original descriptor has a path, so this is not an extended
    // header.
    if (length < kPieceAt || payload[0] != 0 || payload[kVersionAt] != XH_VERSION) return false;
    const std::uint8_t kind = payload[kKindAt];
    if (kind > static_cast<std::uint8_t>(entry_kind::directory)) return false;
    h->kind = static_cast<entry_kind>(kind);
    h->path_length = load_le16(payload + kPathLengthAt);
    h->mode = load_le32(payload + kModeAt);
    h->size = signed64(load_le64(payload + kSizeAt));
    h->mtime = signed64(load_le64(payload + kMtimeAt));
    h->mtime_ns = load_le32(payload + kMtimeNsAt);
    h->flags = load_le32(payload + kFlagsAt);
    if ((h->flags & ~XH_KNOWN_FLAGS) != 0) return false;
    h->ctime = signed64(load_le64(payload + kCtimeAt));
    h->piece_length = load_le16(payload + kPieceLengthAt);
    // Points into the payload, as data does below, so the buffer must outlive the use of both.
    h->piece = payload + kPieceAt;
    h->data = nullptr;
    h->data_length = 0;
    // A piece shorter than the path is valid, since the leading bytes travel in PKT_X_NAME
    // packets.
    const bool fields = h->size >= 0 && h->mtime_ns < 1000000000 && h->piece_length <= length - kPieceAt &&
                        h->piece_length <= h->path_length && h->path_length >= 1 && h->path_length <= EXT_PATH_MAX &&
                        (h->kind == entry_kind::file || h->size == 0) && (h->flags & ~XH_KNOWN_FLAGS) == 0;
    if (!fields || (h->flags & (XH_INLINE | XH_PACKED)) == 0) return fields;
    const bool packed = (h->flags & XH_PACKED) != 0;
    // Inline data: a file's, after a whole path, within the payload; packed,
    // one zstd block for at most 4000 bytes, in what the payload has left.
    const std::int32_t left = length - kPieceAt - h->piece_length;
    if (h->kind != entry_kind::file || h->piece_length != h->path_length || (h->flags & XH_INLINE) == 0)
        return false;
    // With 100 bytes left, a plain file of 100 bytes passes and one of 101 fails, while a packed
    // one may claim up to 4000.
    if (packed ? h->size < 1 || h->size > 4000 || left < 1 : h->size > left) return false;
    h->data = h->piece + h->piece_length;
    h->data_length = packed ? left : static_cast<std::int32_t>(h->size);
    return true;
}

void ext_hold_encode(const ext_hold& h, std::uint8_t payload[XHOLD_SIZE]) {
    std::memset(payload, 0, XHOLD_SIZE);
    payload[0] = static_cast<std::uint8_t>(h.kind);
    payload[1] = h.final ? 1 : 0;
    store_le64(payload + 8, static_cast<std::uint64_t>(h.held));
    store_le64(payload + 16, static_cast<std::uint64_t>(h.hashed));
    std::memcpy(payload + 24, h.hash, sizeof h.hash);
}

bool ext_hold_decode(const std::uint8_t* payload, std::int32_t length, ext_hold* h) {
    if (length < XHOLD_SIZE) return false;
    if (payload[0] != static_cast<std::uint8_t>(held_kind::part) && payload[0] != static_cast<std::uint8_t>(held_kind::whole))
        return false;
    if (payload[1] > 1) return false;
    h->kind = static_cast<held_kind>(payload[0]);
    h->final = payload[1] == 1;
    h->held = signed64(load_le64(payload + 8));
    h->hashed = signed64(load_le64(payload + 16));
    std::memcpy(h->hash, payload + 24, sizeof h->hash);
    // An unfinished report may have hashed less than it holds, say 1048576 of 5000000; with final
    // set, the same numbers are refused.
    return h->held > 0 && h->hashed >= 0 && h->hashed <= h->held && (!h->final || h->hashed == h->held);
}

void ext_start_encode(const ext_start& s, std::uint8_t payload[XSTART_SIZE]) {
    std::memset(payload, 0, XSTART_SIZE);
    payload[0] = static_cast<std::uint8_t>(s.kind);
    store_le64(payload + 8, static_cast<std::uint64_t>(s.offset));
}

bool ext_start_decode(const std::uint8_t* payload, std::int32_t length, ext_start* s) {
    if (length < XSTART_SIZE || payload[0] > static_cast<std::uint8_t>(start_kind::wait)) return false;
    s->kind = static_cast<start_kind>(payload[0]);
    s->offset = signed64(load_le64(payload + 8));
    // The record carries no file size, so only the sign of the offset can be tested here.
    return s->offset >= 0;
}

void ext_hole_encode(const ext_hole& h, std::uint8_t payload[XHOLE_SIZE]) {
    store_le64(payload, static_cast<std::uint64_t>(h.first));
    store_le64(payload + 8, static_cast<std::uint64_t>(h.count));
}

bool ext_hole_decode(const std::uint8_t* payload, std::int32_t length, ext_hole* h) {
    if (length < XHOLE_SIZE) return false;
    h->first = signed64(load_le64(payload));
    h->count = signed64(load_le64(payload + 8));
    // Both values can reach 2^63 - 1, so adding them may overflow.
    return h->first >= 0 && h->count >= 1;
}
