// Scripted peers for the transfer layer's tests: the link library's packets
// driven by hand on a simulated PC (tests/pecp/forked_pcs.h), plus a console
// text that fits in a machine's report record.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "pecp/packet.h"
#include "platform/platform.h"
#include "transfer/transfer.h"

namespace peer {

// A console transcript inside a trivially copyable report. One longer than
// the record holds keeps its beginning and its end (half the record each)
// and the length of the whole, so a test can still judge how it started,
// how it ended and how much there was, however fast the machine printed.
struct Text {
    std::int64_t size;       // bytes in the whole transcript
    std::int32_t head_size;  // bytes kept from its beginning; the rest kept is its end
    bool cut;                // the transcript was longer than the record holds
    char bytes[32768];

    void set(const std::string& s) {
        size = static_cast<std::int64_t>(s.size());
        cut = s.size() > sizeof bytes;
        if (!cut) {
            head_size = static_cast<std::int32_t>(s.size());
            std::memcpy(bytes, s.data(), s.size());
            return;
        }
        constexpr std::size_t half = sizeof bytes / 2;
        head_size = static_cast<std::int32_t>(half);
        std::memcpy(bytes, s.data(), half);
        std::memcpy(bytes + half, s.data() + s.size() - half, half);
    }
    // The whole transcript; only its beginning and end when cut.
    std::string str() const { return head() + tail(); }
    std::string head() const { return std::string(bytes, static_cast<std::size_t>(head_size)); }
    std::string tail() const { return cut ? std::string(bytes + head_size, sizeof bytes / 2) : std::string(); }
};

inline std::uint8_t low_byte(std::uint32_t serial) { return static_cast<std::uint8_t>(serial & 0xFF); }

// Waits up to `seconds` of wall-clock time for the other side's request and
// takes its packet with pkt_recv into `area` (XFER_AREA_SIZE bytes). The
// pkt_recv result, or PECP_E_NOREQ when no request came. `seen_at`, when
// given, gets the tick count at which the request showed.
int take(pkt_header* hdr, std::uint8_t* area, std::int32_t* len, double seconds = 20, plat_ticks_t* seen_at = nullptr);

// A header-only answer, as recv_acked builds it, with `arg` as given.
int answer(std::uint8_t command, std::uint8_t arg);

// recv_acked into `area` (XFER_AREA_SIZE bytes) once the other side asks
// to send, waiting up to `seconds` for that; XFER_E_RECV when it never asks.
int recv_when_asked(pkt_header* hdr, std::uint8_t* area, std::int32_t* len,
                    orphan_blocks orphans = orphan_blocks::accept, double seconds = 20);

// Serves the other side's packets as the program's waiting loop does, until
// it unconnects (or stays silent for a long while); what the console showed.
std::string serve_until_bye();

// Sends `hdr` with pkt_send and takes the answer with take(): the answer's
// header, or one with command 0xFF when none came.
pkt_header exchange(pkt_header* hdr, const std::uint8_t* payload, std::int32_t len);

}  // namespace peer
