// CRC-32 of a payload as the header carries it: reflected IEEE 802.3, started
// at 0xFFFFFFFF and not inverted at the end, so both machines compute the
// complement of the usual CRC-32.
//
// Two ways to the same register: eight bytes per step through the tables,
// and, on x86-64 processors with carry-less multiply (PCLMULQDQ), 64 bytes
// per step by folding, which a payload of whole blocks takes four times as
// fast. The folding takes the runs of 16 bytes; what is left, and every run
// under 64 bytes, goes through the tables.
#include "pecp/crc32_table.h"
#include "pecp/le_bytes.h"
#include "pecp/packet.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define PECP_CRC32_FOLDING 1
#endif

namespace {

std::uint32_t crc32_tables_update(std::uint32_t c, const std::uint8_t* data, std::int32_t len) {
    const auto& t = CRC32_TABLES;
    // Eight bytes per step: the same register as eight steps of the byte loop.
    while (len >= 8) {
        std::uint32_t lo = c ^ load_le32(data);
        std::uint32_t hi = load_le32(data + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        data += 8;
        len -= 8;
    }
    while (len > 0) {
        c = (c >> 8) ^ t[0][(c ^ *data) & 0xFF];
        ++data;
        --len;
    }
    return c;
}

#ifdef PECP_CRC32_FOLDING

constexpr std::int32_t kFoldMinimum = 64;

#define PECP_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

PECP_FOLD_TARGET inline __m128i load(const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One lane carried on over the span `k` stands for, the next 128 bits of
// data added.
PECP_FOLD_TARGET inline __m128i fold(__m128i lane, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// The register after `len` bytes (a multiple of 16, at least 64) from `c`.
// The run is held as four 128-bit lanes, each carried 512 bits on per step
// by a carry-less multiply of its halves with powers of x modulo the
// polynomial; the lanes are then folded into one, further runs of 16 folded
// into it, and the 128 bits reduced to the 32-bit register (Barrett). The
// constants are those powers, bit-reflected as the register is.
PECP_FOLD_TARGET std::uint32_t crc32_fold(std::uint32_t c, const std::uint8_t* data, std::int32_t len) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);  // a fold over 512 bits
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);  // a fold over 128 bits
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);               // 64 bits to 32
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);  // Barrett's mu, the polynomial
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x2 = load(data + 16);
    __m128i x3 = load(data + 32);
    __m128i x4 = load(data + 48);
    data += 64;
    len -= 64;
    while (len >= 64) {
        x1 = fold(x1, k1k2, load(data));
        x2 = fold(x2, k1k2, load(data + 16));
        x3 = fold(x3, k1k2, load(data + 32));
        x4 = fold(x4, k1k2, load(data + 48));
        data += 64;
        len -= 64;
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (len >= 16) {
        x1 = fold(x1, k3k4, load(data));
        data += 16;
        len -= 16;
    }
    // 128 bits to 64, then to the 32-bit register.
    __m128i x2r = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
    x2r = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2r);
    x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, low32), poly, 0x00);
    x1 = _mm_xor_si128(x1, x2r);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Asked of the processor once, at start (before this file's constructors
// run, the processor's features may not have been read yet).
bool processor_can_fold() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
const bool g_can_fold = processor_can_fold();

#endif

}  // namespace

std::uint32_t crc32_block(const std::uint8_t* data, std::int32_t len) {
    std::uint32_t c = 0xFFFFFFFFu;
#ifdef PECP_CRC32_FOLDING
    if (g_can_fold && len >= kFoldMinimum) {
        const std::int32_t folded = len & ~15;
        c = crc32_fold(c, data, folded);
        data += folded;
        len -= folded;
    }
#endif
    return crc32_tables_update(c, data, len);
}
