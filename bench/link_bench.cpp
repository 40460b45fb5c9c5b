// Benchmarks of the link library's own per-block work, over 4000-byte blocks
// as a file transfer moves them:
//
//   crc32_vs_zlib   crc32_block's throughput divided by zlib's crc32 on the
//                   same blocks in the same run (zlib is this benchmark's
//                   reference only; no program links it)
//   pattern_MBps    pattern_fill's throughput, megabytes per second
//
// Each figure is the best of several rounds, the two CRCs taking turns, so
// that a burst of load on this shared machine does not decide the ratio.
// Prints one "NAME = VALUE" line per figure; exits 1 when crc32_block and
// zlib disagree on a block.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/monotonic.h"
#include "pecp/packet.h"
#include "pecp/pattern.h"

namespace {

constexpr std::int32_t kBlock = 4000;
constexpr int kBlocks = 256;  // 1 MB: in the cache, as a block just read is
constexpr int kRounds = 7;
constexpr int kPasses = 64;   // 64 MB a round

// The results feed a volatile, so no pass can be left out.
volatile std::uint32_t g_sink = 0;

// Bytes per second of `work` over every block, `kPasses` times.
template <typename Work>
double rate_of(std::vector<std::uint8_t>& data, Work work) {
    std::uint32_t sink = 0;
    const long long start = monotonic_ns();
    for (int pass = 0; pass < kPasses; ++pass)
        for (int b = 0; b < kBlocks; ++b) sink ^= work(data.data() + static_cast<std::size_t>(b) * kBlock);
    const long long ns = monotonic_ns() - start;
    g_sink = g_sink ^ sink;
    return static_cast<double>(kPasses) * kBlocks * kBlock * 1e9 / static_cast<double>(ns);
}

std::uint32_t ours(const std::uint8_t* block) { return crc32_block(block, kBlock); }
// The header's CRC is the complement of the usual CRC-32, which zlib computes.
std::uint32_t zlibs(const std::uint8_t* block) {
    return ~static_cast<std::uint32_t>(crc32(0L, block, static_cast<uInt>(kBlock)));
}

}  // namespace

int main() {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(kBlocks) * kBlock);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (auto& byte : data) {
        state = state * PATTERN_MULTIPLIER + 1;
        byte = static_cast<std::uint8_t>(state >> 33);
    }
    for (int b = 0; b < kBlocks; ++b) {
        const std::uint8_t* block = data.data() + static_cast<std::size_t>(b) * kBlock;
        if (ours(block) != zlibs(block)) {
            std::fprintf(stderr, "crc32_block and zlib differ on block %d\n", b);
            return 1;
        }
    }

    double crc = 0, reference = 0, pattern = 0;
    for (int round = 0; round < kRounds; ++round) {
        crc = std::max(crc, rate_of(data, ours));
        reference = std::max(reference, rate_of(data, zlibs));
        pattern = std::max(pattern, rate_of(data, [](std::uint8_t* block) {
            return static_cast<std::uint32_t>(pattern_fill(block, kBlock));
        }));
    }
    std::printf("crc32_MBps = %.0f\n", crc / 1e6);
    std::printf("zlib_crc32_MBps = %.0f\n", reference / 1e6);
    std::printf("crc32_vs_zlib = %.2f\n", crc / reference);
    std::printf("pattern_MBps = %.0f\n", pattern / 1e6);
    return 0;
}
