// Sending one file: its status checked, a 288-byte descriptor announced in a
// PKT_FILE_HEADER, then the contents in acknowledged 4000-byte blocks
// numbered modulo 256, with a progress line after every block.
#include <cstdint>
#include <cstring>

#include "pecp/le_bytes.h"
#include "platform/platform.h"
#include "transfer/transfer.h"

namespace {

// A path as typed, for the console: as much of it as one console line holds.
constexpr std::size_t kShownPathSize = 512;
// The 32-bit size field: a file of 2 GiB or more cannot be announced.
constexpr std::int64_t kLargestFile = 0x7FFFFFFF;

// The nearest time a 32-bit descriptor field holds.
std::int64_t clamped_time(std::int64_t t) {
    return t > INT32_MAX ? INT32_MAX : t < INT32_MIN ? INT32_MIN : t;
}

enum : std::size_t { kCtimeAt = 260, kModeAt = 264, kMtimeAt = 268, kSizeAt = 272, kSpareAt = 276 };

}  // namespace

void file_info_encode(const file_info& info, std::uint8_t wire[FILE_INFO_SIZE]) {
    std::memcpy(wire, info.path, FILE_PATH_SIZE);
    store_le32(wire + kCtimeAt, static_cast<std::uint32_t>(info.ctime));
    store_le32(wire + kModeAt, info.mode);
    store_le32(wire + kMtimeAt, static_cast<std::uint32_t>(info.mtime));
    store_le32(wire + kSizeAt, static_cast<std::uint32_t>(info.size));
    std::memset(wire + kSpareAt, 0, FILE_INFO_SIZE - kSpareAt);
}

void file_info_decode(file_info* info, const std::uint8_t wire[FILE_INFO_SIZE]) {
    std::memcpy(info->path, wire, FILE_PATH_SIZE);
    info->ctime = static_cast<std::int32_t>(load_le32(wire + kCtimeAt));
    info->mode = load_le32(wire + kModeAt);
    info->mtime = static_cast<std::int32_t>(load_le32(wire + kMtimeAt));
    info->size = static_cast<std::int32_t>(load_le32(wire + kSizeAt));
}

int transmit_file(const file_info& info) {
    // The name as the receiver shows it: a control character in it reaches
    // neither console.
    char shown[FILE_PATH_SIZE];
    printable_path(info.path, shown);
    const char* name = plat_base_name(shown);
    plat_file* file = plat_open_read(info.path, file_buffer, sizeof file_buffer);
    if (file == nullptr) {
        report_formatted("Transmit error cannot open, file: %s\n", name);
        return XFER_E_FILE;
    }

    // Both buffers have room for the bytes that round a payload up to whole
    // FIFO units; they go out as zeros, never as an earlier block's bytes.
    std::uint8_t record[FILE_INFO_SIZE + PECP_FIFO_MAX_UNIT] = {};
    file_info_encode(info, record);
    pkt_header hdr;
    pkt_init(&hdr, PKT_FILE_HEADER);
    const std::int32_t blocks = block_count_of(info.size);
    if (send_acked(&hdr, record, FILE_INFO_SIZE) != PECP_OK) {
        report_formatted("Transmit header failed, file: %s\n", name);
        (void)plat_close(file);
        return XFER_E_SEND;
    }

    show_progress(nullptr, 0);
    std::uint8_t block[XFER_AREA_SIZE];
    for (std::int32_t k = 0; k < blocks; ++k) {
        const std::int32_t length = block_length(info.size, k);
        if (plat_read(file, block, static_cast<std::size_t>(length)) != static_cast<std::size_t>(length)) {
            report_formatted("Transmit file read failed, file: %s\n", name);
            (void)plat_close(file);
            return XFER_E_FILE;
        }
        std::memset(block + length, 0, sizeof block - static_cast<std::size_t>(length));
        pkt_init(&hdr, PKT_FILE_DATA);
        hdr.arg = static_cast<std::uint8_t>(k % 256);
        if (send_acked(&hdr, block, length) != PECP_OK) {
            report_formatted("Transmit data failed, block %d, file: %s\n", k, name);
            (void)plat_close(file);
            return XFER_E_SEND;
        }
        TX_file_bytes += length;
        char label[kLineSize];
        plat_snprintf(label, sizeof label, "[%s] block %d/%d: ", name, k + 1, blocks);
        show_progress(label, 16);
    }
    (void)plat_close(file);
    return PECP_OK;
}

std::int64_t send_file(const char* path) {
    char shown[kShownPathSize];
    printable_text(path, shown);
    plat_file_stat st;
    if (plat_file_status(path, &st) != 0) {
        report_formatted("File I/O Error: cannot detect file %s\n", shown);
        return 0;
    }
    if (st.is_directory) {
        report_formatted("File I/O Error: %s is not a file\n", shown);
        return 0;
    }
    if (st.size == 0) {
        report_formatted("File I/O Error: file %s has size of zero\n", shown);
        return 0;
    }
    if (st.size > kLargestFile) {
        report_formatted("File I/O Error: file %s is too large (2 GiB or more)\n", shown);
        return 0;
    }

    file_info info{};
    std::memcpy(info.path, path, std::strlen(path) + 1);  // the status query refused longer paths
    info.ctime = static_cast<std::int32_t>(clamped_time(st.ctime));
    info.mode = st.mode;
    info.mtime = static_cast<std::int32_t>(clamped_time(st.mtime));
    info.size = static_cast<std::int32_t>(st.size);
    // The descriptor's 32-bit time holds 1901-12-13 20:45:52 to 2038-01-19
    // 03:14:07 UTC: a time outside goes as the nearest of the two, and says so.
    if (info.mtime != st.mtime)
        report_formatted("Warning: time of file %s out of range, sent as %s UTC\n", shown,
                         info.mtime > 0 ? "2038-01-19 03:14:07" : "1901-12-13 20:45:52");

    const plat_ticks_t t0 = plat_ticks();
    const int r = transmit_file(info);
    if (r == XFER_E_FILE) {
        report_formatted("File I/O Error: failed to transmit file %s\n", shown);
        return 0;
    }
    if (r != PECP_OK) {
        report_formatted("Transmitting Error: failed to transmit file %s\n", shown);
        return 0;
    }
    report_done(shown, info.size, t0);
    return info.size;
}
