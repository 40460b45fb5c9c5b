// File services over the host's POSIX calls. A path comes from a user's
// command line or from the peer, so it goes to open(), stat(), chmod() and
// utimensat() as it is and to nothing else: no shell, no expansion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr std::uint32_t kOwnerWrite = 0x80;
constexpr mode_t kNewFileMode = 0666;  // before the umask, as a shell's ">" creates

std::FILE* stream_of(plat_file* file) { return reinterpret_cast<std::FILE*>(file); }

plat_file* open_stream(const char* path, int flags, const char* stdio_mode, char* buffer,
                       std::size_t buffer_size) {
    if (path == nullptr) return nullptr;
    int fd = open(path, flags | O_CLOEXEC | O_NOCTTY, kNewFileMode);
    if (fd < 0) return nullptr;
    std::FILE* stream = fdopen(fd, stdio_mode);
    if (stream == nullptr) {
        close(fd);
        return nullptr;
    }
    std::size_t size = buffer_size < PLAT_STREAM_BUFFER ? buffer_size : PLAT_STREAM_BUFFER;
    if (buffer != nullptr && size > 0)
        std::setvbuf(stream, buffer, _IOFBF, size);
    return reinterpret_cast<plat_file*>(stream);
}

}  // namespace

int plat_file_status(const char* path, plat_file_stat* info) {
    if (path == nullptr || info == nullptr || strnlen(path, PLAT_PATH_LIMIT) >= PLAT_PATH_LIMIT) return -1;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    info->mode = static_cast<std::uint32_t>(st.st_mode);
    info->is_directory = S_ISDIR(st.st_mode);
    info->size = static_cast<std::int64_t>(st.st_size);
    info->mtime = static_cast<std::int64_t>(st.st_mtime);
    info->ctime = static_cast<std::int64_t>(st.st_ctime);
    return 0;
}

int plat_file_set_mode(const char* path, std::uint32_t mode) {
    if (path == nullptr) return -1;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    mode_t bits = st.st_mode & 07777;
    bits = (mode & kOwnerWrite) ? (bits | S_IWUSR) : (bits & ~kWriteBits);
    return chmod(path, bits) == 0 ? 0 : -1;
}

int plat_file_set_times(const char* path, std::int64_t atime, std::int64_t mtime) {
    if (path == nullptr) return -1;
    timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    return utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : -1;
}

plat_file* plat_open_read(const char* path, char* buffer, std::size_t buffer_size) {
    return open_stream(path, O_RDONLY, "rb", buffer, buffer_size);
}

plat_file* plat_open_write(const char* path, char* buffer, std::size_t buffer_size) {
    return open_stream(path, O_WRONLY | O_CREAT | O_TRUNC, "wb", buffer, buffer_size);
}

std::size_t plat_read(plat_file* file, void* bytes, std::size_t count) {
    if (file == nullptr || (bytes == nullptr && count != 0)) return 0;
    return std::fread(bytes, 1, count, stream_of(file));
}

std::size_t plat_write(plat_file* file, const void* bytes, std::size_t count) {
    if (file == nullptr || (bytes == nullptr && count != 0)) return 0;
    return std::fwrite(bytes, 1, count, stream_of(file));
}

int plat_close(plat_file* file) {
    if (file == nullptr) return -1;
    return std::fclose(stream_of(file)) == 0 ? 0 : -1;
}

const char* plat_base_name(const char* path) {
    if (path == nullptr) return "";
    const char* name = path;
    if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':')
        name = path + 2;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}
