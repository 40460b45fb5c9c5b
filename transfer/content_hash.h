// The check that stands between a byte held and a byte skipped: XXH3-128
// over a file's first bytes, taken a slice at a time so that a program
// hashing a large file still answers its peer between slices.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct XXH3_state_s;

class content_hash {
public:
    static constexpr std::int64_t kSlice = 1 << 20;

    content_hash() = default;
    content_hash(const content_hash&) = delete;
    content_hash& operator=(const content_hash&) = delete;
    ~content_hash();

    // Starts over the first `count` bytes of `file` (read from where it
    // stands; the hash owns the stream and closes it). False when nothing
    // could be set up (the stream is closed then too).
    bool start(plat_file* file, std::int64_t count);
    // Hashes the next slice; false once the file ended early or failed
    // (the hash is then unusable).
    bool step();
    bool done() const { return remaining_ == 0 && file_ == nullptr && ok_; }
    bool failed() const { return !ok_; }
    std::int64_t hashed() const { return total_ - remaining_; }
    // The digest, big-endian as XXH128_canonical_t lays it out. Only once done().
    void digest(std::uint8_t out[16]) const;

private:
    void finish();
    XXH3_state_s* state_ = nullptr;
    plat_file* file_ = nullptr;
    std::int64_t total_ = 0;
    std::int64_t remaining_ = 0;
    bool ok_ = false;
    std::uint8_t result_[16] = {};
};
