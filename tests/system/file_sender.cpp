// A stand-in for a sending QRVL that can send what QRVL never does: a
// descriptor announcing any size, one whose path field has no terminating
// zero, one cut short; and a file abandoned after some of its blocks, as a
// sender does that gives up on a block, before it goes on with the next.
// Plugs into the cable of PECP_SIM like any program and sends, without a
// hello, each file named on its command line from its current directory:
// the descriptor in a PKT_FILE_HEADER, then the file's own bytes in
// acknowledged 4000-byte blocks numbered modulo 256.
//
//   file_sender ITEM...   ITEM is NAME[,size=N][,stop=K][,unterminated][,short]
//     size=N        the descriptor announces N bytes (any 32-bit value); the
//                   blocks are still the file's own
//     stop=K        only the first K blocks are sent
//     unterminated  the path field is NAME padded with 'x' to its 260 bytes
//     short         the descriptor goes as its first 100 bytes only
//
// One line per file: "NAME: sent N blocks" (all the announced blocks
// acknowledged), "NAME: stopped after N of M blocks", "NAME: header failed,
// code R" or "NAME: block K failed, code R".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "pecp/packet.h"
#include "platform/platform.h"
#include "transfer/transfer.h"

namespace {

struct Item {
    std::string name;
    bool sized = false;
    std::int32_t size = 0;
    std::int32_t stop = -1;  // all blocks
    bool unterminated = false;
    bool cut = false;
};

bool parse(const std::string& arg, Item* item) {
    std::size_t at = arg.find(',');
    item->name = arg.substr(0, at);
    while (at != std::string::npos) {
        const std::size_t next = arg.find(',', at + 1);
        const std::string option = arg.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (option.rfind("size=", 0) == 0) {
            item->sized = true;
            item->size = static_cast<std::int32_t>(std::strtoll(option.c_str() + 5, nullptr, 0));
        } else if (option.rfind("stop=", 0) == 0) {
            item->stop = static_cast<std::int32_t>(std::strtol(option.c_str() + 5, nullptr, 10));
        } else if (option == "unterminated") {
            item->unterminated = true;
        } else if (option == "short") {
            item->cut = true;
        } else {
            return false;
        }
        at = next;
    }
    return !item->name.empty();
}

void put_le32(std::uint8_t* at, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The descriptor on the wire: path (260 bytes), ctime, mode, mtime, size
// (32-bit little-endian), 12 spare bytes.
void describe(const Item& item, std::int32_t size, std::uint8_t* wire) {
    std::string path = item.name;
    if (item.unterminated) path.resize(FILE_PATH_SIZE, 'x');
    std::memcpy(wire, path.data(), std::min<std::size_t>(path.size(), FILE_PATH_SIZE));
    constexpr std::int32_t kTime = 1234567890;
    put_le32(wire + 260, kTime);
    put_le32(wire + 264, 0100644);
    put_le32(wire + 268, kTime);
    put_le32(wire + 272, size);
}

// Sends one item; its line is out.
void send_item(const Item& item) {
    std::ifstream in(item.name, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto real_size = static_cast<std::int32_t>(bytes.size());
    const std::int32_t announced = item.sized ? item.size : real_size;
    const char* name = item.name.c_str();

    static std::uint8_t area[XFER_AREA_SIZE];
    std::memset(area, 0, sizeof area);
    describe(item, announced, area);
    pkt_header hdr;
    pkt_init(&hdr, PKT_FILE_HEADER);
    int r = send_acked(&hdr, area, item.cut ? 100 : FILE_INFO_SIZE);
    if (r != PECP_OK) {
        plat_printf("%s: header failed, code %d\n", name, r);
        return;
    }
    std::int32_t blocks = block_count_of(real_size);
    if (item.stop >= 0 && item.stop < blocks) blocks = item.stop;
    for (std::int32_t k = 0; k < blocks; ++k) {
        const std::int32_t length = block_length(real_size, k);
        std::memset(area, 0, sizeof area);
        std::memcpy(area, bytes.data() + static_cast<std::size_t>(k) * FILE_BLOCK_SIZE, static_cast<std::size_t>(length));
        pkt_init(&hdr, PKT_FILE_DATA);
        hdr.arg = static_cast<std::uint8_t>(k % 256);
        r = send_acked(&hdr, area, length);
        if (r != PECP_OK) {
            plat_printf("%s: block %d failed, code %d\n", name, k, r);
            return;
        }
    }
    const std::int32_t owed = announced > 0 ? block_count_of(announced) : 0;
    if (blocks == owed) {
        plat_printf("%s: sent %d blocks\n", name, blocks);
    } else {
        plat_printf("%s: stopped after %d of %d blocks\n", name, blocks, owed);
    }
}

}  // namespace

int main(int argc, char** argv) {
    plat_start();
    Item items[16];
    const int count = argc - 1;
    if (count < 1 || count > 16) {
        plat_puts("usage: file_sender NAME[,size=N][,stop=K][,unterminated][,short]...");
        plat_exit(1);
    }
    for (int i = 0; i < count; ++i) {
        if (!parse(argv[i + 1], &items[i])) {
            plat_printf("bad item: %s\n", argv[i + 1]);
            plat_exit(1);
        }
    }
    if (pecp_probe() != 0) {
        plat_puts("probe failed");
        plat_exit(1);
    }
    pecp_idle();
    for (int i = 0; i < count; ++i) send_item(items[i]);
    plat_exit(0);
}
