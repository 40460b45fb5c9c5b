// A file's data compressed as one zstd stream across its 4000-byte blocks,
// each block flushed so that what it compressed to is complete on its own.
// docs/protocol.md (section 9) describes the wire form; this is the codec
// of both ends. A stream starts at a file's first block that crosses (block
// 0, or a resumption's), and its frame header never crosses the cable: both
// ends know it (ZB_FRAME_HEADER), and a receiver's window is therefore never
// larger than ZB_WINDOW_LOG says, whatever its peer sends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

// The sending end one block ahead: zb_encode on a thread of its own, so
// that a block is compressed while the one before it is on the line and
// the compressor's time is not added to the line's. Blocks are given and
// taken in turn, in the stream's order, and make exactly what zb_encode
// makes of them; while a block is given, nothing else calls zb_encode.
//
// Handing a block over costs the sending thread no system call. Waking a
// sleeping thread would cost it one at every block, some 12 us here: about
// what compressing a block of random bytes takes. So the thread looks for
// work by itself, three times between two blocks as they have come so far
// (a block of text crosses a 2 MB/s line in some 0.3 ms, one of random
// bytes in 2 ms), never less often than every ZB_AHEAD_POLL_US nor more
// often than every ZB_AHEAD_POLL_MIN_US. A block it has not begun when its turn comes is
// compressed by take() itself, as without the thread, and one it is
// compressing is waited for without sleeping.
constexpr int ZB_AHEAD_POLL_US = 500;
constexpr int ZB_AHEAD_POLL_MIN_US = 50;
class zb_ahead {
public:
    zb_ahead() = default;
    zb_ahead(const zb_ahead&) = delete;
    zb_ahead& operator=(const zb_ahead&) = delete;
    // Waits for a block being compressed, then ends the thread.
    ~zb_ahead();
    // Starts the thread, which takes no signals (they stay the main
    // thread's). False when none can be made: take() then compresses each
    // block, on the caller's thread.
    bool start();
    // Hands over the next block (copied, 1 to 4000 bytes). Not while
    // another is given and not taken.
    void give(const std::uint8_t* block, std::int32_t length);
    // The block given last: zb_encode's result, `out` and `form`. False
    // too when no block was given.
    [[nodiscard]] bool take(std::uint8_t* out, std::int32_t* out_length, zb_form* form);
    // The blocks taken so far that the thread had compressed.
    std::int64_t made_ahead() const { return made_ahead_; }

private:
    enum class state { idle, given, working, made };
    static void* run(void* self);
    void encode();
    void wait_while_working() const;
    pthread_t thread_{};
    bool running_ = false;
    // The block's way: idle, given (by give), working (by the thread or by
    // take), made. Its bytes belong to whoever the state says.
    std::atomic<state> state_{state::idle};
    std::atomic<int> poll_us_{ZB_AHEAD_POLL_US};   // the thread's nap
    std::chrono::steady_clock::time_point given_at_{};  // when the block before was given
    std::mutex mutex_;                  // for the thread's naps and quit_
    std::condition_variable quitting_;  // ends a nap early, once, at the end
    bool quit_ = false;
    std::int32_t in_length_ = 0;
    std::uint8_t in_[4000];
    bool made_ok_ = false;
    std::int32_t out_length_ = 0;
    zb_form form_ = zb_form::raw;
    std::uint8_t out_[4000];
    bool by_thread_ = false;  // the block made last was the thread's
    std::int64_t made_ahead_ = 0;
};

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
