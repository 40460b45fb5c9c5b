// What two of these programs speak beyond the original conversation:
// extended file headers (whole trees, paths of up to 4095 bytes, sizes and
// times of 64 bits), resumption of a file that did not arrive whole, and
// skipping a file the peer already holds. docs/protocol.md describes every
// byte; this header is its code.
//
// Everything is negotiated. A program offers what it speaks in the
// `reserved` word of its hello, which a peer that knows nothing of it
// neither reads nor answers; ours answers in the `reserved` word of its
// acknowledgement. With any other peer nothing here goes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pecp/packet.h"

// ---------------------------------------------------------------- the extension word

// The low byte of an extension word marks it as ours; an original program
// leaves the whole word 0. The high byte holds feature bits, or a status.
constexpr std::uint8_t EXT_MARK = 0x51;
// Feature bits of an offer and its answer.
constexpr std::uint8_t EXT_FILES = 0x01;  // extended file headers, resumption, skipping
constexpr std::uint8_t EXT_ZSTD = 0x02;   // a file's data compressed (PKT_X_ZDATA), with EXT_FILES
constexpr std::uint8_t EXT_ZSMALL = 0x04; // a small file compressed inside its header (XH_PACKED), with both
constexpr std::uint16_t ext_word(std::uint8_t high) {
    return static_cast<std::uint16_t>(EXT_MARK | (high << 8));
}
constexpr bool ext_marked(std::uint16_t word) { return (word & 0xFF) == EXT_MARK; }
constexpr std::uint8_t ext_high(std::uint16_t word) { return static_cast<std::uint8_t>(word >> 8); }

// What this program speaks: everything, unless its user asked for only the
// original conversation (then it offers nothing and answers as a program
// that knows nothing of any of this).
constexpr std::uint8_t EXT_ALL = EXT_FILES | EXT_ZSTD | EXT_ZSMALL;
extern std::uint8_t ext_spoken;

// The word of our hello: the offer, or 0 when we speak nothing more.
inline std::uint16_t ext_offer() { return ext_spoken != 0 ? ext_word(ext_spoken) : 0; }
// The answer to a peer's hello whose reserved word is `offer`: what both
// speak, or 0 (as an original program answers) when that is nothing.
inline std::uint16_t ext_answer_to(std::uint16_t offer) {
    const std::uint8_t both = ext_marked(offer) ? static_cast<std::uint8_t>(ext_high(offer) & ext_spoken) : 0;
    return both != 0 ? ext_word(both) : 0;
}
// True for a packet of one of our extensions that this side takes as such
// (every marked packet but a hello, while it speaks any): its answer waits
// until the receiver has looked at it.
inline bool ext_held(const pkt_header& hdr) {
    return ext_spoken != 0 && ext_marked(hdr.reserved) && hdr.command != PKT_HELLO;
}

// What the peer answered our last hello with: 0 for a peer that speaks
// nothing beyond the original conversation. Set by link_connect, cleared
// when the peer hails without an offer (a program that restarted older).
extern std::uint8_t ext_peer_features;
inline bool ext_files_spoken() { return (ext_peer_features & EXT_FILES) != 0; }
// Whether this side compresses what it sends: on, unless its user started
// it with --no-compress.
extern bool ext_compress;
// Whether a file sent now goes compressed: the peer speaks it and this
// side's user did not say otherwise.
inline bool ext_zstd_used() { return ext_compress && (ext_peer_features & (EXT_FILES | EXT_ZSTD)) == (EXT_FILES | EXT_ZSTD); }
// And whether a small file goes compressed inside its header.
inline bool ext_zsmall_used() { return ext_zstd_used() && (ext_peer_features & EXT_ZSMALL) != 0; }

// ---------------------------------------------------------------- extended file header

// The receiver's status for an extended file header, in the high byte of
// its acknowledgement's extension word. An acknowledgement without the
// mark comes from a program that took the header for an original one and
// refused it (its path field is empty).
constexpr std::uint8_t XH_READY = 0x01;    // receiving from byte 0
constexpr std::uint8_t XH_HOLDS = 0x02;    // it holds part or all of the file: PKT_X_HOLD packets follow
constexpr std::uint8_t XH_REFUSED = 0x03;  // it cannot take this entry (its line is out)
constexpr std::uint8_t XH_MADE = 0x04;     // the directory stands, with its time
constexpr std::uint8_t XH_SAME = 0x05;     // a file sent inline is here already, byte for byte

// New command codes: only ever sent to a peer that confirmed the extended
// header they belong to.
constexpr std::uint8_t PKT_X_NAME = 0x51;   // sender: a leading piece of a long path
constexpr std::uint8_t PKT_X_HOLD = 0x52;   // receiver: what it holds, and its hash
constexpr std::uint8_t PKT_X_START = 0x53;  // sender: where the data starts
constexpr std::uint8_t PKT_X_HOLE = 0x54;   // sender: blocks that are all zeros, in place of their data
constexpr std::uint8_t PKT_X_ZDATA = 0x55;  // sender: a block of a compressed file (transfer/zblock.h)

// The original descriptor's 288 bytes come first, all zero (an empty path,
// which every original receiver fails to open); the extension follows.
constexpr std::int32_t XH_RECORD_AT = 288;
constexpr std::int32_t XH_FIXED = 42;  // bytes of the extension before its path piece
constexpr std::int32_t XH_PIECE_MAX = 4000 - XH_RECORD_AT - XH_FIXED;  // 3670
constexpr std::int32_t XN_PIECE_MAX = 4000 - 2;                         // 3998
constexpr std::size_t EXT_PATH_MAX = 4095;
constexpr std::uint8_t XH_VERSION = 1;

enum class entry_kind : std::uint8_t { file = 0, directory = 1 };
// Flag bits of an extended header.
constexpr std::uint32_t XH_VERIFIES = 0x01;    // the sender verifies a held part: the receiver may report it
constexpr std::uint32_t XH_COMPRESSED = 0x02;  // the data come in PKT_X_ZDATA blocks, one zstd stream
// The file's bytes follow the path in the header itself: a file small
// enough goes in one exchange, not two.
constexpr std::uint32_t XH_INLINE = 0x04;
// With XH_INLINE: the bytes after the path are one zstd block, the first
// of a stream of its own, that makes the file's `size` bytes (1 to 4000).
// A program that knows nothing of it refuses the header, as for any flag
// it does not know.
constexpr std::uint32_t XH_PACKED = 0x08;
// The flags this program knows; a header with any other is refused.
constexpr std::uint32_t XH_KNOWN_FLAGS = XH_VERIFIES | XH_COMPRESSED | XH_INLINE | XH_PACKED;

struct ext_header {
    entry_kind kind = entry_kind::file;
    std::uint32_t mode = 0;      // the sender's mode word; the receiver reads owner write (0x80)
    std::int64_t size = 0;       // bytes (0 for a directory)
    std::int64_t mtime = 0;      // seconds since 1970-01-01 UTC
    std::uint32_t mtime_ns = 0;  // and nanoseconds
    std::int64_t ctime = 0;      // for information
    std::uint32_t flags = 0;
    std::uint16_t path_length = 0;  // of the whole path
    std::uint16_t piece_length = 0; // of its last bytes, carried here
    const std::uint8_t* piece = nullptr;  // into the decoded payload
    const std::uint8_t* data = nullptr;   // with XH_INLINE: the file's bytes, after the piece
    std::int32_t data_length = 0;         // how many: `size`, or with XH_PACKED the rest of the
                                          // payload (the zstd block and the packet's fill)
};
// How many bytes of a file fit inline in a header whose path piece is
// `piece_length` bytes.
constexpr std::int64_t ext_inline_room(std::int32_t piece_length) { return 4000 - XH_RECORD_AT - XH_FIXED - piece_length; }

// Writes the payload of an extended header carrying the last `piece_length`
// bytes of the path (and with XH_INLINE the file's `size` bytes of `data`,
// or with XH_PACKED its `data_length`): XH_RECORD_AT + XH_FIXED +
// piece_length (+ those) bytes.
std::int32_t ext_header_encode(const ext_header& h, const char* piece, std::uint8_t* payload,
                               const std::uint8_t* data = nullptr);
// Takes one apart; false when it is none of ours, or malformed (a version
// it does not know, a flag it does not know, a piece past the payload, a
// negative size or a nanosecond count of a second or more).
bool ext_header_decode(const std::uint8_t* payload, std::int32_t length, ext_header* h);

// ---------------------------------------------------------------- holding and starting

constexpr std::int32_t XHOLD_SIZE = 40;
enum class held_kind : std::uint8_t { part = 1, whole = 2 };
struct ext_hold {
    held_kind kind = held_kind::part;
    bool final = false;         // the hash is complete
    std::int64_t held = 0;      // bytes the receiver holds and will hash
    std::int64_t hashed = 0;    // bytes hashed so far
    std::uint8_t hash[16] = {}; // XXH3-128 of the held bytes, when final
};
void ext_hold_encode(const ext_hold& h, std::uint8_t payload[XHOLD_SIZE]);
bool ext_hold_decode(const std::uint8_t* payload, std::int32_t length, ext_hold* h);

constexpr std::int32_t XSTART_SIZE = 16;
enum class start_kind : std::uint8_t { from_zero = 0, resume = 1, skip = 2, wait = 3 };
struct ext_start {
    start_kind kind = start_kind::from_zero;
    std::int64_t offset = 0;  // where the data starts: 0, the held part, or the size
};
void ext_start_encode(const ext_start& s, std::uint8_t payload[XSTART_SIZE]);
bool ext_start_decode(const std::uint8_t* payload, std::int32_t length, ext_start* s);

constexpr std::int32_t XHOLE_SIZE = 16;
struct ext_hole {
    std::int64_t first = 0;  // the first block of the run
    std::int64_t count = 0;  // how many blocks, at least 1
};
void ext_hole_encode(const ext_hole& h, std::uint8_t payload[XHOLE_SIZE]);
bool ext_hole_decode(const std::uint8_t* payload, std::int32_t length, ext_hole* h);

// The 64-bit block arithmetic of extended files, for any size up to
// 2^63 - 1 (rounding up by adding 3999 first would overflow past it).
constexpr std::int64_t ext_block_count(std::int64_t size) { return size / 4000 + (size % 4000 != 0 ? 1 : 0); }
constexpr std::int32_t ext_block_length(std::int64_t size, std::int64_t k) {
    return static_cast<std::int32_t>(size - k * 4000 < 4000 ? size - k * 4000 : 4000);
}
