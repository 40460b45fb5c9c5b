// The packet header on the wire: the two reference encodings, the checksum's
// coverage, decode as the inverse of encode, the serial counter, and the rule
// that turns a payload length into whole units under one CRC. Catches a
// field in the wrong place, a 32-bit field in host order, a checksum that
// counts its own byte or misses one, and a unit count cut to eight bits.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "pecp/packet.h"

namespace {

using Wire = std::array<std::uint8_t, PKT_HEADER_SIZE>;

Wire encode(const pkt_header& h) {
    Wire w{};
    pkt_encode(&h, w.data());
    return w;
}

// Every test starts from a known FIFO depth and serial counter.
class PktHeader : public ::testing::Test {
protected:
    void SetUp() override {
        saved_fifo_ = pecp_fifo_size;
        saved_serial_ = pkt_serial;
        pecp_fifo_size = 16;
        pkt_serial = 0;
    }
    void TearDown() override {
        pecp_fifo_size = saved_fifo_;
        pkt_serial = saved_serial_;
    }

private:
    std::int32_t saved_fifo_ = 0;
    std::uint32_t saved_serial_ = 0;
};

pkt_header random_header(std::mt19937& rng) {
    Wire w;
    for (auto& b : w) b = static_cast<std::uint8_t>(rng());
    pkt_header h;
    pkt_decode(&h, w.data());
    return h;
}

}  // namespace

TEST_F(PktHeader, ReferenceEncodings) {
    struct Case {
        const char* what;
        std::uint32_t serial_before;
        std::uint8_t command;
        std::uint8_t arg;
        Wire wire;
    };
    const Case cases[] = {
        {"first hello of a run", 0, PKT_HELLO, 0,
         {0x67, 0x01, 0x79, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"ACK of serial ..34, own serial 0x105", 0x104, PKT_ACK, 0x34,
         {0x67, 0x07, 0xB8, 0x10, 0x00, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pkt_serial = c.serial_before;
        pkt_header h;
        if (c.command == PKT_HELLO)
            pkt_init_hello(&h);
        else
            pkt_init(&h, c.command);
        h.arg = c.arg;
        h.checksum = pkt_checksum(&h);
        EXPECT_EQ(encode(h), c.wire);

        // Sealing a header-only packet gives the same image.
        pkt_serial = c.serial_before;
        pkt_header s;
        pkt_init(&s, c.command);
        s.arg = c.arg;
        Wire sealed{};
        ASSERT_EQ(pkt_seal(&s, nullptr, 0, sealed.data()), PECP_OK);
        EXPECT_EQ(sealed, c.wire);
        EXPECT_EQ(s.units, 0);
        EXPECT_EQ(s.crc, 0u);

        pkt_header d;
        pkt_decode(&d, c.wire.data());
        EXPECT_EQ(d.magic, PKT_MAGIC);
        EXPECT_EQ(d.command, c.command);
        EXPECT_EQ(d.unit_size, 16);
        EXPECT_EQ(d.arg, c.arg);
        EXPECT_EQ(d.serial, c.serial_before + 1);
        EXPECT_EQ(d.checksum, pkt_checksum(&d));
    }
}

TEST_F(PktHeader, ByeAndInitFields) {
    pkt_serial = 41;
    pecp_fifo_size = 0x120;  // only the low 8 bits fit unit_size
    pkt_header h;
    std::memset(&h, 0xEE, sizeof h);
    pkt_init_bye(&h);
    EXPECT_EQ(h.magic, PKT_MAGIC);
    EXPECT_EQ(h.command, PKT_BYE);
    EXPECT_EQ(h.checksum, 0);
    EXPECT_EQ(h.unit_size, 0x20);
    EXPECT_EQ(h.units, 0);
    EXPECT_EQ(h.arg, 0);
    EXPECT_EQ(h.reserved, 0);
    EXPECT_EQ(h.crc, 0u);
    EXPECT_EQ(h.serial, 42u);
    EXPECT_EQ(pkt_serial, 42u);
}

TEST_F(PktHeader, SerialsFollowEachOtherWhateverTheCommand) {
    pkt_serial = 0xFFFFFFFEu;
    const std::uint8_t commands[] = {PKT_TEST, PKT_FILE_DATA, PKT_NAK, PKT_HELLO};
    const std::uint32_t expect[] = {0xFFFFFFFFu, 0u, 1u, 2u};
    for (int i = 0; i < 4; ++i) {
        pkt_header h;
        pkt_init(&h, commands[i]);
        EXPECT_EQ(h.serial, expect[i]);
    }
}

TEST_F(PktHeader, DecodeInvertsEncodeLowByteFirst) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        Wire w;
        for (auto& b : w) b = static_cast<std::uint8_t>(rng());
        pkt_header h;
        pkt_decode(&h, w.data());
        EXPECT_EQ(encode(h), w);
        EXPECT_EQ(h.crc, std::uint32_t{w[8]} | std::uint32_t{w[9]} << 8 | std::uint32_t{w[10]} << 16 |
                             std::uint32_t{w[11]} << 24);
        EXPECT_EQ(h.serial, std::uint32_t{w[12]} | std::uint32_t{w[13]} << 8 |
                                std::uint32_t{w[14]} << 16 | std::uint32_t{w[15]} << 24);
        if constexpr (std::endian::native == std::endian::little) {
            Wire image;
            std::memcpy(image.data(), &h, sizeof h);
            EXPECT_EQ(image, w);
        }
    }
}

TEST_F(PktHeader, ChecksumSkipsItsOwnByteAndCountsEveryOther) {
    std::mt19937 rng(11);
    for (int i = 0; i < 50; ++i) {
        pkt_header h = random_header(rng);
        const std::uint8_t sum = pkt_checksum(&h);
        Wire w = encode(h);
        unsigned expect = 0;
        for (int k = 0; k < PKT_HEADER_SIZE; ++k)
            if (k != 2) expect += w[k];
        EXPECT_EQ(sum, static_cast<std::uint8_t>(expect));
        for (int pos = 0; pos < PKT_HEADER_SIZE; ++pos) {
            for (int delta : {1, 0x80, 0xFF}) {
                Wire changed = w;
                changed[pos] = static_cast<std::uint8_t>(changed[pos] + delta);
                pkt_header c;
                pkt_decode(&c, changed.data());
                if (pos == 2) {
                    EXPECT_EQ(pkt_checksum(&c), sum) << "byte 2 counted";
                } else {
                    EXPECT_NE(pkt_checksum(&c), sum) << "byte " << pos << " not counted";
                }
            }
        }
    }
}

TEST_F(PktHeader, PayloadRoundedToWholeUnits) {
    struct Case {
        std::int32_t fifo;
        std::int32_t len;
        int units;
        std::int32_t sent;  // bytes under the CRC and on the wire
    };
    const Case cases[] = {
        {16, 288, 18, 288},   {16, 3000, 188, 3008}, {16, 4000, 250, 4000}, {16, 1, 1, 16},
        {16, 4080, 255, 4080}, {32, 1000, 32, 1024},  {12, 3000, 250, 3000},
        {8, 2040, 255, 2040},
    };
    std::vector<std::uint8_t> buf(8192);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 13 + 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fifo " << c.fifo << " len " << c.len);
        pecp_fifo_size = c.fifo;
        pkt_header h;
        pkt_init(&h, PKT_FILE_DATA);
        Wire w{};
        ASSERT_EQ(pkt_seal(&h, buf.data(), c.len, w.data()), PECP_OK);
        EXPECT_EQ(h.units, c.units);
        EXPECT_EQ(h.units * h.unit_size, c.sent);
        // Fill bytes past len are part of the payload and of its CRC.
        EXPECT_EQ(h.crc, crc32_block(buf.data(), c.sent));
        if (c.sent != c.len) {
            EXPECT_NE(h.crc, crc32_block(buf.data(), c.len));
        }
        EXPECT_EQ(h.checksum, pkt_checksum(&h));
        EXPECT_EQ(w, encode(h));

        // A resend keeps its units, so the same bytes go under the same CRC,
        // whatever length comes with it.
        const pkt_header first = h;
        for (std::int32_t again : {c.len, std::int32_t{1}, std::int32_t{0}}) {
            Wire w2{};
            ASSERT_EQ(pkt_seal(&h, buf.data(), again, w2.data()), PECP_OK);
            EXPECT_EQ(std::memcmp(&h, &first, sizeof h), 0);
            EXPECT_EQ(w2, w);
        }
    }
}

TEST_F(PktHeader, PresetUnitsFixThePayload) {
    std::vector<std::uint8_t> buf(4000, 0x5A);
    pkt_header h;
    pkt_init(&h, PKT_TEST);
    h.units = 250;
    h.arg = 0x99;
    Wire w{};
    ASSERT_EQ(pkt_seal(&h, buf.data(), 17, w.data()), PECP_OK);
    EXPECT_EQ(h.units, 250);
    EXPECT_EQ(h.crc, crc32_block(buf.data(), 4000));
}

TEST_F(PktHeader, NoPayloadKeepsCrc) {
    pkt_header h;
    pkt_init(&h, PKT_HELLO);
    h.crc = 0x12345678;  // left as the caller put it when there is no payload
    Wire w{};
    ASSERT_EQ(pkt_seal(&h, nullptr, 0, w.data()), PECP_OK);
    EXPECT_EQ(h.crc, 0x12345678u);
    EXPECT_EQ(h.units, 0);
}

TEST_F(PktHeader, MoreThan255UnitsRefusedUntouched) {
    struct Case {
        std::int32_t fifo;
        std::int32_t len;
    };
    // 255 units of 16 is 4080 bytes; 4000 bytes with an 8-byte FIFO is 500.
    const Case cases[] = {{16, 4081}, {8, 4000}, {12, 4000}, {16, PKT_MAX_PAYLOAD}, {16, 0x7FFFFFFF}};
    std::vector<std::uint8_t> buf(16, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fifo " << c.fifo << " len " << c.len);
        pecp_fifo_size = c.fifo;
        pkt_header h;
        pkt_init(&h, PKT_FILE_DATA);
        h.arg = 3;
        const pkt_header before = h;
        Wire w;
        w.fill(0xCC);
        EXPECT_EQ(pkt_seal(&h, buf.data(), c.len, w.data()), PECP_E_HEADER);
        EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0);
        Wire untouched;
        untouched.fill(0xCC);
        EXPECT_EQ(w, untouched);
    }
}

// A payload with no bytes behind it, preset or from a length, is refused
// like one no header can announce: nothing read, the header untouched.
TEST_F(PktHeader, PayloadWithoutBytesRefusedUntouched) {
    struct Case {
        int units;
        std::int32_t len;
    };
    for (const Case& c : {Case{3, 0}, Case{0, 100}, Case{250, 4000}}) {
        SCOPED_TRACE(testing::Message() << "units " << c.units << " len " << c.len);
        pkt_header h;
        pkt_init(&h, PKT_TEST);
        h.units = static_cast<std::uint8_t>(c.units);
        const pkt_header before = h;
        Wire w;
        w.fill(0xCC);
        EXPECT_EQ(pkt_seal(&h, nullptr, c.len, w.data()), PECP_E_HEADER);
        EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0);
        EXPECT_EQ(w[0], 0xCC);
    }
}
