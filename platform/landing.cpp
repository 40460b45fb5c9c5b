// Where received files land. A received path is the peer's word, so it is
// resolved by the kernel beneath the receiving directory, one component at a
// time, each opened with O_NOFOLLOW | O_DIRECTORY from the one before: a
// symbolic link anywhere on the way, however it points, stops the walk, and
// no string is ever resolved again afterwards. Everything done to the entry
// (its temporary file, its part, its mode and times) is done relative to the
// directory the walk opened, by the *at() calls, none of them through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kNameMax = 255;
constexpr mode_t kNewDirMode = 0777;  // less the umask, as mkdir(1) creates
constexpr char kPartSuffix[] = ".qrvl-part";
constexpr std::size_t kPartSuffixLength = sizeof kPartSuffix - 1;

// The directory that holds the entry: opened for use as the base of *at()
// calls only, which needs no read permission on it.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The length of the component of a path that starts at `at`; 0 for a bad
// one: empty, ".", "..", longer than a name may be.
std::size_t next_component(const char* at) {
    const char* end = std::strchr(at, '/');
    const std::size_t length = end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at);
    const bool dots = (length == 1 && at[0] == '.') || (length == 2 && at[0] == '.' && at[1] == '.');
    if (length == 0 || length > kNameMax || dots) return 0;
    return length;
}

// The directory `name` in `dir`, created first when missing and `make`.
int open_dir_at(int dir, const char* name, bool make) {
    int fd = openat(dir, name, kDirFlags);
    if (fd < 0 && errno == ENOENT && make) {
        // EEXIST: made meanwhile by someone else; the open decides what it is.
        if (mkdirat(dir, name, kNewDirMode) != 0 && errno != EEXIST) return -1;
        fd = openat(dir, name, kDirFlags);
    }
    return fd;
}

// A part's name for the entry `name`: ".NAME.qrvl-part", or for a name too
// long for that a shortened one, "." + the name's first bytes + "~" + 16 hex
// digits of the FNV-1a hash of the whole name + ".qrvl-part". A shortened
// name is always kNameMax bytes long and a whole one shorter, so the two
// never meet.
void part_name(const char* name, char (&part)[kNameMax + 1]) {
    const std::size_t length = std::strlen(name);
    if (1 + length + kPartSuffixLength < kNameMax) {
        std::snprintf(part, sizeof part, ".%s%s", name, kPartSuffix);
        return;
    }
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char* p = name; *p != '\0'; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 0x100000001b3u;
    constexpr int kKept = static_cast<int>(kNameMax - 1 - 1 - 16 - kPartSuffixLength);
    std::snprintf(part, sizeof part, ".%.*s~%016llx%s", kKept, name, static_cast<unsigned long long>(hash),
                  kPartSuffix);
}

int status_of(const plat_landing& at, const char* name, struct stat* st) {
    if (at.dir < 0) return -1;
    return fstatat(at.dir, name, st, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

int plat_land(const char* path, bool make_dirs, plat_landing* at) {
    if (at == nullptr) return -1;
    plat_land_close(at);
    if (path == nullptr || strnlen(path, PLAT_TREE_PATH_MAX + 1) > PLAT_TREE_PATH_MAX) return -1;
    // The whole path is checked before anything is made: a bad component
    // at its end leaves no directory made for the ones before.
    for (const char* rest = path;;) {
        const std::size_t length = next_component(rest);
        if (length == 0) return -1;
        rest += length;
        if (*rest++ == '\0') break;
    }
    int dir = open(".", kDirFlags);
    for (const char* rest = path; dir >= 0;) {
        const std::size_t length = next_component(rest);
        char name[kNameMax + 1];
        std::memcpy(name, rest, length);
        name[length] = '\0';
        rest += length;
        if (*rest++ == '\0') {
            at->dir = dir;
            std::memcpy(at->name, name, length + 1);
            return 0;
        }
        const int below = open_dir_at(dir, name, make_dirs);
        close(dir);
        dir = below;
    }
    return -1;
}

void plat_land_close(plat_landing* at) {
    if (at == nullptr) return;
    (void)plat_land_remove_temp(at);
    if (at->dir >= 0) close(at->dir);
    at->dir = -1;
    at->name[0] = '\0';
}

int plat_land_query(const plat_landing& at, plat_file_info* info) {
    struct stat st;
    if (info == nullptr || status_of(at, at.name, &st) != 0) return -1;
    plat_detail::info_of(st, info);
    return 0;
}

plat_file* plat_land_open_replacement(plat_landing* at, char* buffer, std::size_t buffer_size) {
    if (at == nullptr || at->dir < 0 || at->temp[0] != '\0') return nullptr;
    std::uint32_t bits = 0;
    if (plat_detail::replacement_refused(at->dir, at->name, &bits)) return nullptr;
    std::snprintf(at->temp, sizeof at->temp, ".%.*s.XXXXXX", static_cast<int>(plat_detail::kTempNameKept), at->name);
    const int fd = plat_detail::make_temp_at(at->dir, at->temp);
    if (fd < 0) {
        at->temp[0] = '\0';
        return nullptr;
    }
    plat_detail::note_unplaced(at->dir, at->temp);
    if (fchmod(fd, bits) != 0) {
        close(fd);
        (void)plat_land_remove_temp(at);
        return nullptr;
    }
    plat_file* file = plat_detail::stream_over(fd, "wb", buffer, buffer_size);
    if (file == nullptr) (void)plat_land_remove_temp(at);
    return file;
}

int plat_land_replace(plat_landing* at) {
    if (at == nullptr || at->dir < 0 || at->temp[0] == '\0') return -1;
    if (renameat(at->dir, at->temp, at->dir, at->name) != 0) return -1;
    plat_detail::forget_unplaced(at->dir, at->temp);
    at->temp[0] = '\0';
    return 0;
}

int plat_land_remove_temp(plat_landing* at) {
    if (at == nullptr || at->temp[0] == '\0') return 0;
    plat_detail::forget_unplaced(at->dir, at->temp);
    const int r = unlinkat(at->dir, at->temp, 0) == 0 || errno == ENOENT ? 0 : -1;
    at->temp[0] = '\0';
    return r;
}

plat_file* plat_land_open_read(const plat_landing& at, char* buffer, std::size_t buffer_size) {
    if (at.dir < 0) return nullptr;
    return plat_detail::open_regular_at(at.dir, at.name, O_RDONLY, "rb", buffer, buffer_size);
}

int plat_land_set_mode(const plat_landing& at, std::uint32_t mode) {
    struct stat st;
    if (status_of(at, at.name, &st) != 0 || S_ISLNK(st.st_mode)) return -1;
    // With AT_SYMLINK_NOFOLLOW a link that took the name meanwhile is
    // refused, not followed.
    const mode_t bits = plat_detail::mode_with_owner_write(st.st_mode, mode);
    return fchmodat(at.dir, at.name, bits, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

// Both times become the modification time, as a file written at that
// moment would have them. A file system that cannot hold the second (ext4
// keeps 1901-12-13 to 2446, and clamps what lies outside without a word)
// shows it when the time is read back; its own granularity below the
// second is no failure.
int plat_land_set_times(const plat_landing& at, std::int64_t mtime, std::uint32_t mtime_ns) {
    if (at.dir < 0 || mtime_ns > 999'999'999u) return -1;
    const timespec when{static_cast<time_t>(mtime), static_cast<long>(mtime_ns)};
    const timespec times[2] = {when, when};
    if (utimensat(at.dir, at.name, times, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    struct stat st;
    if (status_of(at, at.name, &st) != 0) return -1;
    return st.st_mtim.tv_sec == when.tv_sec ? 0 : -1;
}

int plat_land_make_dir(const plat_landing& at) {
    if (at.dir < 0) return -1;
    if (mkdirat(at.dir, at.name, kNewDirMode) == 0) return 0;
    struct stat st;
    return errno == EEXIST && status_of(at, at.name, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

std::int64_t plat_land_part_size(const plat_landing& at) {
    char part[kNameMax + 1];
    part_name(at.name, part);
    struct stat st;
    if (status_of(at, part, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

plat_file* plat_land_open_part_read(const plat_landing& at, char* buffer, std::size_t buffer_size) {
    if (at.dir < 0) return nullptr;
    char part[kNameMax + 1];
    part_name(at.name, part);
    return plat_detail::open_regular_at(at.dir, part, O_RDONLY, "rb", buffer, buffer_size);
}

plat_file* plat_land_open_part_write(const plat_landing& at, std::int64_t keep, char* buffer,
                                     std::size_t buffer_size) {
    if (at.dir < 0 || keep < 0) return nullptr;
    char part[kNameMax + 1];
    part_name(at.name, part);
    plat_file* file = plat_detail::open_regular_at(at.dir, part, O_WRONLY | O_CREAT, "wb", buffer, buffer_size);
    if (file == nullptr) return nullptr;
    // Cut, never grown: bytes past what the part holds are not the sender's.
    const int fd = fileno(reinterpret_cast<std::FILE*>(file));
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < keep || ftruncate(fd, keep) != 0 ||
        std::fseek(reinterpret_cast<std::FILE*>(file), 0, SEEK_END) != 0) {
        plat_close(file);
        return nullptr;
    }
    return file;
}

// As a replacement, the part starts out in the entry's place with the
// entry's permission bits.
int plat_land_part_replace(const plat_landing& at) {
    if (at.dir < 0) return -1;
    char part[kNameMax + 1];
    part_name(at.name, part);
    struct stat st;
    std::uint32_t bits = 0;
    if (status_of(at, part, &st) != 0 || !S_ISREG(st.st_mode) ||
        plat_detail::replacement_refused(at.dir, at.name, &bits))
        return -1;
    if (status_of(at, at.name, &st) == 0 && !S_ISLNK(st.st_mode) &&
        fchmodat(at.dir, part, bits, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return renameat(at.dir, part, at.dir, at.name) == 0 ? 0 : -1;
}

int plat_land_remove_part(const plat_landing& at) {
    if (at.dir < 0) return -1;
    char part[kNameMax + 1];
    part_name(at.name, part);
    return unlinkat(at.dir, part, 0) == 0 || errno == ENOENT ? 0 : -1;
}
