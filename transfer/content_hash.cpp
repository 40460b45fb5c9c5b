/*
 * Computes a 128-bit XXH3 hash over the leading bytes of a stream, at most kSlice (1 MiB) per
 * step. start takes over the stream and resets the hash state; step feeds its slice through the 64
 * KiB buffer, and when remaining_ reaches 0, finish stores the digest and closes the stream. All
 * objects share that one buffer, so two of them must not step at the same time.
 */
#include "transfer/content_hash.h"

#include <xxhash.h>

#include <cstring>

namespace {
// One slice read at a time through the stream; static, as the program's
// other buffers are.
std::uint8_t g_slice[64 * 1024];
}  // namespace

content_hash::~content_hash() {
    if (file_ != nullptr) (void)plat_close(file_);
    if (state_ != nullptr) XXH3_freeState(state_);
}

bool content_hash::start(plat_file* file, std::int64_t count) {
    if (file_ != nullptr) (void)plat_close(file_);
    file_ = file;
    total_ = remaining_ = count;
    ok_ = false;
    if (file_ == nullptr || count < 0) return false;
    if (state_ == nullptr) state_ = XXH3_createState();
    if (state_ == nullptr || XXH3_128bits_reset(state_) != XXH_OK) {
        (void)plat_close(file_);
        file_ = nullptr;
        return false;
    }
    ok_ = true;
    // A count of 0 is done here, with the hash of no input, and needs no step.
    if (remaining_ == 0) finish();
    return true;
}

bool content_hash::step() {
    // A step after finish still returns true, as ok_ stays set; after a failure it returns false.
    if (!ok_ || file_ == nullptr) return ok_;
    std::int64_t slice = remaining_ < kSlice ? remaining_ : kSlice;
    while (slice > 0) {
        const std::size_t want = slice < static_cast<std::int64_t>(sizeof g_slice) ? static_cast<std::size_t>(slice)
                                                                                    : sizeof g_slice;
        if (plat_read(file_, g_slice, want) != want) {
            ok_ = false;
            (void)plat_close(file_);
            file_ = nullptr;
            return false;
        }
        (void)XXH3_128bits_update(state_, g_slice, want);
        slice -= static_cast<std::int64_t>(want);
        remaining_ -= static_cast<std::int64_t>(want);
    }
    if (remaining_ == 0) finish();
    return true;
}

void content_hash::finish() {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_));
    std::memcpy(result_, canonical.digest, sizeof result_);
    (void)plat_close(file_);
    file_ = nullptr;
}

void content_hash::digest(std::uint8_t out[16]) const { std::memcpy(out, result_, sizeof result_); }
