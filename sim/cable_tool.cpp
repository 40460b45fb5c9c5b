// The cable tool's view: this user's cables listed, one looked at without
// plugging in (mapped read-only: no lock taken, no byte moved), and one
// that no live program holds removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "sim/cable_object.h"
#include "sim/machine.h"

namespace sim {

namespace {

constexpr char kShmDir[] = "/dev/shm";  // where shm_open keeps its objects on Linux

// Opens cable `cable` of this user for the tool; -1 and one line in `error`
// when there is none or it is someone else's. (Root could open another
// user's: the owner is checked, not only the permission bits.)
int open_own_cable(std::string_view cable, int flags, std::string& error) {
    // Each message starts with this prefix, so a caller can print the error as it stands.
    const std::string what = "cable '" + std::string(cable) + "': ";
    if (!valid_cable_name(cable)) {
        error = what + "is not a cable name (1 to 64 letters, digits, '-', '_', '.')";
        return -1;
    }
    const std::string name = cable_object_name(cable);
    // Neither caller passes O_CREAT, so a missing cable stays missing and the mode of 0 is not
    // used.
    int fd = shm_open(name.c_str(), flags | O_CLOEXEC, 0);
    struct stat st;
    if (fd < 0) {
        // The object name begins with a slash, so plain concatenation gives its path.
        const std::string path = kShmDir + name;
        // stat needs no read permission on the file itself, so the owner can be learned even where
        // opening was refused.
        if (errno == EACCES && stat(path.c_str(), &st) == 0 && st.st_uid != geteuid())
            error = what + "belongs to another user";
        else if (errno == ENOENT)
            error = what + "no such cable";
        else
            error = what + "cannot open " + name + ": " + errno_text();
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        error = what + "cannot examine " + name + ": " + errno_text();
    } else if (st.st_uid != geteuid()) {
        error = what + "belongs to another user";
    } else {
        return fd;
    }
    // Only the refusals come here; on success the descriptor is the caller's to close.
    close(fd);
    return -1;
}

const char* end_letter(int end) { return end == 0 ? "A" : "B"; }

}  // namespace

// `ends` is filled only when the object passes the size, magic and version checks; `world` may be
// null when the caller does not want it.
bool inspect_cable(std::string_view cable, EndView (&ends)[2], std::string& error, CableWorldView* world) {
    int fd = open_own_cable(cable, O_RDONLY, error);
    if (fd < 0) return false;
    const std::string what = "cable '" + std::string(cable) + "': ";
    struct stat st;
    // The size comes first: reading a mapped page that lies wholly past the object's end raises
    // SIGBUS.
    if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < sizeof(Cable)) {
        error = what + "not a cable (too small)";
        close(fd);
        return false;
    }
    void* p = mmap(nullptr, sizeof(Cable), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        error = what + "cannot map it: " + errno_text();
        close(fd);
        return false;
    }
    const Cable* c = static_cast<const Cable*>(p);
    bool ok = c->magic == kCableMagic && c->version == kCableVersion;
    if (!ok) error = what + "not a cable of this version";
    for (int e = 0; ok && e < 2; ++e) {
        ends[e] = EndView{};
        chip_describe(c, e, ends[e]);
        // Whether an end is plugged comes from the kernel's lock, not from shared memory, where a
        // program that was killed may leave its chip still marked as powered.
        ends[e].plugged = end_held(fd, e);
        ends[e].pid = peek(c->chip[e].pid);
    }
    if (ok && world) {
        *world = CableWorldView{};
        world->present = on_virtual_clock(c) && world_view(c->world, world->world);
    }
    munmap(p, sizeof(Cable));
    close(fd);
    return ok;
}

// Works from the locks, not the contents, so an object too small or of another version can still
// be removed. It is opened for writing because a write lock needs a writable descriptor.
bool remove_cable(std::string_view cable, std::string& error) {
    int fd = open_own_cable(cable, O_RDWR, error);
    if (fd < 0) return false;
    const std::string name = cable_object_name(cable);
    set_lock(fd, kLockPlug, F_WRLCK, true);  // no program plugs in or out meanwhile
    std::string users;
    void* p = mmap(nullptr, sizeof(Cable), PROT_READ, MAP_SHARED, fd, 0);
    // The mapping only supplies process numbers for the message; without it the held ends are
    // still found and named. It is read only once `sized` is known to be true.
    const Cable* c = p == MAP_FAILED ? nullptr : static_cast<const Cable*>(p);
    struct stat st;
    const bool sized = fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= sizeof(Cable);
    for (int e = 0; e < 2; ++e) {
        if (!end_held(fd, e)) continue;
        if (!users.empty()) users += " and ";
        users += std::string("end ") + end_letter(e);
        if (c && sized && c->magic == kCableMagic) users += " by process " + std::to_string(c->chip[e].pid);
    }
    if (observed(fd)) users += users.empty() ? "a test runner's world" : " and a test runner's world";
    if (c) munmap(p, sizeof(Cable));
    bool removed = false;
    // The name is unlinked while the plug-in lock is still held, so no program can take an end
    // between the checks above and the removal.
    if (!users.empty()) error = "cable '" + std::string(cable) + "': in use (" + users + ")";
    else if (shm_unlink(name.c_str()) != 0) error = "cable '" + std::string(cable) + "': cannot remove it: " + errno_text();
    else removed = true;
    set_lock(fd, kLockPlug, F_UNLCK, false);
    close(fd);
    return removed;
}

std::vector<std::string> list_cables() {
    std::vector<std::string> names;
    // Directory entries carry no leading slash, so it is cut from the prefix: "pecp-cable.lab" is
    // then listed as "lab".
    const std::string prefix = cable_object_name("").substr(1);  // "pecp-cable."
    DIR* dir = opendir(kShmDir);
    // A directory that cannot be opened gives an empty list, just as if there were no cables.
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
        std::string_view file = entry->d_name;
        if (!file.starts_with(prefix) || !valid_cable_name(file.substr(prefix.size()))) continue;
        struct stat st;
        // An entry removed since readdir returned it is skipped; a symbolic link is examined
        // itself, and so fails the regular-file test below.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Contents are not looked at, so a listed name may still be refused by inspect_cable.
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) names.emplace_back(file.substr(prefix.size()));
    }
    closedir(dir);
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sim
