// Positioning a stream: a resumed file is read from where the peer's
// verified copy ends.
#include <cstdio>

#include "platform/platform.h"

int plat_seek(plat_file* file, std::int64_t offset) {
    if (file == nullptr || offset < 0) return -1;
    return fseeko(reinterpret_cast<std::FILE*>(file), static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}
