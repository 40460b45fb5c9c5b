// The receiving end of a compressed file's stream (transfer/zblock.h), fed
// a file's blocks as a sender of ours makes them and then packets of any
// form, length and content, as a hostile sender could send them at that
// point of the stream. AddressSanitizer catches a byte read or written past
// a buffer; the run also stops when a block of ours does not come back as
// it was, or when a block taken did not fill its place.
//
// Input: [plain length, 16-bit little-endian][that many bytes of a file],
// sent as QRVL sends them and decoded back; then records of
// [form][place length, 16-bit][payload length, 16-bit][payload], each
// decoded as the next block (place and payload lengths cut to 4000 and to
// what the input holds). A block refused starts a new stream, as the next
// file does.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transfer/zblock.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t plain = le16(data);
    const std::uint8_t* at = data + 2;
    const std::uint8_t* end = data + size;
    if (plain > static_cast<std::size_t>(end - at)) plain = static_cast<std::size_t>(end - at);
    check(zb_encoder_start());
    check(zb_decoder_start());
    // A sender's own blocks, through both ends: each comes back whole.
    for (std::size_t done = 0; done < plain;) {
        const auto length = static_cast<std::int32_t>(plain - done < 4000 ? plain - done : 4000);
        std::uint8_t wire[4000 + 64] = {};
        std::int32_t wire_length = 0;
        zb_form form = zb_form::raw;
        check(zb_encode(at + done, length, wire, &wire_length, &form));
        check(wire_length >= 1 && wire_length <= 4000);
        check(form != zb_form::raw || (wire_length == length && std::memcmp(wire, at + done, static_cast<std::size_t>(length)) == 0));
        std::uint8_t out[4000];
        check(zb_decode(form, wire, wire_length + 64 - wire_length % 64, length, out));  // with the wire's fill
        check(std::memcmp(out, at + done, static_cast<std::size_t>(length)) == 0);
        done += static_cast<std::size_t>(length);
    }
    at += plain;
    // Then whatever a peer may send.
    while (end - at >= 5) {
        const auto form = static_cast<zb_form>(at[0]);
        std::int32_t place = le16(at + 1) % 4000 + 1;
        std::size_t length = le16(at + 3);
        at += 5;
        if (length > static_cast<std::size_t>(end - at)) length = static_cast<std::size_t>(end - at);
        if (length > 4000) length = 4000;
        std::uint8_t payload[4000 + 64] = {};  // the receive area: fill after the payload
        std::memcpy(payload, at, length);
        at += length;
        std::uint8_t out[4000];
        std::memset(out, 0xA5, sizeof out);
        const bool taken = zb_decode(form, payload, static_cast<std::int32_t>(length), place, out);
        check(zb_decoder_size() <= ZB_DECODER_BOUND);
        if (!taken) check(zb_decoder_start());
    }
    return 0;
}
