// One packet between two simulated PCs: pkt_send on one, pkt_recv on the
// other, or a test peer that drives its port's registers itself to put exact
// bytes on the cable. Catches a broken handshake, a header or payload
// mangled on its way, a resynchronisation that takes too many or too few
// stray bytes, checks that pass what they should refuse (or refuse what they
// should pass), a receiver that writes past its caller's buffer, waits that
// do not end in time, and a port not left listening after any outcome.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/ecp_port.h"
#include "pecp/packet.h"
#include "pecp/pattern.h"
#include "platform/platform.h"
#include "tests/pecp/forked_pcs.h"

namespace {

constexpr std::int32_t kBuf = 4096;
constexpr const char* kSlowClock = "tick_hz=4";  // budgets far beyond any scheduling hiccup

std::uint8_t data_byte(std::int32_t i) { return static_cast<std::uint8_t>(i * 29 + 3 + (i >> 7)); }

void fill_data(std::uint8_t* buf, std::int32_t len) {
    for (std::int32_t i = 0; i < len; ++i) buf[i] = data_byte(i);
}

struct Report {
    int flags;
    int result;
    pkt_header hdr;                // sender: after the send; receiver: as received
    std::int32_t len;              // receiver's len_out (-7: never set)
    std::int32_t mismatches;       // receiver: payload bytes not as sent
    std::uint32_t data_crc;        // receiver: crc32_block of what it stored
    bool guard_ok;                 // receiver: nothing stored past what it should
    std::uint32_t elapsed_ticks;
    bool listening;                // the port is in the listening state afterwards
    bool peer_ended;               // test peer: the other side went back to listening
    std::int32_t raw_count;        // test reader: bytes that came
    std::array<std::uint8_t, 256> raw;
};

// Listening: PS/2 mode, reverse, nSelectIn released, nInit and nStrobe
// asserted.
bool port_listening() {
    return (pcs::reg_in(ECP_REG_ECR) & 0xE0) == 0x20 && (pcs::reg_in(ECP_REG_DCR) & 0x2F) == 0x21;
}

std::uint8_t g_rx[kBuf + 64];

// Waits (generously) for the peer's request, then receives with `capacity`.
void receive(Report& r, std::int32_t capacity, bool wait_for_request = true) {
    std::memset(g_rx, 0xEE, sizeof g_rx);
    std::memset(&r.hdr, 0xEE, sizeof r.hdr);
    r.len = -7;
    if (wait_for_request) pcs::poll_for(pecp_peer_requests, 20);
    plat_ticks_t t0 = plat_ticks();
    r.result = pkt_recv(&r.hdr, g_rx, capacity, &r.len);
    r.elapsed_ticks = tick_elapsed(plat_ticks(), t0);
    r.listening = port_listening();
    std::int32_t stored = r.len > 0 && r.len <= capacity ? r.len : 0;
    for (std::int32_t i = 0; i < stored; ++i)
        if (g_rx[i] != data_byte(i)) ++r.mismatches;
    r.data_crc = crc32_block(g_rx, stored);
    r.guard_ok = true;
    for (std::size_t i = static_cast<std::size_t>(stored); i < sizeof g_rx; ++i)
        if (g_rx[i] != 0xEE) r.guard_ok = false;
}

void send(Report& r, pkt_header& h, std::int32_t len) {
    static std::uint8_t tx[kBuf];
    fill_data(tx, kBuf);
    plat_ticks_t t0 = plat_ticks();
    r.result = pkt_send(&h, tx, len);
    r.elapsed_ticks = tick_elapsed(plat_ticks(), t0);
    r.hdr = h;
    r.listening = port_listening();
}

// A test peer that sends `bytes` as a sender would, through its own register
// accesses: request, wait for ready, ECP forward, the bytes paced on the
// FIFO-full bit, then the wait for the receiver to go back to listening.
bool raw_send(const std::uint8_t* bytes, int count) {
    using pcs::reg_in, pcs::reg_out;
    reg_out(ECP_REG_DCR, static_cast<std::uint8_t>((reg_in(ECP_REG_DCR) & ~0x07) | 0x05));
    bool ready = pcs::poll_for([] { return (reg_in(ECP_REG_DSR) & 0xE0) == 0x40; }, 20);
    bool ended = false;
    if (ready) {
        reg_out(ECP_REG_DCR, static_cast<std::uint8_t>((reg_in(ECP_REG_DCR) & ~0x07) | 0x04));
        reg_out(ECP_REG_DCR, static_cast<std::uint8_t>(reg_in(ECP_REG_DCR) & ~0x20));
        reg_out(ECP_REG_ECR, static_cast<std::uint8_t>((reg_in(ECP_REG_ECR) & 0x1F) | 0x60));
        int sent = 0;
        for (; sent < count; ++sent) {
            if (!pcs::poll_for([] { return !(reg_in(ECP_REG_ECR) & ECP_ECR_FULL); }, 1)) break;
            reg_out(ECP_REG_FIFO, bytes[sent]);
        }
        if (sent == count) pcs::poll_for([] { return (reg_in(ECP_REG_ECR) & ECP_ECR_EMPTY) != 0; }, 1);
        ended = pcs::poll_for([] { return (reg_in(ECP_REG_DSR) & 0xE0) == 0x00; }, 2);
    }
    pecp_abort();
    return ended;
}

// A packet image for the test peer: `strays` bytes, the header, the payload.
struct Image {
    std::array<std::uint8_t, 512> bytes;
    int count;
    pkt_header hdr;
};

Image make_image(int strays, int units, int checksum_delta, int flip_at) {
    static const std::uint8_t kStray[] = {0x00, 0xFF, 0x12, 0x66};
    Image img{};
    pkt_header h{};
    h.magic = PKT_MAGIC;
    h.command = PKT_FILE_DATA;
    h.unit_size = 16;
    h.units = static_cast<std::uint8_t>(units);
    h.arg = 9;
    h.serial = 0x01020304;
    std::uint8_t payload[256];
    fill_data(payload, units * 16);
    h.crc = units ? crc32_block(payload, units * 16) : 0;
    h.checksum = static_cast<std::uint8_t>(pkt_checksum(&h) + checksum_delta);
    if (flip_at >= 0) payload[flip_at] ^= 0x10;
    int n = 0;
    for (int i = 0; i < strays; ++i) img.bytes[n++] = kStray[i];
    pkt_encode(&h, img.bytes.data() + n);
    n += PKT_HEADER_SIZE;
    std::memcpy(img.bytes.data() + n, payload, units * 16);
    img.count = n + units * 16;
    img.hdr = h;
    return img;
}

bool same_header(const pkt_header& a, const pkt_header& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using M = pcs::Pc<Report>;

// In ECP reverse mode: takes the bytes off the wire as they come, until
// none has come for half a second.
void capture_raw(Report& r) {
    while (r.raw_count < static_cast<int>(r.raw.size()) &&
           pcs::poll_for([] { return !(pcs::reg_in(ECP_REG_ECR) & ECP_ECR_EMPTY); }, 0.5))
        r.raw[r.raw_count++] = pcs::reg_in(ECP_REG_FIFO);
}

// The bytes of `make_image(strays, units, checksum_delta, flip_at)` put on
// the cable by a peer that drives its registers itself, against pkt_recv
// into kBuf bytes on this side. [0] is the peer's report, [1] the receiver's.
std::vector<Report> image_to_receiver(const std::string& tag, int strays, int units, int checksum_delta,
                                      int flip_at, const std::string& receiver_sim = kSlowClock) {
    M peer{kSlowClock, [=](Report& r) {
               r.flags = pcs::bring_up();
               pcs::sync_point();
               Image img = make_image(strays, units, checksum_delta, flip_at);
               r.hdr = img.hdr;
               r.peer_ended = raw_send(img.bytes.data(), img.count);
           }};
    M receiver{receiver_sim, [](Report& r) {
                   r.flags = pcs::bring_up();
                   pcs::sync_point();
                   receive(r, kBuf);
               }};
    return pcs::run<Report>(pcs::cable_name(tag), {peer, receiver});
}


// Rows that differ only in their clock get cables of their own.
std::string clock_tag(const char* clock) {
    return std::string(clock).find("ticks0") != std::string::npos ? "wrap" : "plain";
}

}  // namespace

TEST(PktLink, HeaderOnlyPacket) {
    M sender{kSlowClock, [](Report& r) {
                 r.flags = pcs::bring_up();
                 pcs::sync_point();
                 pkt_header h;
                 pkt_init_hello(&h);
                 send(r, h, 0);
             }};
    M receiver{kSlowClock, [](Report& r) {
                   r.flags = pcs::bring_up();
                   pcs::sync_point();
                   receive(r, kBuf);
               }};
    auto r = pcs::run<Report>(pcs::cable_name(), {sender, receiver});
    EXPECT_EQ(r[0].result, PECP_OK);
    EXPECT_EQ(r[1].result, PECP_OK);
    EXPECT_EQ(r[0].hdr.units, 0);
    EXPECT_EQ(r[0].hdr.crc, 0u);
    EXPECT_EQ(r[1].len, 0);
    EXPECT_TRUE(same_header(r[0].hdr, r[1].hdr));
    EXPECT_TRUE(r[1].guard_ok) << "nothing stored for a header-only packet";
    EXPECT_TRUE(r[0].listening);
    EXPECT_TRUE(r[1].listening);
}

// What goes on the cable, byte for byte, as a plain reader of the FIFO sees
// it: the header's 16 wire bytes and exactly the rounded payload.
TEST(PktLink, ExactBytesOnTheWire) {
    for (std::int32_t len : {0, 100}) {
        SCOPED_TRACE(len);
        M sender{kSlowClock, [len](Report& r) {
                     r.flags = pcs::bring_up();
                     pcs::sync_point();
                     pkt_header h;
                     pkt_init(&h, PKT_FILE_DATA);
                     h.arg = 0x42;
                     send(r, h, len);
                 }};
        M reader{kSlowClock, [](Report& r) {
                     r.flags = pcs::bring_up();
                     pcs::sync_point();
                     pcs::poll_for(pecp_peer_requests, 20);
                     pecp_start_receive();
                     capture_raw(r);
                     pecp_listen();
                 }};
        auto r = pcs::run<Report>(pcs::cable_name(std::to_string(len)), {sender, reader});
        EXPECT_EQ(r[0].result, PECP_OK);
        const int payload = len ? 112 : 0;  // 7 units of 16
        EXPECT_EQ(r[0].hdr.units, payload / 16);
        ASSERT_EQ(r[1].raw_count, PKT_HEADER_SIZE + payload);
        std::uint8_t wire[PKT_HEADER_SIZE];
        pkt_encode(&r[0].hdr, wire);
        EXPECT_EQ(std::memcmp(r[1].raw.data(), wire, PKT_HEADER_SIZE), 0);
        for (int i = 0; i < payload; ++i) EXPECT_EQ(r[1].raw[PKT_HEADER_SIZE + i], data_byte(i)) << i;
    }
}

TEST(PktLink, PayloadsBetweenFifoDepths) {
    struct Case {
        const char* sender_fifo;
        const char* receiver_fifo;
        std::int32_t len;
        int units;
        std::int32_t received;  // units * the sender's depth
    };
    const Case cases[] = {
        {"fifo=16", "fifo=16", 4000, 250, 4000},
        {"fifo=32", "fifo=16", 1000, 32, 1024},
        {"fifo=32", "fifo=16", 4000, 125, 4000},
        {"fifo=16", "fifo=32", 3000, 188, 3008},
        {"fifo=12", "fifo=16", 3000, 250, 3000},
        {"fifo=255", "fifo=8", 4000, 16, 4080},
        {"fifo=16", "fifo=16", 1, 1, 16},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sender_fifo << " -> " << c.receiver_fifo << ", " << c.len);
        const std::int32_t len = c.len, capacity = c.received;
        M sender{std::string(c.sender_fifo) + "," + kSlowClock, [len](Report& r) {
                     r.flags = pcs::bring_up();
                     pcs::sync_point();
                     pkt_header h;
                     pkt_init(&h, PKT_FILE_DATA);
                     send(r, h, len);
                 }};
        M receiver{std::string(c.receiver_fifo) + "," + kSlowClock, [capacity](Report& r) {
                       r.flags = pcs::bring_up();
                       pcs::sync_point();
                       receive(r, capacity);  // exactly what comes: the guard bytes follow
                   }};
        auto r = pcs::run<Report>(pcs::cable_name(std::to_string(row++)), {sender, receiver});
        EXPECT_EQ(r[0].result, PECP_OK);
        EXPECT_EQ(r[1].result, PECP_OK);
        EXPECT_EQ(r[0].hdr.units, c.units);
        EXPECT_EQ(r[1].len, c.received);
        EXPECT_EQ(r[1].mismatches, 0);
        EXPECT_EQ(r[1].data_crc, r[0].hdr.crc);
        EXPECT_TRUE(r[1].guard_ok);
        EXPECT_TRUE(same_header(r[0].hdr, r[1].hdr));
        EXPECT_TRUE(r[0].listening);
        EXPECT_TRUE(r[1].listening);
    }
}

// A header sent again (a retry) carries the same units, CRC and bytes.
TEST(PktLink, ResendCarriesTheSamePayload) {
    struct Twice {
        Report first, second;
    };
    pcs::Pc<Twice> sender{kSlowClock, [](Twice& t) {
                                       t.first.flags = pcs::bring_up();
                                       pkt_header h;
                                       pkt_init(&h, PKT_FILE_DATA);
                                       pcs::sync_point();
                                       send(t.first, h, 3000);
                                       pcs::sync_point();
                                       send(t.second, h, 3000);
                                   }};
    pcs::Pc<Twice> receiver{kSlowClock, [](Twice& t) {
                                         t.first.flags = pcs::bring_up();
                                         pcs::sync_point();
                                         receive(t.first, kBuf);
                                         pcs::sync_point();
                                         receive(t.second, kBuf);
                                     }};
    auto r = pcs::run<Twice>(pcs::cable_name(), {sender, receiver});
    for (const Report* rx : {&r[1].first, &r[1].second}) {
        EXPECT_EQ(rx->result, PECP_OK);
        EXPECT_EQ(rx->len, 3008);
        EXPECT_EQ(rx->mismatches, 0);
        EXPECT_EQ(rx->hdr.units, 188);
        EXPECT_EQ(rx->data_crc, rx->hdr.crc);
    }
    EXPECT_EQ(r[0].first.result, PECP_OK);
    EXPECT_EQ(r[0].second.result, PECP_OK);
    EXPECT_TRUE(same_header(r[1].first.hdr, r[1].second.hdr));
    EXPECT_EQ(r[1].first.data_crc, r[1].second.data_crc);
}

// Up to two bytes ahead of the magic are dropped; a third is too many. On a
// paced cable the bytes that follow the header's first sixteen are still on
// the wire when the shifts begin: each is awaited, not read from an empty
// FIFO (which gives its last byte again and spoils a good header).
TEST(PktLink, StrayBytesBeforeTheMagic) {
    struct Case {
        int strays;
        int result;
    };
    const Case cases[] = {{0, PECP_OK}, {1, PECP_OK}, {2, PECP_OK}, {3, PECP_E_HEADER}, {4, PECP_E_HEADER}};
    const struct {
        const char* name;
        std::string sim;
    } links[] = {{"fast", kSlowClock}, {"paced", std::string(kSlowClock) + ",byte_ns=50000"}};
    for (const auto& link : links) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << link.name << " link, " << c.strays << " stray bytes");
            auto r = image_to_receiver(std::string(link.name) + std::to_string(c.strays), c.strays, 2, 0, -1,
                                       link.sim);
            EXPECT_EQ(r[1].result, c.result);
            EXPECT_TRUE(r[1].listening);
            if (c.result == PECP_OK) {
                EXPECT_TRUE(same_header(r[1].hdr, r[0].hdr));
                EXPECT_EQ(r[1].len, 32);
                EXPECT_EQ(r[1].mismatches, 0);
                EXPECT_TRUE(r[1].guard_ok);
                EXPECT_TRUE(r[0].peer_ended);
            } else {
                pkt_header untouched;
                std::memset(&untouched, 0xEE, sizeof untouched);
                EXPECT_TRUE(same_header(r[1].hdr, untouched)) << "no magic found: the record is not written";
                EXPECT_EQ(r[1].len, -7);
                EXPECT_TRUE(r[1].guard_ok);
            }
        }
    }
}

TEST(PktLink, BadChecksumLeavesTheHeaderAsReceived) {
    for (int delta : {1, 0x80}) {
        SCOPED_TRACE(delta);
        auto r = image_to_receiver(std::to_string(delta), 0, 2, delta, -1);
        EXPECT_EQ(r[1].result, PECP_E_HEADER);
        EXPECT_TRUE(same_header(r[1].hdr, r[0].hdr)) << "the record holds the header that came";
        EXPECT_NE(r[1].hdr.checksum, pkt_checksum(&r[1].hdr));
        EXPECT_EQ(r[1].len, -7) << "no length for a header that failed its checksum";
        EXPECT_TRUE(r[1].guard_ok);
        EXPECT_TRUE(r[1].listening);
    }
}

TEST(PktLink, AlteredPayloadByteFailsTheCrc) {
    for (int flip_at : {0, 17, 63}) {
        SCOPED_TRACE(flip_at);
        auto r = image_to_receiver(std::to_string(flip_at), 0, 4, 0, flip_at);
        EXPECT_EQ(r[1].result, PECP_E_CRC);
        EXPECT_EQ(r[1].len, 64);
        EXPECT_TRUE(same_header(r[1].hdr, r[0].hdr));
        EXPECT_EQ(r[1].mismatches, 1) << "the payload as it came is in the buffer";
        EXPECT_TRUE(r[1].listening);
        EXPECT_TRUE(r[0].peer_ended) << "the receiver still ends the exchange";
    }
}

// A receiver that rejects the payload's CRC has still taken part: the
// sender's pkt_send ends with PECP_OK. Bytes into the receiver are altered
// now and then (seeded, so the same bytes every run).
TEST(PktLink, SenderEndsOkWhenReceiverRejectsTheCrc) {
    constexpr int kPackets = 12;
    struct Results {
        int flags;
        std::array<int, kPackets> result;
    };
    pcs::Pc<Results> sender{kSlowClock, [](Results& r) {
                                         r.flags = pcs::bring_up();
                                         static std::uint8_t tx[4000];
                                         for (int i = 0; i < kPackets; ++i) {
                                             pcs::sync_point();
                                             pkt_header h;
                                             pkt_init(&h, PKT_TEST);
                                             h.arg = static_cast<std::uint8_t>(pattern_fill(tx, 4000));
                                             r.result[i] = pkt_send(&h, tx, 4000);
                                         }
                                     }};
    pcs::Pc<Results> receiver{std::string(kSlowClock) + ",corrupt=0.0005,seed=3", [](Results& r) {
                                           r.flags = pcs::bring_up();
                                           static std::uint8_t rx[4000];
                                           for (int i = 0; i < kPackets; ++i) {
                                               pcs::sync_point();
                                               pcs::poll_for(pecp_peer_requests, 20);
                                               pkt_header h;
                                               std::int32_t len = 0;
                                               r.result[i] = pkt_recv(&h, rx, 4000, &len);
                                               if (r.result[i] == PECP_OK && pattern_check(rx, len, h.arg) != 0)
                                                   r.result[i] = -1;  // accepted damaged data
                                           }
                                       }};
    auto r = pcs::run<Results>(pcs::cable_name(), {sender, receiver});
    int rejected = 0;
    for (int i = 0; i < kPackets; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(r[1].result[i], -1);
        if (r[1].result[i] == PECP_E_CRC || r[1].result[i] == PECP_OK) {
            EXPECT_EQ(r[0].result[i], PECP_OK);
        }
        if (r[1].result[i] == PECP_E_CRC) ++rejected;
    }
    EXPECT_GT(rejected, 0) << "no payload was altered: the fault rate is too low for this test";
}

// A header announcing more than the caller's buffer holds is refused before
// any payload byte is stored; the sender, left with a FIFO nobody empties,
// times out.
TEST(PktLink, OversizedHeaderRefusedBeforeAnyByteIsStored) {
    M sender{kSlowClock, [](Report& r) {
                 r.flags = pcs::bring_up();
                 pcs::sync_point();
                 pkt_header h;
                 pkt_init(&h, PKT_FILE_DATA);
                 send(r, h, 4000);
             }};
    M receiver{kSlowClock, [](Report& r) {
                   r.flags = pcs::bring_up();
                   pcs::sync_point();
                   receive(r, 1000);
               }};
    auto r = pcs::run<Report>(pcs::cable_name(), {sender, receiver});
    EXPECT_EQ(r[1].result, PECP_E_HEADER);
    EXPECT_EQ(r[1].len, 4000) << "the length the header announced";
    EXPECT_TRUE(same_header(r[1].hdr, r[0].hdr));
    EXPECT_TRUE(r[1].guard_ok) << "payload bytes stored";
    EXPECT_TRUE(r[1].listening);
    EXPECT_EQ(r[0].result, PECP_E_TIMEOUT);
    EXPECT_TRUE(r[0].listening);
}

// No machine at the other end of the cable: no ready within 5 ticks.
TEST(PktLink, NoPeer) {
    for (const char* clock : {"tick_hz=182", "tick_hz=182,ticks0=0xFFFFFFFD"}) {
        SCOPED_TRACE(clock);
        M sender{clock, [](Report& r) {
                     r.flags = pcs::bring_up();
                     pkt_header h;
                     pkt_init(&h, PKT_FILE_DATA);
                     send(r, h, 100);
                 }};
        auto r = pcs::run<Report>(pcs::cable_name(clock_tag(clock)), {sender});
        EXPECT_EQ(r[0].result, PECP_E_NOACK);
        EXPECT_GE(r[0].elapsed_ticks, PKT_WAIT_TICKS);
        EXPECT_LT(r[0].elapsed_ticks, PKT_WAIT_TICKS + 182) << "a wait far beyond its bound";
        EXPECT_TRUE(r[0].listening);
        // Units, CRC and checksum were written before any line was touched.
        EXPECT_EQ(r[0].hdr.units, 7);
        std::uint8_t tx[112];
        fill_data(tx, 112);
        EXPECT_EQ(r[0].hdr.crc, crc32_block(tx, 112));
        EXPECT_EQ(r[0].hdr.checksum, pkt_checksum(&r[0].hdr));
    }
}

// The peer is there and listening, but never asks.
TEST(PktLink, SilentPeer) {
    for (const char* clock : {"tick_hz=182", "tick_hz=182,ticks0=0xFFFFFFFD"}) {
        SCOPED_TRACE(clock);
        M quiet{"", [](Report& r) {
                    r.flags = pcs::bring_up();
                    pcs::sync_point();
                    pcs::sync_point();
                }};
        M receiver{clock, [](Report& r) {
                       r.flags = pcs::bring_up();
                       pcs::sync_point();
                       receive(r, kBuf, false);
                       pcs::sync_point();
                   }};
        auto r = pcs::run<Report>(pcs::cable_name(clock_tag(clock)), {quiet, receiver});
        EXPECT_EQ(r[1].result, PECP_E_NOREQ);
        EXPECT_GE(r[1].elapsed_ticks, PKT_WAIT_TICKS);
        EXPECT_LT(r[1].elapsed_ticks, PKT_WAIT_TICKS + 182);
        EXPECT_TRUE(r[1].listening);
        EXPECT_EQ(r[1].len, -7);
    }
}

// The receiver takes every byte but never goes back to listening.
TEST(PktLink, PeerThatNeverEndsTheExchange) {
    M sender{kSlowClock, [](Report& r) {
                 r.flags = pcs::bring_up();
                 pcs::sync_point();
                 pkt_header h;
                 pkt_init(&h, PKT_FILE_DATA);
                 send(r, h, 32);
                 pcs::sync_point();
             }};
    M reader{kSlowClock, [](Report& r) {
                 r.flags = pcs::bring_up();
                 pcs::sync_point();
                 pcs::poll_for(pecp_peer_requests, 20);
                 pecp_start_receive();
                 capture_raw(r);
                 pcs::sync_point();  // still in ECP reverse: reads as ready, not done
                 pecp_listen();
             }};
    auto r = pcs::run<Report>(pcs::cable_name(), {sender, reader});
    EXPECT_EQ(r[1].raw_count, 48);
    EXPECT_EQ(r[0].result, PECP_E_NOEND);
    EXPECT_TRUE(r[0].listening);
}

// A payload that no header can announce is refused before any line moves.
TEST(PktLink, TooManyUnitsTouchesNoLine) {
    struct Lines {
        int flags, result;
        std::uint8_t dcr_before, ecr_before, dcr_after, ecr_after;
        bool saw_request;
    };
    pcs::Pc<Lines> sender{kSlowClock, [](Lines& r) {
                                       r.flags = pcs::bring_up();
                                       pcs::sync_point();
                                       static std::uint8_t tx[5000];
                                       pkt_header h;
                                       pkt_init(&h, PKT_FILE_DATA);
                                       r.dcr_before = pcs::reg_in(ECP_REG_DCR);
                                       r.ecr_before = pcs::reg_in(ECP_REG_ECR);
                                       r.result = pkt_send(&h, tx, 4081);
                                       r.dcr_after = pcs::reg_in(ECP_REG_DCR);
                                       r.ecr_after = pcs::reg_in(ECP_REG_ECR);
                                       pcs::sync_point();
                                   }};
    pcs::Pc<Lines> watcher{kSlowClock, [](Lines& r) {
                                        r.flags = pcs::bring_up();
                                        pcs::sync_point();
                                        r.saw_request = pcs::poll_for(pecp_peer_requests, 0.3);
                                        pcs::sync_point();
                                    }};
    auto r = pcs::run<Lines>(pcs::cable_name(), {sender, watcher});
    EXPECT_EQ(r[0].result, PECP_E_HEADER);
    EXPECT_EQ(r[0].dcr_after, r[0].dcr_before);
    EXPECT_EQ(r[0].ecr_after, r[0].ecr_before);
    EXPECT_FALSE(r[1].saw_request);
}
