// Positioning a stream: a resumed file is read from where the peer's
// verified copy ends, and a sparse file's holes are found without reading
// their zeros.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace {
std::FILE* stream_of(plat_file* file) { return reinterpret_cast<std::FILE*>(file); }
}  // namespace

int plat_seek(plat_file* file, std::int64_t offset) {
    if (file == nullptr || offset < 0) return -1;
    return fseeko(stream_of(file), static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}

int plat_flush(plat_file* file) {
    if (file == nullptr) return -1;
    return std::fflush(stream_of(file)) == 0 ? 0 : -1;
}

int plat_data_extent(plat_file* file, std::int64_t offset, std::int64_t* begin, std::int64_t* end) {
    if (file == nullptr || offset < 0 || begin == nullptr || end == nullptr) return -1;
    const int fd = fileno(stream_of(file));
    *begin = offset;
    *end = INT64_MAX;
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data >= 0) {
        *begin = data;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole >= 0) *end = hole;
    } else if (errno == ENXIO) {
        // Nothing but a hole from `offset` to the end.
        const off_t size = lseek(fd, 0, SEEK_END);
        if (size >= 0) *begin = *end = size;
    }
    // The stream reads on from `offset`: its buffer is dropped, its place set.
    return fseeko(stream_of(file), static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}
