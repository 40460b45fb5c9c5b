// File services over the host's POSIX calls. A path comes from a user's
// command line or from the peer, so it goes to open(), stat(), chmod() and
// utimensat() as it is and to nothing else: no shell, no expansion.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

constexpr mode_t kNewFileMode = 0666;  // before the umask, as a shell's ">" creates

std::FILE* stream_of(plat_file* file) { return reinterpret_cast<std::FILE*>(file); }

plat_file* open_stream(const char* path, int flags, const char* stdio_mode, char* buffer,
                       std::size_t buffer_size) {
    if (path == nullptr) return nullptr;
    int fd = open(path, flags | O_CLOEXEC | O_NOCTTY, kNewFileMode);
    if (fd < 0) return nullptr;
    return plat_detail::stream_over(fd, stdio_mode, buffer, buffer_size);
}

}  // namespace

plat_file* plat_detail::stream_over(int fd, const char* stdio_mode, char* buffer, std::size_t buffer_size) {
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

plat_file* plat_detail::open_regular_at(int dir, const char* name, int flags, const char* stdio_mode, char* buffer,
                                        std::size_t buffer_size) {
    // Without O_NONBLOCK the open of a FIFO would wait for a writer.
    const int fd = openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, kNewFileMode);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
        close(fd);
        return nullptr;
    }
    return stream_over(fd, stdio_mode, buffer, buffer_size);
}

std::uint32_t plat_detail::new_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return kNewFileMode & ~mask;
}

std::uint32_t plat_detail::mode_with_owner_write(std::uint32_t on_disk, std::uint32_t mode) {
    constexpr std::uint32_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
    constexpr std::uint32_t kOwnerWrite = 0x80;
    const std::uint32_t bits = on_disk & 07777;
    return (mode & kOwnerWrite) ? (bits | S_IWUSR) : (bits & ~kWriteBits);
}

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
    return chmod(path, plat_detail::mode_with_owner_write(st.st_mode, mode)) == 0 ? 0 : -1;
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

// A hole in place of the zeros: the stream's buffer goes out first, then the
// position moves on. The file's size follows at once (ftruncate never
// shrinks it here, and grows it with a hole), so a file that ends in zeros
// has its whole size whether or not anything is written after them.
int plat_skip_zeros(plat_file* file, std::int64_t count) {
    if (file == nullptr || count < 0) return -1;
    std::FILE* stream = stream_of(file);
    if (std::fflush(stream) != 0) return -1;
    const off_t at = ftello(stream);
    if (at < 0 || count > INT64_MAX - at) return -1;
    const off_t end = at + count;
    if (fseeko(stream, end, SEEK_SET) != 0) return -1;
    struct stat st;
    const int fd = fileno(stream);
    if (fstat(fd, &st) != 0) return -1;
    if (st.st_size < end && ftruncate(fd, end) != 0) return -1;
    return 0;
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

namespace {

// The replacement files open now, for a program that a signal ends: each
// one's directory (AT_FDCWD for a path of its own) and name, marked in use
// only once whole, so that a handler running at any moment removes only
// complete names. unlinkat() is async-signal-safe.
struct Unplaced {
    int dir;
    char name[PLAT_TEMP_PATH_SIZE];
    volatile std::sig_atomic_t in_use;
};
Unplaced g_unplaced[4];

}  // namespace

void plat_detail::note_unplaced(int dir, const char* name) {
    const std::size_t length = std::strlen(name);
    if (length >= PLAT_TEMP_PATH_SIZE) return;
    for (Unplaced& u : g_unplaced) {
        if (u.in_use) continue;
        u.dir = dir;
        std::memcpy(u.name, name, length + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        u.in_use = 1;
        return;
    }
}

void plat_detail::forget_unplaced(int dir, const char* name) {
    for (Unplaced& u : g_unplaced)
        if (u.in_use && u.dir == dir && std::strcmp(u.name, name) == 0) u.in_use = 0;
}

void plat_detail::remove_unplaced_replacements() {
    for (Unplaced& u : g_unplaced)
        if (u.in_use) {
            unlinkat(u.dir, u.name, 0);
            u.in_use = 0;
        }
}

// A new file at `name` in `dir`, whose last six letters (XXXXXX) are made
// up until the name is free, as mkstemp() does: on the virtual clock from
// the world's seed, so that a run is the same run to the last name it
// makes, else from the kernel's random source.
int plat_detail::make_temp_at(int dir, char* name) {
    static std::uint64_t made = 0;
    constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr std::uint64_t kSaltTemp = 0x74656d70;  // "temp"
    const std::size_t length = std::strlen(name);
    if (length < 6) return -1;
    char* letters = name + length - 6;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::uint64_t draw = 0;
        if (g_virtual_time != nullptr) draw = g_virtual_time->draw(kSaltTemp + made++);
        else if (getrandom(&draw, sizeof draw, 0) != static_cast<ssize_t>(sizeof draw)) return -1;
        for (int i = 0; i < 6; ++i, draw /= sizeof kLetters - 1) letters[i] = kLetters[draw % (sizeof kLetters - 1)];
        const int fd = openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// A read-only copy is one whose owner-write bit is clear, the state a
// sender's read-only attribute leaves behind. It stays for every user:
// access() alone would let root through, and root is who drives a real
// port. A link at the name is no refusal: it is replaced, not written
// through.
bool plat_detail::replacement_refused(int dir, const char* name, std::uint32_t* bits) {
    *bits = new_file_mode();
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return false;
    if (S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) == 0 || faccessat(dir, name, W_OK, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    *bits = st.st_mode & 07777;
    return false;
}

plat_file* plat_open_replacement(const char* target, char* temp, char* buffer, std::size_t buffer_size) {
    if (target == nullptr || temp == nullptr || *target == '\0') return nullptr;
    std::uint32_t bits = 0;
    if (plat_detail::replacement_refused(AT_FDCWD, target, &bits)) return nullptr;
    const char* slash = std::strrchr(target, '/');
    const int dir_length = slash == nullptr ? 0 : static_cast<int>(slash - target + 1);
    const char* name = target + dir_length;
    const int n = std::snprintf(temp, PLAT_TEMP_PATH_SIZE, "%.*s.%.*s.XXXXXX", dir_length, target,
                                static_cast<int>(plat_detail::kTempNameKept), name);
    if (n < 0 || static_cast<std::size_t>(n) >= PLAT_TEMP_PATH_SIZE) return nullptr;
    const int fd = plat_detail::make_temp_at(AT_FDCWD, temp);
    if (fd < 0) return nullptr;
    if (fchmod(fd, bits) != 0) {
        close(fd);
        unlink(temp);
        return nullptr;
    }
    plat_file* file = plat_detail::stream_over(fd, "wb", buffer, buffer_size);
    if (file == nullptr) unlink(temp);
    else plat_detail::note_unplaced(AT_FDCWD, temp);
    return file;
}

int plat_replace(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return -1;
    const int r = rename(from, to) == 0 ? 0 : -1;
    if (r == 0) plat_detail::forget_unplaced(AT_FDCWD, from);
    return r;
}

int plat_remove(const char* path) {
    if (path == nullptr) return -1;
    plat_detail::forget_unplaced(AT_FDCWD, path);
    return unlink(path) == 0 ? 0 : -1;
}
