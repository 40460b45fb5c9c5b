// What the original and the extended reception share: the blocks of one
// file taken in order into a stream on a landing, and its completion.
#pragma once

#include <cstdint>

#include "transfer/transfer.h"

// Where a file's blocks go, and what it becomes once they are all there.
struct file_sink {
    plat_landing* at = nullptr;
    plat_file* file = nullptr;  // a temporary file (or a part) beside the entry
    bool into_part = false;     // the stream is the entry's kept part, not a temporary file
    bool compressed = false;    // the data come in PKT_X_ZDATA blocks of one zstd stream
    std::int64_t size = 0;
    std::int64_t first_block = 0;  // where the data starts
    std::uint32_t mode = 0;
    std::int64_t mtime = 0;
    std::uint32_t mtime_ns = 0;
};

// The blocks from sink.first_block on, each acknowledged only once it is
// written, the last only once the whole file has taken the entry's place.
// PECP_OK with the file complete (and the stream closed), else the failure
// line is out (`name` is the base name shown). A file header in place of a
// block is acknowledged and kept in `next`.
int receive_blocks(file_sink& sink, const char* name, file_announcement* next);

// Makes a received file final: the stream's last bytes written, the entry
// replaced, its mode and time set. The stream is closed either way.
// PECP_OK, or the failure line is out.
int complete_file(file_sink& sink, const char* name);

// Keeps the descriptor of a file header whose payload is `length` bytes.
void announce(file_announcement* a, const std::uint8_t* payload, std::int32_t length);

// An extended file header, held unanswered by recv_acked: answered,
// received (or skipped, or refused) with its lines. `payload` is the
// dispatcher's; a header that comes in place of a block is kept in `next`.
void serve_ext_header(const pkt_header& hdr, const std::uint8_t* payload, std::int32_t length, file_announcement* next);
// A leading piece of a long path (PKT_X_NAME).
void take_name_piece(const std::uint8_t* payload, std::int32_t length);
// Drops the pieces taken so far: a hello starts a new conversation, whose
// first long path owes nothing to pieces of the one before.
void forget_name_pieces();
