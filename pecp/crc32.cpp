// CRC-32 of a payload as the header carries it: reflected IEEE 802.3, started
// at 0xFFFFFFFF and not inverted at the end, so both machines compute the
// complement of the usual CRC-32.
#include "pecp/crc32_table.h"
#include "pecp/le_bytes.h"
#include "pecp/packet.h"

std::uint32_t crc32_block(const std::uint8_t* data, std::int32_t len) {
    const auto& t = CRC32_TABLES;
    std::uint32_t c = 0xFFFFFFFFu;
    // Eight bytes per step: the same register as eight steps of the byte loop.
    while (len >= 8) {
        std::uint32_t lo = c ^ load_le32(data);
        std::uint32_t hi = load_le32(data + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        data += 8;
        len -= 8;
    }
    while (len > 0) {
        c = (c >> 8) ^ t[0][(c ^ *data) & 0xFF];
        ++data;
        --len;
    }
    return c;
}
