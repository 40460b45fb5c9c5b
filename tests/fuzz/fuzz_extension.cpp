// The decoders of the extension records (the extended file header, the
// hold report, the start decision and the hole run) on any bytes and any
// length: nothing is read past the length given (each record is copied to
// a buffer of exactly that many bytes), whatever decodes keeps the limits
// the wire format sets, encodes again to the very bytes of every field it
// came from, and decodes from those to the same fields. A record that
// decodes still decodes, to the same fields, once a sender has rounded its
// payload up to whole FIFO units with zeros.
//
// Input: [record][unit][bytes...]. `record` % 4 picks the decoder; `unit`
// (1 to 255, 0 as 1) is the FIFO depth the payload is rounded up to.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transfer/extension.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool same(const ext_header& a, const ext_header& b) {
    return a.kind == b.kind && a.mode == b.mode && a.size == b.size && a.mtime == b.mtime &&
           a.mtime_ns == b.mtime_ns && a.ctime == b.ctime && a.flags == b.flags &&
           a.path_length == b.path_length && a.piece_length == b.piece_length &&
           std::memcmp(a.piece, b.piece, a.piece_length) == 0;
}
bool same(const ext_hold& a, const ext_hold& b) {
    return a.kind == b.kind && a.final == b.final && a.held == b.held && a.hashed == b.hashed &&
           std::memcmp(a.hash, b.hash, sizeof a.hash) == 0;
}
bool same(const ext_start& a, const ext_start& b) { return a.kind == b.kind && a.offset == b.offset; }
bool same(const ext_hole& a, const ext_hole& b) { return a.first == b.first && a.count == b.count; }

// Byte ranges [from, to) of a record that hold fields; the rest is zero on
// the wire and no receiver reads it.
struct span {
    std::int32_t from;
    std::int32_t to;
};
template <typename Spans>
bool same_fields(const std::uint8_t* a, const std::uint8_t* b, const Spans& fields) {
    for (const span& f : fields)
        if (std::memcmp(a + f.from, b + f.from, static_cast<std::size_t>(f.to - f.from)) != 0)
            return false;
    return true;
}

// The payload in a buffer of exactly `length` bytes, so that AddressSanitizer
// sees any read past it.
std::vector<std::uint8_t> exactly(const std::uint8_t* bytes, std::size_t given, std::size_t length) {
    std::vector<std::uint8_t> v(length, 0);
    if (length > 0) std::memcpy(v.data(), bytes, given < length ? given : length);
    return v;
}

void header(const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& rounded) {
    const auto length = static_cast<std::int32_t>(in.size());
    ext_header h;
    if (!ext_header_decode(in.data(), length, &h)) return;
    // The limits of the format, and a piece wholly inside the payload.
    check(h.size >= 0 && h.mtime_ns < 1000000000u);
    check(h.path_length >= 1 && h.path_length <= EXT_PATH_MAX && h.piece_length <= h.path_length);
    check(h.kind == entry_kind::file || (h.kind == entry_kind::directory && h.size == 0));
    check(h.piece >= in.data() + XH_RECORD_AT + XH_FIXED && h.piece + h.piece_length <= in.data() + in.size());
    // A small file's bytes carried inline lie wholly inside the payload too,
    // right after a whole path.
    const bool inline_data = (h.flags & XH_INLINE) != 0;
    check(inline_data == (h.data != nullptr));
    const bool packed = (h.flags & XH_PACKED) != 0;
    check(!packed || inline_data);
    if (inline_data) {
        check(h.kind == entry_kind::file && h.piece_length == h.path_length && h.data == h.piece + h.piece_length);
        check(h.data_length == (packed ? in.data() + in.size() - h.data : h.size));
        check(h.data_length <= in.data() + in.size() - h.data);
        check(!packed || (h.size >= 1 && h.size <= 4000 && h.data_length >= 1));
    }
    // Again from an encoding into exactly the room it says it needs.
    const std::int64_t data_room = inline_data ? h.data_length : 0;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(XH_RECORD_AT + XH_FIXED + h.piece_length + data_room));
    const std::int32_t n = ext_header_encode(h, reinterpret_cast<const char*>(h.piece), out.data(), h.data);
    check(n == static_cast<std::int32_t>(out.size()));
    check(same_fields(in.data(), out.data(), std::array<span, 2>{{{0, 1}, {XH_RECORD_AT, n}}}));
    for (std::int32_t i = 1; i < XH_RECORD_AT; ++i) check(out[static_cast<std::size_t>(i)] == 0);
    ext_header back;
    check(ext_header_decode(out.data(), n, &back) && same(h, back));
    check(back.piece == out.data() + XH_RECORD_AT + XH_FIXED);
    if (inline_data) check(std::memcmp(back.data, h.data, static_cast<std::size_t>(h.data_length)) == 0);
    ext_header wide;
    check(ext_header_decode(rounded.data(), static_cast<std::int32_t>(rounded.size()), &wide));
    // The piece lies at the same place in either copy of the payload.
    check(wide.piece - rounded.data() == h.piece - in.data());
    wide.piece = h.piece;
    check(same(h, wide));
}

// A record of a fixed size: `size` bytes, its fields at `fields` and zeros
// at `zeros`; `fits` says whether decoded fields keep the format's limits.
template <typename Record>
struct fixed {
    std::int32_t size;
    bool (*decode)(const std::uint8_t*, std::int32_t, Record*);
    void (*encode)(const Record&, std::uint8_t*);
    bool (*fits)(const Record&);
    std::array<span, 2> fields;  // an empty one is {0, 0}
    span zeros;
};

template <typename Record>
void fixed_record(const fixed<Record>& f, const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& rounded) {
    Record r;
    if (!f.decode(in.data(), static_cast<std::int32_t>(in.size()), &r)) return;
    check(in.size() >= static_cast<std::size_t>(f.size) && f.fits(r));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(f.size));
    f.encode(r, out.data());
    check(same_fields(in.data(), out.data(), f.fields));
    for (std::int32_t i = f.zeros.from; i < f.zeros.to; ++i) check(out[static_cast<std::size_t>(i)] == 0);
    Record back;
    check(f.decode(out.data(), f.size, &back) && same(r, back));
    Record wide;
    check(f.decode(rounded.data(), static_cast<std::int32_t>(rounded.size()), &wide) && same(r, wide));
}

const fixed<ext_hold> kHold{XHOLD_SIZE, ext_hold_decode, ext_hold_encode,
                            [](const ext_hold& h) {
                                return h.held > 0 && h.hashed >= 0 && h.hashed <= h.held &&
                                       (!h.final || h.hashed == h.held);
                            },
                            {{{0, 2}, {8, XHOLD_SIZE}}}, {2, 8}};
const fixed<ext_start> kStart{XSTART_SIZE, ext_start_decode, ext_start_encode,
                              [](const ext_start& s) {
                                  return static_cast<std::uint8_t>(s.kind) <= static_cast<std::uint8_t>(start_kind::wait) &&
                                         s.offset >= 0;
                              },
                              {{{0, 1}, {8, XSTART_SIZE}}}, {1, 8}};
const fixed<ext_hole> kHole{XHOLE_SIZE, ext_hole_decode, ext_hole_encode,
                            [](const ext_hole& h) { return h.first >= 0 && h.count >= 1; },
                            {{{0, XHOLE_SIZE}, {0, 0}}}, {0, 0}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t record = data[0];
    const std::size_t unit = data[1] == 0 ? 1 : data[1];
    const std::size_t length = size - 2;
    const std::vector<std::uint8_t> in = exactly(data + 2, length, length);
    const std::vector<std::uint8_t> rounded = exactly(data + 2, length, (length + unit - 1) / unit * unit);
    switch (record % 4) {
        case 0: header(in, rounded); break;
        case 1: fixed_record(kHold, in, rounded); break;
        case 2: fixed_record(kStart, in, rounded); break;
        default: fixed_record(kHole, in, rounded); break;
    }
    return 0;
}
