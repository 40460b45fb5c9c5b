// The block codec of compressed files: one zstd stream a file, flushed
// after every block, its frame header implied at both ends.
#include "transfer/zblock.h"

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

namespace {

constexpr std::int32_t kBlock = 4000;
constexpr std::int32_t kRawHeader = 3;  // a zstd block header: last flag, type, size << 3
// What a flush of one block can make: the frame header, then at worst a
// raw block of it.
constexpr std::size_t kFlushMax = sizeof ZB_FRAME_HEADER + kRawHeader + kBlock;

ZSTD_CCtx* g_encoder = nullptr;
bool g_frame_pending = false;  // the next flush starts with the frame header
ZSTD_DCtx* g_decoder = nullptr;

std::uint32_t raw_header_of(std::int32_t length) { return static_cast<std::uint32_t>(length) << 3; }

// The bytes of the one zstd block that starts at `bytes` (`size` of them
// there), by its header: 3, then its size (1 for a block of one repeated
// byte). 0 when the header does not fit, ends the frame, or has the
// reserved type.
std::size_t block_bytes(const std::uint8_t* bytes, std::size_t size) {
    if (size < static_cast<std::size_t>(kRawHeader)) return 0;
    const std::uint32_t header = bytes[0] | bytes[1] << 8 | bytes[2] << 16;
    const std::uint32_t type = header >> 1 & 3;
    if ((header & 1) != 0 || type == 3) return 0;
    return static_cast<std::size_t>(kRawHeader) + (type == 1 ? 1 : header >> 3);
}

bool set_up_encoder(ZSTD_CCtx* c) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, ZB_LEVEL)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, ZB_WINDOW_LOG)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0));
}

// One block through the stream, flushed: its whole output in `out`.
bool flush_block(ZSTD_CCtx* c, const std::uint8_t* block, std::int32_t length, std::uint8_t* out, std::size_t* made) {
    ZSTD_inBuffer in{block, static_cast<std::size_t>(length), 0};
    ZSTD_outBuffer o{out, kFlushMax, 0};
    // A flush that does not fit returns what is left; one block never
    // needs more than a few rounds.
    for (int round = 0; round < 4; ++round) {
        const std::size_t left = ZSTD_compressStream2(c, &o, &in, ZSTD_e_flush);
        if (ZSTD_isError(left)) return false;
        if (left == 0) {
            *made = o.pos;
            return in.pos == in.size;
        }
        if (o.pos == o.size) return false;
    }
    return false;
}

}  // namespace

bool zb_available() {
    static const bool available = [] {
        ZSTD_CCtx* c = ZSTD_createCCtx();
        std::uint8_t out[kFlushMax];
        const std::uint8_t probe[1] = {0};
        std::size_t made = 0;
        const bool ok = c != nullptr && set_up_encoder(c) && flush_block(c, probe, 1, out, &made) &&
                        made >= sizeof ZB_FRAME_HEADER && std::memcmp(out, ZB_FRAME_HEADER, sizeof ZB_FRAME_HEADER) == 0;
        ZSTD_freeCCtx(c);
        return ok;
    }();
    return available;
}

bool zb_encoder_start() {
    if (!zb_available()) return false;
    if (g_encoder == nullptr) {
        g_encoder = ZSTD_createCCtx();
        if (g_encoder == nullptr || !set_up_encoder(g_encoder)) return false;
    }
    g_frame_pending = true;
    return !ZSTD_isError(ZSTD_CCtx_reset(g_encoder, ZSTD_reset_session_only));
}

bool zb_encode(const std::uint8_t* block, std::int32_t length, std::uint8_t* out, std::int32_t* out_length,
               zb_form* form) {
    if (g_encoder == nullptr || length < 1 || length > kBlock) return false;
    std::uint8_t made_bytes[kFlushMax];
    std::size_t made = 0;
    if (!flush_block(g_encoder, block, length, made_bytes, &made)) return false;
    const std::uint8_t* start = made_bytes;
    if (g_frame_pending) {
        if (made < sizeof ZB_FRAME_HEADER || std::memcmp(made_bytes, ZB_FRAME_HEADER, sizeof ZB_FRAME_HEADER) != 0)
            return false;
        start += sizeof ZB_FRAME_HEADER;
        made -= sizeof ZB_FRAME_HEADER;
        g_frame_pending = false;
    }
    // A block that did not shrink: zstd keeps it as a raw block, its own
    // bytes behind a 3-byte header. Those bytes go alone; the receiver
    // puts the header back.
    const std::uint32_t header = start[0] | start[1] << 8 | start[2] << 16;
    if (made == static_cast<std::size_t>(length + kRawHeader) && header == raw_header_of(length) &&
        std::memcmp(start + kRawHeader, block, static_cast<std::size_t>(length)) == 0) {
        std::memcpy(out, block, static_cast<std::size_t>(length));
        *out_length = length;
        *form = zb_form::raw;
        return true;
    }
    // The receiver takes one zstd block a packet, as long as its header
    // says: the flush must have made exactly that.
    if (made > static_cast<std::size_t>(kBlock) || block_bytes(start, made) != made) return false;
    std::memcpy(out, start, made);
    *out_length = static_cast<std::int32_t>(made);
    *form = zb_form::zstd;
    return true;
}

bool zb_ahead::start() {
    if (running_) return true;
    // The thread is made with every signal blocked, and keeps them so:
    // Ctrl-C and the rest are handled by the thread that drives the port.
    sigset_t all, previous;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, &previous) != 0) return false;
    running_ = pthread_create(&thread_, nullptr, run, this) == 0;
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return running_;
}

// A block being compressed takes tens of microseconds: not worth a sleep.
void zb_ahead::wait_while_working() const {
    while (state_.load(std::memory_order_acquire) == state::working) std::this_thread::yield();
}

zb_ahead::~zb_ahead() {
    if (!running_) return;
    wait_while_working();
    {
        const std::lock_guard lock(mutex_);
        quit_ = true;
    }
    quitting_.notify_all();
    (void)pthread_join(thread_, nullptr);
}

void zb_ahead::give(const std::uint8_t* block, std::int32_t length) {
    in_length_ = length < 0 ? 0 : length > kBlock ? kBlock : length;
    std::memcpy(in_, block, static_cast<std::size_t>(in_length_));
    // The thread's nap follows the pace of the blocks.
    const auto now = std::chrono::steady_clock::now();
    if (given_at_ != std::chrono::steady_clock::time_point{}) {
        const long long between = std::chrono::duration_cast<std::chrono::microseconds>(now - given_at_).count();
        const long long nap = std::clamp<long long>(between / 3, ZB_AHEAD_POLL_MIN_US, ZB_AHEAD_POLL_US);
        poll_us_.store(static_cast<int>(nap), std::memory_order_relaxed);
    }
    given_at_ = now;
    state_.store(state::given, std::memory_order_release);
}

// The block given, compressed by whoever moved it to working: the only
// call of zb_encode until it is made.
void zb_ahead::encode() {
    made_ok_ = zb_encode(in_, in_length_, out_, &out_length_, &form_);
    state_.store(state::made, std::memory_order_release);
}

bool zb_ahead::take(std::uint8_t* out, std::int32_t* out_length, zb_form* form) {
    state given = state::given;
    if (state_.compare_exchange_strong(given, state::working, std::memory_order_acquire)) {
        by_thread_ = false;
        encode();  // not begun yet: done here rather than waited for
    } else if (given == state::idle) {
        return false;
    }
    wait_while_working();
    if (state_.load(std::memory_order_acquire) != state::made) return false;
    state_.store(state::idle, std::memory_order_relaxed);
    if (by_thread_) ++made_ahead_;
    if (!made_ok_) return false;
    std::memcpy(out, out_, static_cast<std::size_t>(out_length_));
    *out_length = out_length_;
    *form = form_;
    return true;
}

void* zb_ahead::run(void* self) {
    zb_ahead& a = *static_cast<zb_ahead*>(self);
    std::unique_lock lock(a.mutex_);
    for (;;) {
        a.quitting_.wait_for(lock, std::chrono::microseconds(a.poll_us_.load(std::memory_order_relaxed)), [&a] {
            return a.quit_ || a.state_.load(std::memory_order_relaxed) == state::given;
        });
        if (a.quit_) return nullptr;
        state given = state::given;
        if (!a.state_.compare_exchange_strong(given, state::working, std::memory_order_acquire)) continue;
        lock.unlock();
        a.by_thread_ = true;
        a.encode();
        lock.lock();
    }
}

bool zb_decoder_start() {
    if (g_decoder == nullptr) {
        g_decoder = ZSTD_createDCtx();
        if (g_decoder == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(g_decoder, ZSTD_d_windowLogMax, ZB_WINDOW_LOG)))
            return false;
    }
    if (ZSTD_isError(ZSTD_DCtx_reset(g_decoder, ZSTD_reset_session_only))) return false;
    std::uint8_t none[1];
    ZSTD_inBuffer in{ZB_FRAME_HEADER, sizeof ZB_FRAME_HEADER, 0};
    ZSTD_outBuffer o{none, sizeof none, 0};
    const std::size_t r = ZSTD_decompressStream(g_decoder, &o, &in);
    return !ZSTD_isError(r) && in.pos == in.size && o.pos == 0;
}

bool zb_decode(zb_form form, const std::uint8_t* in_bytes, std::int32_t in_length, std::int32_t length,
               std::uint8_t* out) {
    if (g_decoder == nullptr || length < 1 || length > kBlock || in_length < 1) return false;
    std::uint8_t raw[kRawHeader + kBlock];
    // A packet's payload comes in whole units, its fill bytes after the
    // block: a zstd block is as long as its header says, a raw one as the
    // file's block.
    const std::size_t taken = block_bytes(in_bytes, static_cast<std::size_t>(in_length));
    ZSTD_inBuffer in{in_bytes, taken, 0};
    if (form == zb_form::zstd && (taken == 0 || taken > static_cast<std::size_t>(in_length) || taken > kBlock))
        return false;
    if (form == zb_form::raw) {
        if (in_length < length) return false;
        const std::uint32_t header = raw_header_of(length);
        raw[0] = static_cast<std::uint8_t>(header);
        raw[1] = static_cast<std::uint8_t>(header >> 8);
        raw[2] = static_cast<std::uint8_t>(header >> 16);
        std::memcpy(raw + kRawHeader, in_bytes, static_cast<std::size_t>(length));
        in = ZSTD_inBuffer{raw, static_cast<std::size_t>(kRawHeader + length), 0};
    } else if (form != zb_form::zstd) {
        return false;
    }
    // One byte of room more than the block: a stream that makes more than
    // the block shows it by filling that byte.
    std::uint8_t made[kBlock + 1];
    ZSTD_outBuffer o{made, static_cast<std::size_t>(length) + 1, 0};
    while (in.pos < in.size) {
        const std::size_t in_before = in.pos, out_before = o.pos;
        const std::size_t r = ZSTD_decompressStream(g_decoder, &o, &in);
        if (ZSTD_isError(r) || o.pos > static_cast<std::size_t>(length)) return false;
        if (in.pos == in_before && o.pos == out_before) return false;
    }
    // All taken; what it made is out, since the room was not filled.
    if (o.pos != static_cast<std::size_t>(length)) return false;
    std::memcpy(out, made, static_cast<std::size_t>(length));
    return true;
}

std::size_t zb_decoder_size() { return g_decoder == nullptr ? 0 : ZSTD_sizeof_DCtx(g_decoder); }
