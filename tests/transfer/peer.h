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

// A console transcript inside a trivially copyable report.
struct Text {
    std::int32_t size;
    bool cut;  // the transcript was longer than the record holds
    char bytes[32768];

    void set(const std::string& s) {
        cut = s.size() > sizeof bytes;
        size = static_cast<std::int32_t>(cut ? sizeof bytes : s.size());
        std::memcpy(bytes, s.data(), static_cast<std::size_t>(size));
    }
    std::string str() const { return std::string(bytes, static_cast<std::size_t>(size)); }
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
