// A stand-in for a sending QRVL that compresses what QRVL never would: a
// file announced in an extended header with its data compressed, whose
// first block (or second) makes more or fewer bytes than its place, is
// garbage, or is cut short. Plugs into the cable of PECP_SIM and sends,
// without a hello, each file named on its command line from its current
// directory, then its blocks in PKT_X_ZDATA packets of one stream.
//
//   zstd_sender ITEM...   ITEM is NAME[,CASE]
//     (none)     the file as QRVL sends it
//     more       block 0 makes 4001 bytes
//     fewer      block 0 makes 3000 bytes
//     garbage    block 0 is a compressed block of random bytes
//     cut        block 0 is its first half only, its header saying all
//     past       the header announces 4500 bytes: block 1 makes 4000
//     packed     the file (at most 4000 bytes) packed inside its header
//     packed-more    that, the header announcing a byte fewer than it makes
//     packed-garbage that, its block compressed random bytes
//
// One line per file: "NAME: sent N blocks", "NAME: header failed, code R"
// or "NAME: block K failed, code R"; packed, "NAME: sent inside its header"
// or "NAME: header answered W" (the answer's extension word, in hex).
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pecp/packet.h"
#include "platform/platform.h"
#include "transfer/extension.h"
#include "transfer/transfer.h"
#include "transfer/zblock.h"

namespace {

// Compresses `bytes` as the next block of a stream of QRVL's settings, as
// one flush, whatever its length: what a sender of ours never sends.
std::vector<std::uint8_t> flushed(ZSTD_CCtx* c, const std::uint8_t* bytes, std::size_t size, bool first) {
    std::vector<std::uint8_t> out(ZSTD_compressBound(size) + 16);
    ZSTD_inBuffer in{bytes, size, 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_flush) != 0) {
    }
    const std::size_t skip = first ? sizeof ZB_FRAME_HEADER : 0;
    return std::vector<std::uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(skip),
                                     out.begin() + static_cast<std::ptrdiff_t>(o.pos));
}

ZSTD_CCtx* new_stream() {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, ZB_LEVEL);
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, ZB_WINDOW_LOG);
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    return c;
}

// A small file packed inside its header: one zstd block of a stream of its own.
void send_packed(const std::string& name, const std::string& file, const std::string& kind) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    ZSTD_CCtx* c = new_stream();
    std::vector<std::uint8_t> block = flushed(c, bytes, file.size(), true);
    ZSTD_freeCCtx(c);
    if (kind == "packed-garbage") {
        std::mt19937 g(9);
        for (std::size_t i = 3; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(g());
    }
    ext_header h;
    h.size = static_cast<std::int64_t>(file.size()) - (kind == "packed-more" ? 1 : 0);
    h.mode = 0100644;
    h.mtime = 1234567890;
    h.flags = XH_INLINE | XH_PACKED;
    h.path_length = h.piece_length = static_cast<std::uint16_t>(name.size());
    h.data_length = static_cast<std::int32_t>(block.size());
    static std::uint8_t area[XFER_AREA_SIZE];
    std::memset(area, 0, sizeof area);
    const std::int32_t used = ext_header_encode(h, name.c_str(), area, block.data());
    pkt_header hdr;
    pkt_init(&hdr, PKT_FILE_HEADER);
    hdr.reserved = ext_word(EXT_FILES);
    std::uint16_t word = 0;
    const int r = send_acked(&hdr, area, used, &word);
    if (r == PECP_OK && word == ext_word(XH_READY)) {
        plat_printf("%s: sent inside its header\n", name.c_str());
    } else {
        plat_printf("%s: header answered %04x, code %d\n", name.c_str(), word, r);
    }
}

void send_item(const std::string& name, const std::string& kind) {
    std::ifstream in(name, std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    if (kind.rfind("packed", 0) == 0) {
        send_packed(name, file, kind);
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    ext_header h;
    h.size = kind == "past" ? 4500 : static_cast<std::int64_t>(file.size());
    h.mode = 0100644;
    h.mtime = 1234567890;
    h.flags = XH_COMPRESSED;
    h.path_length = h.piece_length = static_cast<std::uint16_t>(name.size());
    static std::uint8_t area[XFER_AREA_SIZE];
    std::memset(area, 0, sizeof area);
    const std::int32_t used = ext_header_encode(h, name.c_str(), area);
    pkt_header hdr;
    pkt_init(&hdr, PKT_FILE_HEADER);
    hdr.reserved = ext_word(EXT_FILES);
    std::uint16_t word = 0;
    int r = send_acked(&hdr, area, used, &word);
    if (r != PECP_OK || word != ext_word(XH_READY)) {
        plat_printf("%s: header failed, code %d\n", name.c_str(), r);
        return;
    }
    ZSTD_CCtx* c = new_stream();
    const std::int64_t blocks = ext_block_count(h.size);
    std::int64_t k = 0;
    for (; k < blocks; ++k) {
        const std::size_t at = static_cast<std::size_t>(k) * 4000;
        std::size_t length = std::min<std::size_t>(4000, file.size() - at);
        if (k == 0 && kind == "more") length = 4001;
        if (k == 0 && kind == "fewer") length = 3000;
        std::vector<std::uint8_t> block = flushed(c, bytes + at, length, k == 0);
        if (k == 0 && kind == "garbage") {
            std::mt19937 g(7);
            for (std::size_t i = 3; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(g());
        }
        if (k == 0 && kind == "cut") block.resize(block.size() / 2);
        std::memset(area, 0, sizeof area);
        std::memcpy(area, block.data(), block.size());
        pkt_init(&hdr, PKT_X_ZDATA);
        hdr.reserved = ext_word(static_cast<std::uint8_t>(zb_form::zstd));
        hdr.arg = static_cast<std::uint8_t>(k % 256);
        r = send_acked(&hdr, area, static_cast<std::int32_t>(block.size()));
        if (r != PECP_OK) break;
    }
    ZSTD_freeCCtx(c);
    if (k < blocks) {
        plat_printf("%s: block %lld failed, code %d\n", name.c_str(), static_cast<long long>(k), r);
    } else {
        plat_printf("%s: sent %lld blocks\n", name.c_str(), static_cast<long long>(blocks));
    }
}

}  // namespace

int main(int argc, char** argv) {
    plat_start();
    if (argc < 2) {
        plat_puts("usage: zstd_sender NAME[,more|fewer|garbage|cut|past|packed|packed-more|packed-garbage]...");
        plat_exit(1);
    }
    if (pecp_probe() != 0) {
        plat_puts("probe failed");
        plat_exit(1);
    }
    pecp_idle();
    for (int i = 1; i < argc; ++i) {
        const std::string item = argv[i];
        const std::size_t comma = item.find(',');
        send_item(item.substr(0, comma), comma == std::string::npos ? "" : item.substr(comma + 1));
    }
    plat_exit(0);
}
