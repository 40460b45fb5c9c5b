// A peer that speaks only the original conversation, as a plain program of
// it would, and writes down every packet it sends and receives: the stand-in
// for a PC that runs any older program of the protocol, against which QRVL
// must behave exactly as before its extensions. It knows nothing of them:
// the link library's packets, its own acknowledged exchange, and the DOS
// file services of the platform (a received file is created under its path
// as received, missing directories are not made).
//
//   old_peer LOG receive [--pretend-extensions]
//   old_peer LOG send [--raw-header=WORD:PAYLOAD] FILE...
//
// Both roles start as the program does: a listening peer is hailed (its
// hello's reserved word 0) and rate-tested. `receive` then answers hails,
// rate tests and unconnects and receives files into its current directory,
// until Q or Esc. `send` sends each FILE, a 288-byte descriptor and 4000-byte
// blocks, then unconnects and ends (status 0 when every FILE went).
//
// --pretend-extensions  the acknowledgement of a hello carries 0x0151 in
//                       its reserved word, as a peer of the extensions would
//                       answer; nothing else changes (a peer replaced by an
//                       older program while the other side was busy)
// --raw-header=W:P      the first FILE is announced by the bytes of file P
//                       in place of its descriptor, in a header whose
//                       reserved word is W; its blocks follow as usual
//
// LOG gets one line a packet, in the order they cross:
//   rx|tx rc=R command=C arg=A units=U unit_size=S reserved=0xWWWW serial=N
//         crc=0xCCCCCCCC checksum=0xKK payload=HEX
// rc is pkt_send's or pkt_recv's result; the payload is the bytes as they
// crossed (whole units), logged for a packet that arrived or went whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pecp/packet.h"
#include "pecp/pattern.h"
#include "platform/platform.h"

namespace {

constexpr std::int32_t kBlockSize = 4000;
constexpr std::int32_t kInfoSize = 288;
constexpr std::int32_t kPathSize = 260;
// Every receive area: a 4000-byte block rounded up to whole units.
constexpr std::int32_t kAreaSize = kBlockSize + 256;
constexpr std::uint32_t kWaitTicks = 4;
constexpr int kMaxRetries = 8;
constexpr std::uint16_t kPretendedAnswer = 0x0151;

constexpr int kErrSend = 7, kErrNoAck = 8, kErrRecv = 9, kErrFile = 10;
constexpr int kNoPeer = 1, kConnected = 2, kTested = 3;

std::FILE* g_log = nullptr;
bool g_pretend = false;
int g_state = kNoPeer;
std::uint32_t g_last_rx_serial = 0;
std::int32_t g_tx_blocks = 0, g_tx_fails = 0, g_tx_bytes = 0;
std::int32_t g_spinner = 0;

// ---------------------------------------------------------------- the record

void log_packet(const char* way, int rc, const pkt_header& h, const std::uint8_t* payload, std::int32_t length) {
    std::fprintf(g_log,
                 "%s rc=%d command=%u arg=%u units=%u unit_size=%u reserved=0x%04X serial=%u crc=0x%08X "
                 "checksum=0x%02X payload=",
                 way, rc, h.command, h.arg, h.units, h.unit_size, h.reserved, h.serial, h.crc, h.checksum);
    for (std::int32_t i = 0; payload != nullptr && i < length; ++i) std::fprintf(g_log, "%02x", payload[i]);
    std::fputc('\n', g_log);
    std::fflush(g_log);
}

int send_packet(pkt_header* h, const std::uint8_t* data, std::int32_t len) {
    const int r = pkt_send(h, data, len);
    log_packet("tx", r, *h, data, r == PECP_OK ? h->units * h->unit_size : 0);
    return r;
}

int receive_packet(pkt_header* h, std::uint8_t* data, std::int32_t* len) {
    *len = 0;
    const int r = pkt_recv(h, data, kAreaSize, len);
    log_packet("rx", r, *h, data, r == PECP_OK ? *len : 0);
    return r;
}

// ---------------------------------------------------------------- the acknowledged exchange

bool request_by(plat_ticks_t deadline) {
    (void)poll_until(pecp_peer_requests, deadline);
    return pecp_peer_requests();
}

int send_acked(pkt_header* h, const std::uint8_t* payload, std::int32_t len) {
    const auto expected = static_cast<std::uint8_t>(h->serial);
    int send_failures = 0, misses = 0;
    std::uint32_t window = kWaitTicks;
    pkt_header reply{};
    static std::uint8_t area[kAreaSize];
    for (;;) {
        if (send_packet(h, payload, len) != PECP_OK) {
            ++g_tx_fails;
            if (++send_failures > kMaxRetries) return kErrSend;
            continue;
        }
        for (;;) {
            if (!request_by(tick_deadline(plat_ticks(), window))) {
                window += kWaitTicks;
                break;
            }
            std::int32_t got = 0;
            if (receive_packet(&reply, area, &got) != PECP_OK || reply.command != PKT_ACK) break;
            if (reply.arg == expected) {
                ++g_tx_blocks;
                g_tx_bytes += len;
                return PECP_OK;
            }
            if (reply.arg > expected) break;
            // A late acknowledgement of an earlier packet: wait again.
        }
        if (++misses > kMaxRetries) return kErrNoAck;
        ++g_tx_fails;
    }
}

// The answer names the packet by the low byte of its serial; only a
// pretending peer's answer to a hello says anything in its reserved word.
void answer(bool good, const pkt_header& h) {
    pkt_header reply;
    pkt_init(&reply, good ? PKT_ACK : PKT_NAK);
    reply.arg = static_cast<std::uint8_t>(h.serial);
    if (good && g_pretend && h.command == PKT_HELLO) reply.reserved = kPretendedAnswer;
    (void)send_packet(&reply, nullptr, 0);
}

int recv_acked(pkt_header* h, std::uint8_t* payload, std::int32_t* len) {
    int misses = 0;
    std::uint32_t window = kWaitTicks;
    for (;;) {
        plat_ticks_t deadline = tick_deadline(plat_ticks(), window);
        while (!pecp_peer_requests()) {
            if (!tick_passed(plat_ticks(), deadline)) continue;
            window += kWaitTicks;
            deadline = tick_deadline(plat_ticks(), window);
            if (++misses > kMaxRetries) return kErrRecv;
        }
        const bool good = receive_packet(h, payload, len) == PECP_OK;
        if (!good) ++misses;
        answer(good, *h);
        // A retransmission of the packet delivered last (also what a failed
        // receive leaves in the header): answered again, not delivered.
        if (h->serial == g_last_rx_serial) {
            misses = 0;
            continue;
        }
        if (misses > kMaxRetries) return kErrRecv;
        if (!good) continue;
        g_last_rx_serial = h->serial;
        return PECP_OK;
    }
}

// ---------------------------------------------------------------- the console

void progress(const char* label, std::int32_t period) {
    static constexpr char kSpinner[4] = {'-', '\\', '|', '/'};
    if (period <= 0) {
        plat_printf("\r%78c\r", ' ');
        g_spinner = 0;
        return;
    }
    std::int32_t index = g_spinner / period;
    if (index > 3) index = 0;
    if (label != nullptr) plat_printf("\r%s %c\r", label, kSpinner[index]);
    else plat_printf("\r%c\r", kSpinner[index]);
    if (++g_spinner / period > 3) g_spinner = 0;
}

std::int32_t elapsed_ticks(plat_ticks_t t0) { return static_cast<std::int32_t>(tick_elapsed_nonzero(plat_ticks(), t0)); }

void done_line(const char* path, std::int32_t size, plat_ticks_t t0) {
    const std::int32_t ticks = elapsed_ticks(t0);
    plat_printf("Done! [%s] %d bytes, %.1f sec, %d KB/sec\n", path, size, ticks / 18.2, size / 1024 * 182 / ticks / 10);
}

const char* base_name(const char* path) {
    const char* name = path;
    if (((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':') name = path + 2;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// ---------------------------------------------------------------- the descriptor

void put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::int32_t get32(const std::uint8_t* at) {
    return static_cast<std::int32_t>(at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24);
}
enum : int { kCtimeAt = 260, kModeAt = 264, kMtimeAt = 268, kSizeAt = 272 };

std::int32_t block_count(std::int32_t size) { return size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0); }
std::int32_t block_length(std::int32_t size, std::int32_t k) {
    return k < size / kBlockSize ? kBlockSize : size % kBlockSize;
}

// ---------------------------------------------------------------- connecting

void connect() {
    g_state = kNoPeer;
    pecp_idle();
    if (!pecp_peer_done()) {
        plat_printf("No peer detected\n");
        return;
    }
    pkt_header hello;
    pkt_init_hello(&hello);
    const int r = send_acked(&hello, nullptr, 0);
    if (r == PECP_OK) g_state = kConnected;
    else plat_printf("Failed to connect to peer: code %4X\n", static_cast<unsigned>(r));
}

// 4000-byte test packets for 17 ticks: the rate.
std::int32_t rate_test() {
    static std::uint8_t buffer[kAreaSize];
    int good = 0, errors = 0;
    const plat_ticks_t start = plat_ticks();
    progress(nullptr, 0);
    while (tick_elapsed(plat_ticks(), start) <= 17) {
        pkt_header h;
        pkt_init(&h, PKT_TEST);
        h.units = static_cast<std::uint8_t>(kBlockSize / pecp_fifo_size);
        h.arg = static_cast<std::uint8_t>(pattern_fill(buffer, kBlockSize));
        const int r = send_acked(&h, buffer, kBlockSize);
        progress(nullptr, 16);
        if (r == PECP_OK) {
            ++good;
        } else if (++errors > kMaxRetries) {
            plat_printf("Too many errors rate testing: %4X\n", static_cast<unsigned>(r));
            if (g_state == kTested) g_state = kConnected;
            return 0;
        }
    }
    g_state = kTested;
    return good * 4000 / 1024 * 182 / 180;
}

// ---------------------------------------------------------------- sending

struct RawHeader {
    bool given = false;
    std::uint16_t word = 0;
    std::vector<std::uint8_t> payload;  // with room for the zero fill of whole units
    std::int32_t length = 0;            // the bytes that are the payload
};

int transmit(const char* path, const std::uint8_t* record, std::int32_t record_length, std::uint16_t word,
             std::int32_t size) {
    const char* name = base_name(path);
    static char stream[PLAT_STREAM_BUFFER];
    plat_file* file = plat_open_read(path, stream, sizeof stream);
    if (file == nullptr) {
        plat_printf("Transmit error cannot open, file: %s\n", name);
        return kErrFile;
    }
    pkt_header h;
    pkt_init(&h, PKT_FILE_HEADER);
    h.reserved = word;
    if (send_acked(&h, record, record_length) != PECP_OK) {
        plat_printf("Transmit header failed, file: %s\n", name);
        (void)plat_close(file);
        return kErrSend;
    }
    progress(nullptr, 0);
    static std::uint8_t block[kAreaSize];
    const std::int32_t blocks = block_count(size);
    for (std::int32_t k = 0; k < blocks; ++k) {
        const std::int32_t length = block_length(size, k);
        std::memset(block, 0, sizeof block);
        if (plat_read(file, block, static_cast<std::size_t>(length)) != static_cast<std::size_t>(length)) {
            plat_printf("Transmit file read failed, file: %s\n", name);
            (void)plat_close(file);
            return kErrFile;
        }
        pkt_init(&h, PKT_FILE_DATA);
        h.arg = static_cast<std::uint8_t>(k % 256);
        if (send_acked(&h, block, length) != PECP_OK) {
            plat_printf("Transmit data failed, block %d, file: %s\n", k, name);
            (void)plat_close(file);
            return kErrSend;
        }
        char label[kPathSize + 64];
        std::snprintf(label, sizeof label, "[%s] block %d/%d: ", name, k + 1, blocks);
        progress(label, 16);
    }
    (void)plat_close(file);
    return PECP_OK;
}

// The size when the file went out, else 0.
std::int32_t send_file(const char* path, const RawHeader& raw) {
    plat_file_stat st;
    if (plat_file_status(path, &st) != 0) {
        plat_printf("File I/O Error: cannot detect file %s\n", path);
        return 0;
    }
    if (st.is_directory) {
        plat_printf("File I/O Error: %s is not a file\n", path);
        return 0;
    }
    if (st.size == 0) {
        plat_printf("File I/O Error: file %s has size of zero\n", path);
        return 0;
    }
    // The descriptor's 32-bit fields take what they can hold.
    std::uint8_t record[kInfoSize + 256] = {};
    std::memcpy(record, path, std::strlen(path) + 1);
    put32(record + kCtimeAt, static_cast<std::uint32_t>(st.ctime));
    put32(record + kModeAt, st.mode);
    put32(record + kMtimeAt, static_cast<std::uint32_t>(st.mtime));
    put32(record + kSizeAt, static_cast<std::uint32_t>(st.size));
    const auto size = static_cast<std::int32_t>(st.size);

    const plat_ticks_t t0 = plat_ticks();
    const int r = raw.given ? transmit(path, raw.payload.data(), raw.length, raw.word, size)
                            : transmit(path, record, kInfoSize, 0, size);
    if (r == kErrFile) {
        plat_printf("File I/O Error: failed to transmit file %s\n", path);
        return 0;
    }
    if (r != PECP_OK) {
        plat_printf("Transmitting Error: failed to transmit file %s\n", path);
        return 0;
    }
    done_line(path, size, t0);
    return size;
}

// ---------------------------------------------------------------- receiving

int recv_file(const std::uint8_t* descriptor, const char* path) {
    const char* name = base_name(path);
    static char stream[PLAT_STREAM_BUFFER];
    plat_file* file = plat_open_write(path, stream, sizeof stream);
    if (file == nullptr) {
        plat_printf("Receive error cannot open file: %s\n", name);
        return kErrFile;
    }
    const std::int32_t size = get32(descriptor + kSizeAt);
    const std::int32_t blocks = block_count(size);
    progress(nullptr, 0);
    pkt_header h{};
    static std::uint8_t block[kAreaSize];
    for (std::int32_t i = 0; i < blocks; ++i) {
        const std::int32_t length = block_length(size, i);
        const int e = i % 256;
        for (;;) {
            std::int32_t got = 0;
            if (recv_acked(&h, block, &got) != PECP_OK) {
                plat_printf("Receive data failed, block %d, file: %s\n", i, name);
                (void)plat_close(file);
                return kErrRecv;
            }
            if (h.command != PKT_FILE_DATA) {
                plat_printf("Receive data command error, block %d, file: %s\n", i, name);
                (void)plat_close(file);
                return kErrRecv;
            }
            const int n = h.arg;
            if (n < e || (n == 255 && e == 0) || got < length) continue;
            break;
        }
        if (plat_write(file, block, static_cast<std::size_t>(length)) != static_cast<std::size_t>(length)) {
            plat_printf("Receive data write error, block %d, file: %s\n", i, name);
            (void)plat_close(file);
            return kErrFile;
        }
        char label[kPathSize + 64];
        std::snprintf(label, sizeof label, "[%s] block %d/%d: (%3d,%3d) ", name, i + 1, blocks, e, h.arg);
        progress(label, 16);
    }
    (void)plat_close(file);
    (void)plat_file_set_mode(path, static_cast<std::uint32_t>(get32(descriptor + kModeAt)) & 0x180);
    const std::int32_t mtime = get32(descriptor + kMtimeAt);
    (void)plat_file_set_times(path, mtime, mtime);
    return PECP_OK;
}

void serve_incoming() {
    static pkt_header h{};
    static std::uint8_t payload[kAreaSize];
    do {
        std::int32_t len = 0;
        const int r = recv_acked(&h, payload, &len);
        if (r != PECP_OK && h.command != PKT_TEST) {
            plat_printf("Packet receive error: cmd %d code %4X\n", h.command, static_cast<unsigned>(r));
            return;
        }
        const bool peer = g_state == kConnected || g_state == kTested;
        switch (h.command) {
            case PKT_TEST:
                if (g_state != kTested) plat_printf("Transfer rate testing (see transmitter)...\n");
                g_state = kTested;
                break;
            case PKT_HELLO:
                plat_printf(peer ? "Peer hails again from remote machine...\n" : "Peer hails from remote machine...\n");
                break;
            case PKT_BYE:
                plat_printf(peer ? "Unconnected from peer...\n" : "Duplicate unconnect packet received...\n");
                g_state = kNoPeer;
                break;
            case PKT_FILE_HEADER: {
                // The path field as it came, never read past its 260 bytes.
                char path[kPathSize];
                std::memcpy(path, payload, kPathSize - 1);
                path[kPathSize - 1] = '\0';
                const plat_ticks_t t0 = plat_ticks();
                const int got = recv_file(payload, path);
                if (got == kErrFile) plat_printf("File I/O Error: failed to receive file %s\n", path);
                else if (got != PECP_OK) plat_printf("Receiving Error: failed to receive file %s\n", path);
                else done_line(path, get32(payload + kSizeAt), t0);
                break;
            }
            default: break;  // acknowledged and dropped
        }
    } while (pecp_peer_requests());
}

void leave() {
    if (g_state == kConnected || g_state == kTested) {
        pkt_header bye;
        pkt_init_bye(&bye);
        (void)send_acked(&bye, nullptr, 0);
    }
    pecp_release();
    plat_printf("Bye.\n");
}

[[noreturn]] void usage() {
    plat_printf("usage: old_peer LOG receive [--pretend-extensions]\n"
                "       old_peer LOG send [--raw-header=WORD:PAYLOAD] FILE...\n");
    plat_exit(2);
}

bool read_whole(const char* path, std::vector<std::uint8_t>* bytes) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) bytes->push_back(static_cast<std::uint8_t>(c));
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) usage();
    const std::string role = argv[2];
    int first = 3;
    RawHeader raw;
    if (role == "receive" && argc == 4 && std::string(argv[3]) == "--pretend-extensions") {
        g_pretend = true;
        first = 4;
    } else if (role == "send" && argc > 3 && std::strncmp(argv[3], "--raw-header=", 13) == 0) {
        char* rest = nullptr;
        raw.word = static_cast<std::uint16_t>(std::strtoul(argv[3] + 13, &rest, 0));
        if (*rest != ':' || !read_whole(rest + 1, &raw.payload) || raw.payload.size() > static_cast<std::size_t>(kBlockSize)) usage();
        raw.length = static_cast<std::int32_t>(raw.payload.size());
        raw.payload.resize(kAreaSize, 0);
        raw.given = true;
        first = 4;
    }
    if ((role == "receive" && first != argc) || (role == "send" && first == argc) ||
        (role != "receive" && role != "send"))
        usage();
    g_log = std::fopen(argv[1], "w");
    if (g_log == nullptr) usage();

    plat_start();
    if (pecp_probe() != 0) {
        plat_printf("probe failed\n");
        plat_exit(1);
    }
    connect();
    if (g_state == kConnected) plat_printf("Transfer rate: %d KB/sec\n", rate_test());

    if (role == "send") {
        if (g_state != kTested) {
            plat_printf(g_state == kNoPeer ? "Cannot transmit, no peer detected.\n"
                                           : "Cannot transmit, cannot perform test transfer.\n");
            leave();
            plat_exit(1);
        }
        plat_printf("Transmitting %d files...\n", argc - first);
        bool all = true;
        const plat_ticks_t t0 = plat_ticks();
        std::int32_t sent = 0;
        for (int i = first; i < argc; ++i) {
            const std::int32_t size = send_file(argv[i], i == first ? raw : RawHeader{});
            sent += size;
            all = all && size > 0;
        }
        const std::int32_t ticks = elapsed_ticks(t0);
        plat_printf("Cumulative results...\nTotal packets sent:    %d\nTotal failed packets:  %d\n"
                    "Total bytes sent:      %d\nTotal time taken:      %.1f sec\nAverage transfer rate: %d KB/sec\n",
                    g_tx_blocks, g_tx_fails, g_tx_bytes, ticks / 18.2, sent / 1024 * 182 / ticks / 10);
        leave();
        plat_exit(all ? 0 : 1);
    }

    plat_printf(g_state == kNoPeer ? "Waiting for incoming connection...\n" : "Waiting for incoming data...\n");
    for (;;) {
        if (pecp_peer_requests()) {
            serve_incoming();
            continue;
        }
        if (!plat_key_ready()) continue;
        const int key = plat_key_read();
        if (key == 'q' || key == 'Q' || key == KEY_ESC) break;
    }
    leave();
    plat_exit(0);
}
