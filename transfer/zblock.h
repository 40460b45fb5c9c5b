// A file's data compressed as one zstd stream across its 4000-byte blocks,
// each block flushed so that what it compressed to is complete on its own.
// docs/protocol.md (section 9) describes the wire form; this is the codec
// of both ends. A stream starts at a file's first block that crosses (block
// 0, or a resumption's), and its frame header never crosses the cable: both
// ends know it (ZB_FRAME_HEADER), and a receiver's window is therefore never
// larger than ZB_WINDOW_LOG says, whatever its peer sends.
#pragma once

#include <cstddef>
#include <cstdint>

// The compression level: zstd's default. Here (one core of a 2020s server)
// it compresses the C++ library headers 6.1 times, flushed every 4000
// bytes, at about 130 MB/s; a machine twenty times slower still keeps three
// times ahead of a 2 MB/s line.
constexpr int ZB_LEVEL = 3;
// The stream's window, 2 MiB: that of level 3 for a large file. It bounds
// the receiver's decoder (ZB_DECODER_BOUND).
constexpr int ZB_WINDOW_LOG = 21;
// The frame header both ends imply: the zstd magic, then a descriptor with
// no content size, no checksum and no dictionary, and the window (21 - 10) << 3.
constexpr std::uint8_t ZB_FRAME_HEADER[6] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, (ZB_WINDOW_LOG - 10) << 3};
// What a receiver's decoder may hold: the window, two blocks of 128 KiB
// and its tables (2.5 MB measured with zstd 1.5.4); 3 MiB with room.
constexpr std::size_t ZB_DECODER_BOUND = 3u << 20;

// The form a block takes in a PKT_X_ZDATA packet.
enum class zb_form : std::uint8_t {
    zstd = 1,  // what the stream flushed for it, frame header left out
    raw = 2,   // its own bytes: the stream made a raw block of them
};

// The sending end. Starts a new stream; false when this zstd does not
// make the frame the receiver implies (the file then goes uncompressed).
[[nodiscard]] bool zb_encoder_start();
// Compresses the next block (1 to 4000 bytes); `out` gets up to 4000 bytes
// and `form` their form. False when the library failed, or made of it
// something that fits neither form.
[[nodiscard]] bool zb_encode(const std::uint8_t* block, std::int32_t length, std::uint8_t* out, std::int32_t* out_length,
                             zb_form* form);
// True when this zstd makes the frame the receiver implies.
bool zb_available();

// The receiving end. Starts a new stream.
[[nodiscard]] bool zb_decoder_start();
// Decodes the next block from what came (`in`, `in_length` bytes with the
// packet's fill, in `form`): a raw block's first `length` bytes, or the
// one zstd block its header spans. True when that made exactly `length`
// bytes into `out` (room for 4000). False for a stream that is corrupt,
// ends early, makes more or fewer bytes, or reaches past the window.
[[nodiscard]] bool zb_decode(zb_form form, const std::uint8_t* in, std::int32_t in_length, std::int32_t length,
                             std::uint8_t* out);
// What the decoder holds now, in bytes.
std::size_t zb_decoder_size();
