// The block codec of compressed files (transfer/zblock.h): each 4000-byte
// block through one stream and back, and what a receiver makes of a stream
// its sender did not make. Catches a stream out of step between the ends
// (a frame header sent or implied twice, a raw block's header lost), a
// block that costs more than its bytes when it does not shrink, a decoder
// that writes more or fewer bytes than the block's place, takes a block cut
// short or a packet's fill as data, or follows a stream past its window
// (and so past its memory bound).
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "transfer/zblock.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 g(seed);
    bytes b(size);
    for (auto& c : b) c = static_cast<std::uint8_t>(g());
    return b;
}

// Text as users keep it: lines of words from a small vocabulary.
bytes text_bytes(std::size_t size, unsigned seed) {
    static const char* const words[] = {"template", "typename", "const", "return", "std::size_t", "noexcept",
                                        "namespace", "operator", "{", "}", "(", ")", ";", "\n", "int", "auto"};
    std::mt19937 g(seed);
    bytes b;
    while (b.size() < size) {
        const std::string w = std::string(words[g() % 16]) + " ";
        b.insert(b.end(), w.begin(), w.end());
    }
    b.resize(size);
    return b;
}

struct packet {
    zb_form form;
    bytes payload;
};

// Every block of `data` through a fresh stream.
std::vector<packet> encode_all(const bytes& data) {
    std::vector<packet> out;
    EXPECT_TRUE(zb_encoder_start());
    for (std::size_t at = 0; at < data.size(); at += 4000) {
        const auto length = static_cast<std::int32_t>(std::min<std::size_t>(4000, data.size() - at));
        packet p{zb_form::raw, bytes(4000)};
        std::int32_t made = 0;
        EXPECT_TRUE(zb_encode(data.data() + at, length, p.payload.data(), &made, &p.form)) << "block at " << at;
        p.payload.resize(static_cast<std::size_t>(made));
        out.push_back(p);
    }
    return out;
}

// The packets as a receiver gets them, each padded with zeros to `unit`
// bytes as the wire pads it, decoded into the file they make.
bytes decode_all(const std::vector<packet>& packets, std::size_t size, std::size_t unit) {
    EXPECT_TRUE(zb_decoder_start());
    bytes file;
    for (std::size_t k = 0; k < packets.size(); ++k) {
        bytes padded = packets[k].payload;
        padded.resize((padded.size() + unit - 1) / unit * unit);
        const auto length = static_cast<std::int32_t>(std::min<std::size_t>(4000, size - k * 4000));
        std::uint8_t out[4000];
        if (!zb_decode(packets[k].form, padded.data(), static_cast<std::int32_t>(padded.size()), length, out)) {
            ADD_FAILURE() << "block " << k << " refused";
            return file;
        }
        file.insert(file.end(), out, out + length);
    }
    return file;
}

TEST(ZBlock, FilesComeBackAsTheyWereAndRawBlocksCostNothing) {
    ASSERT_TRUE(zb_available()) << "this zstd does not make the frame the receiver implies";
    struct Case {
        const char* what;
        bytes data;
        bool shrinks;  // text: every block goes compressed, smaller than a fifth
    };
    const Case cases[] = {
        {"text, a short last block", text_bytes(200 * 4000 + 345, 1), true},
        {"random bytes", random_bytes(50 * 4000 + 1, 2), false},
        {"one byte", random_bytes(1, 3), false},
        {"zeros", bytes(12000, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<packet> packets = encode_all(c.data);
        std::size_t wire = 0;
        for (std::size_t k = 0; k < packets.size(); ++k) {
            const std::size_t length = std::min<std::size_t>(4000, c.data.size() - k * 4000);
            ASSERT_LE(packets[k].payload.size(), 4000u);
            if (!c.shrinks) {
                EXPECT_EQ(packets[k].form, zb_form::raw) << "block " << k;
                EXPECT_EQ(packets[k].payload.size(), length) << "block " << k;
            }
            wire += packets[k].payload.size();
        }
        if (c.shrinks) {
            EXPECT_LT(wire * 5, c.data.size());
        }
        for (std::size_t unit : {1u, 16u, 1024u}) EXPECT_EQ(decode_all(packets, c.data.size(), unit), c.data) << unit;
    }
}

// The sender compresses each block while the one before it is on the line
// (zb_ahead): whichever thread compresses a block, and whenever it is
// taken, the stream is the one zb_encode makes block by block. Catches a
// block compressed twice or skipped, out of order, or taken before it is
// whole, and a thread that is never of use.
TEST(ZBlock, BlocksCompressedAheadMakeTheSameStream) {
    bytes data = text_bytes(60 * 4000, 5);
    const bytes noise = random_bytes(20 * 4000 + 77, 6);
    data.insert(data.end(), noise.begin(), noise.end());
    const std::vector<packet> expected = encode_all(data);
    struct Case {
        const char* what;
        bool thread;      // the thread started
        int pause_us;     // between giving a block and taking it
        bool ahead;       // most blocks then made on the thread (a loaded
                          // machine may keep it from a few in time)
    };
    const Case cases[] = {
        {"taken when the thread has made it", true, 4 * ZB_AHEAD_POLL_US, true},
        {"taken at once, a race with the thread", true, 0, false},
        {"taken after a while, a race too", true, ZB_AHEAD_POLL_US / 2, false},
        {"no thread: take() compresses", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(zb_encoder_start());
        zb_ahead ahead;
        if (c.thread) {
            ASSERT_TRUE(ahead.start());
        }
        std::int32_t made = 0;
        zb_form form = zb_form::raw;
        std::uint8_t out[4000];
        EXPECT_FALSE(ahead.take(out, &made, &form)) << "nothing was given";
        // The first block at once, as a sender does; each later one given,
        // then taken in its turn.
        ASSERT_TRUE(zb_encode(data.data(), 4000, out, &made, &form));
        ASSERT_EQ(bytes(out, out + made), expected[0].payload);
        for (std::size_t k = 1; k < expected.size(); ++k) {
            const auto length = static_cast<std::int32_t>(std::min<std::size_t>(4000, data.size() - k * 4000));
            ahead.give(data.data() + k * 4000, length);
            if (c.pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.pause_us));
            std::memset(out, 0xA5, sizeof out);
            ASSERT_TRUE(ahead.take(out, &made, &form)) << "block " << k;
            ASSERT_EQ(form, expected[k].form) << "block " << k;
            ASSERT_EQ(bytes(out, out + made), expected[k].payload) << "block " << k;
        }
        if (c.ahead) {
            EXPECT_GE(ahead.made_ahead() * 2, static_cast<std::int64_t>(expected.size()) - 1);
        }
        if (!c.thread) {
            EXPECT_EQ(ahead.made_ahead(), 0);
        }
        // A block given and never taken (a file that failed meanwhile):
        // the end waits for it, and the next stream starts afresh.
        ahead.give(data.data(), 4000);
    }
    EXPECT_EQ(decode_all(encode_all(data), data.size(), 16), data);
}

// A stream whose first block has been made by a compressor of our settings
// from `source` (any length), its frame header left out: what a sender
// could send that decodes to more, or fewer, bytes than the block.
bytes first_block_of(const bytes& source) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, ZB_LEVEL);
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, ZB_WINDOW_LOG);
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    bytes out(ZSTD_compressBound(source.size()) + 16);
    ZSTD_inBuffer in{source.data(), source.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_flush) != 0) {
    }
    ZSTD_freeCCtx(c);
    return bytes(out.begin() + sizeof ZB_FRAME_HEADER, out.begin() + static_cast<std::ptrdiff_t>(o.pos));
}

TEST(ZBlock, AStreamThatDoesNotMakeTheBlockIsRefused) {
    const bytes text = text_bytes(8000, 4);
    const bytes good = first_block_of(bytes(text.begin(), text.begin() + 4000));
    bytes garbage = random_bytes(300, 5);
    constexpr std::uint32_t kGarbageHeader = 200 << 3 | 2 << 1;  // a compressed block of 200 bytes
    garbage[0] = static_cast<std::uint8_t>(kGarbageHeader), garbage[1] = static_cast<std::uint8_t>(kGarbageHeader >> 8);
    garbage[2] = 0;
    bytes last = good;
    last[0] |= 1;  // the frame's last block: no block may follow
    bytes reserved = good;
    reserved[0] |= 3 << 1;
    struct Case {
        const char* what;
        zb_form form;
        bytes payload;
        std::int32_t length;  // of the block's place
    };
    const Case cases[] = {
        {"more than its block", zb_form::zstd, first_block_of(bytes(text.begin(), text.begin() + 4001)), 4000},
        {"more than a short last block", zb_form::zstd, good, 3999},
        {"fewer than its block", zb_form::zstd, first_block_of(bytes(text.begin(), text.begin() + 3000)), 4000},
        {"garbage", zb_form::zstd, garbage, 4000},
        {"cut short", zb_form::zstd, bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)), 4000},
        {"a last block", zb_form::zstd, last, 4000},
        {"a block of the reserved type", zb_form::zstd, reserved, 4000},
        {"raw, shorter than its block", zb_form::raw, bytes(3000, 'x'), 4000},
        {"a form of no name", static_cast<zb_form>(3), good, 4000},
        {"nothing", zb_form::zstd, bytes(), 4000},
    };
    // The good block itself is taken: the cases fail for what they are.
    ASSERT_TRUE(zb_decoder_start());
    std::uint8_t out[4000];
    ASSERT_TRUE(zb_decode(zb_form::zstd, good.data(), static_cast<std::int32_t>(good.size()), 4000, out));
    EXPECT_EQ(bytes(out, out + 4000), bytes(text.begin(), text.begin() + 4000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(zb_decoder_start());
        bytes padded = c.payload;
        padded.resize((std::max<std::size_t>(padded.size(), 1) + 15) & ~std::size_t{15});  // the wire's fill
        EXPECT_FALSE(zb_decode(c.form, padded.data(), static_cast<std::int32_t>(c.payload.empty() ? 0 : padded.size()),
                               c.length, out));
    }
}

// The window is the receiver's memory: a stream that reaches back 3 MB is
// refused where its match starts, and the decoder never grew past its bound.
TEST(ZBlock, AStreamPastTheWindowIsRefusedAndMemoryStaysBounded) {
    bytes data = random_bytes(3000000, 6);
    data.insert(data.end(), data.begin() + 100, data.begin() + 4100);
    ZSTD_CCtx* c = ZSTD_createCCtx();
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, ZB_LEVEL);
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 23);
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ASSERT_TRUE(zb_decoder_start());
    std::uint8_t made[8000], out[4000];
    bool refused_at_the_repeat = false;
    for (std::size_t at = 0; at < data.size(); at += 4000) {
        ZSTD_inBuffer in{data.data() + at, 4000, 0};
        ZSTD_outBuffer o{made, sizeof made, 0};
        while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_flush) != 0) {
        }
        const std::size_t skip = at == 0 ? sizeof ZB_FRAME_HEADER : 0;
        const bool raw = o.pos - skip == 4003;  // a raw block: its bytes go alone
        const bool taken = raw ? zb_decode(zb_form::raw, data.data() + at, 4000, 4000, out)
                               : zb_decode(zb_form::zstd, made + skip, static_cast<std::int32_t>(o.pos - skip), 4000, out);
        if (at < 3000000) {
            ASSERT_TRUE(taken) << "block at " << at;
        } else {
            EXPECT_FALSE(raw) << "the repeat should be a match 3 MB back";
            refused_at_the_repeat = !taken;
        }
        EXPECT_LE(zb_decoder_size(), ZB_DECODER_BOUND) << "at " << at;
    }
    ZSTD_freeCCtx(c);
    EXPECT_TRUE(refused_at_the_repeat);
}

}  // namespace
