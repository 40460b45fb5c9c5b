// The receiving side of a packet exchange fed any bytes through a simulated
// cable: this process is one machine (the platform's port, as QRVL has it);
// a child process forked at start drives the other end's registers itself,
// putting each input on the wire as a sender would (request, ready, ECP
// forward, the bytes, the end). Headers may announce any length; the receive areas are
// exactly as large as the receiver says, so AddressSanitizer catches any
// byte stored past them.
//
// Input: byte 0 says whether the test seals the header (bit 1: the magic, a
// valid checksum and CRC, so that the fuzzer reaches the payload) and which
// receiver takes it (bits 0 and 1: recv_acked with orphan blocks refused,
// which waits out nine windows after a bad packet; else pkt_recv into an
// area of 64 + 16 * (byte 0 >> 2) bytes); the rest goes on the wire.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ecp_port.h"
#include "pecp/packet.h"
#include "platform/platform.h"
#include "sim/machine.h"
#include "sim/settings.h"
#include "tests/fuzz/fuzz_platform.h"
#include "transfer/transfer.h"

namespace {

// The most the other end puts on the wire for one input: its FIFO holds it
// all, so it never waits on this side's reads.
constexpr std::size_t kMaxWire = 1000;

sim::Machine* g_peer = nullptr;
std::uint16_t g_base = 0x378;
std::string g_cable;

std::uint8_t reg_in(std::uint16_t offset) { return sim::io_read(g_peer, static_cast<std::uint16_t>(g_base + offset)); }
void reg_out(std::uint16_t offset, std::uint8_t v) { sim::io_write(g_peer, static_cast<std::uint16_t>(g_base + offset), v); }

// Polls `ready` a bounded number of times.
template <class F>
bool poll(F ready, int tries = 200000) {
    for (int i = 0; i < tries; ++i)
        if (ready()) return true;
    return false;
}

void peer_listen() {
    reg_out(ECP_REG_ECR, 0x34);
    reg_out(ECP_REG_DCR, 0x21);
}

// What a sender does with `bytes`, on the other end's registers.
void peer_send(const std::uint8_t* bytes, std::size_t count) {
    reg_out(ECP_REG_DCR, 0x25);  // request
    if (poll([] { return (reg_in(ECP_REG_DSR) & 0xE0) == 0x40; })) {  // ready
        reg_out(ECP_REG_DCR, 0x24);
        reg_out(ECP_REG_DCR, 0x04);  // forward
        reg_out(ECP_REG_ECR, 0x74);  // ECP mode
        for (std::size_t i = 0; i < count; ++i) reg_out(ECP_REG_FIFO, bytes[i]);
        // The receiver ends the exchange once it has what its header asked
        // for, or gives up on it; whatever it left in this FIFO goes with
        // the mode change below.
        poll([] { return (reg_in(ECP_REG_DSR) & 0xE0) == 0x00; });
    }
    peer_listen();
}

// Moves all of `size` bytes through a pipe; false when the other side has gone.
bool pipe_move(int fd, void* data, std::size_t size, bool out) {
    auto* at = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = out ? ::write(fd, at, size) : ::read(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int g_to_peer = -1, g_from_peer = -1;

// The other end: each input as a length and its bytes, sent, then one byte
// back to say it is done. Ends when the fuzzer closes the pipe.
[[noreturn]] void peer_process(int in, int out, const std::string& cable) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sim::Settings other;
    std::string error;
    if (!sim::parse_settings("cable=" + cable + ",fifo=1024", other, error)) ::_exit(2);
    g_peer = sim::plug_in(other, error);
    if (g_peer == nullptr) ::_exit(2);
    g_base = other.base;
    peer_listen();
    std::uint32_t count = 0;
    std::vector<std::uint8_t> bytes;
    while (pipe_move(in, &count, sizeof count, false)) {
        bytes.resize(count);
        if (!pipe_move(in, bytes.data(), count, false)) break;
        peer_send(bytes.data(), count);
        std::uint8_t done = 1;
        if (!pipe_move(out, &done, 1, true)) break;
    }
    sim::discard(g_peer);
    ::_exit(0);
}

void stop_peer() {
    if (g_to_peer >= 0) ::close(g_to_peer);
    std::uint8_t last;
    if (g_from_peer >= 0) (void)::read(g_from_peer, &last, 1);  // EOF once the peer has unplugged
    plat_stop();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A fast clock keeps every time-out short; a deep FIFO on the other end
    // takes a whole input at once.
    g_cable = "fuzz-packet-" + std::to_string(::getpid());
    const std::string mine = "cable=" + g_cable + ",tick_hz=20000";
    ::setenv("PECP_SIM", mine.c_str(), 1);
    ::unsetenv("PECP_IO");
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
        ::close(down[1]);
        ::close(up[0]);
        peer_process(down[0], up[1], g_cable);
    }
    ::close(down[0]);
    ::close(up[1]);
    g_to_peer = down[1];
    g_from_peer = up[0];
    plat_start_for_fuzzing();
    if (pecp_probe() != 0) std::abort();
    pecp_idle();
    std::atexit(stop_peer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    std::vector<std::uint8_t> wire(data + 1, data + std::min(size, kMaxWire + 1));
    if ((mode & 2) && wire.size() >= PKT_HEADER_SIZE) {
        pkt_header h;
        pkt_decode(&h, wire.data());
        h.magic = PKT_MAGIC;
        const std::size_t n = static_cast<std::size_t>(h.units) * h.unit_size;
        if (n <= wire.size() - PKT_HEADER_SIZE) h.crc = crc32_block(wire.data() + PKT_HEADER_SIZE, static_cast<std::int32_t>(n));
        h.checksum = pkt_checksum(&h);
        pkt_encode(&h, wire.data());
    }

    std::uint32_t count = static_cast<std::uint32_t>(wire.size());
    if (!pipe_move(g_to_peer, &count, sizeof count, true) || !pipe_move(g_to_peer, wire.data(), count, true))
        std::abort();
    // As a program does: the exchange starts once the peer's request shows.
    poll(pecp_peer_requests);
    pkt_header hdr;
    std::int32_t len = -1;
    if ((mode & 3) == 3) {
        std::vector<std::uint8_t> area(XFER_AREA_SIZE);
        (void)recv_acked(&hdr, area.data(), &len, orphan_blocks::refuse);
    } else {
        // A small area: a header announcing more is refused before a byte is stored.
        const std::int32_t capacity = 64 + (mode >> 2) * 16;
        std::vector<std::uint8_t> area(static_cast<std::size_t>(capacity));
        if (pkt_recv(&hdr, area.data(), capacity, &len) == PECP_OK && (len < 0 || len > capacity)) std::abort();
    }
    std::uint8_t done = 0;
    if (!pipe_move(g_from_peer, &done, 1, false)) std::abort();
    pecp_idle();
    return 0;
}
