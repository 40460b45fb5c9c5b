// The simulated crossed cable: a POSIX shared-memory object, readable and
// writable by its owner only, holding both chips and the bytes between them.
//
// Who holds an end is an open-file-description lock on one byte of the
// object (byte 0 for end A, byte 1 for end B): the kernel drops it when its
// program dies, however it dies, so a dead end is free again at once. Byte 2
// serialises plugging in and out, so that the last program out can remove
// the object without racing the next one in.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include "sim/internal.h"
#include "sim/chip.h"
#include "sim/futex.h"
#include "sim/machine.h"
#include "sim/random.h"
#include "sim/trace.h"

namespace sim {
namespace {

constexpr off_t kLockEndA = 0;  // + end
constexpr off_t kLockPlug = 2;
constexpr off_t kLockObserver = 3;  // held by a test runner observing the cable's world

bool set_lock(int fd, off_t byte, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// True when another open of the object holds lock byte `byte`.
bool byte_held(int fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: assume in use
    return fl.l_type != F_UNLCK;
}

// True when another open of the object (a live program) holds the end.
bool end_held(int fd, int end) { return byte_held(fd, kLockEndA + end); }
// True when a test runner observes the cable's world: the cable is kept for it.
bool observed(int fd) { return byte_held(fd, kLockObserver); }

// A cable of the virtual clock starts its world held at `barrier_ns`
// (a test runner's cable: 0, until the runner lets it go).
void init_cable(Cable* c, const Settings& s, std::uint64_t barrier_ns = kWorldNever) {
    new (c) Cable();
    c->magic = kCableMagic;
    c->version = kCableVersion;
    if (s.virtual_clock) world_init(c->world, s.world, s.stall, barrier_ns);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    // Recursive: the Ctrl-C way out switches the port to PS/2 from a signal
    // handler, which may have interrupted a mode switch of the same program.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&c->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    for (int e = 0; e < 2; ++e) {
        c->chip[e].pins.store(PINS_OPEN);  // no machine: inputs on the other side float high
        c->chip[e].hw.fifo = 16;
        Line& d = c->line[e];
        d.w.store(kPositionStart);
        d.r.store(kPositionStart);
        d.x.store(kPositionStart);
        d.send_depth.store(16);
        d.recv_depth.store(16);
    }
}

std::string errno_text() { return std::strerror(errno); }

constexpr std::uint64_t kSaltFaultSeed = 0x6661756c74;  // "fault"

// A number from the world's seed, the end and a salt (splitmix64 of them).
std::uint64_t world_draw(const World& w, int end, std::uint64_t salt) {
    return splitmix64_mix(w.seed.load(std::memory_order_relaxed) ^ (salt * kSplitmix64Step) ^
                          (static_cast<std::uint64_t>(end) + 1) * 0xD1B54A32D192ED03ull);
}

const char* clock_name(bool virtual_clock) { return virtual_clock ? "virtual" : "real"; }

}  // namespace

std::int64_t g_host_offset_ns = 0;

void set_host_clock_offset_for_test(std::int64_t offset_ns) { g_host_offset_ns = offset_ns; }

namespace {

void (*g_broken_handler)(const char* line) = nullptr;

}  // namespace

void set_world_broken_handler(void (*handler)(const char* line)) { g_broken_handler = handler; }

void world_broke(Machine* m) {
    WorldView v;
    std::string line = "PECP_SIM: cable: the simulated world stopped";
    if (m && world_view(*m->world, v) && v.dead >= 0) {
        line += v.dead == kWorldObserver ? std::string(": its observer died")
                                         : std::string(": the program at end ") + (v.dead == 0 ? "A" : "B") +
                                               " (process " + std::to_string(v.end[v.dead].pid) + ") died";
    }
    line += "; nothing on this cable can run again";
    if (g_broken_handler) g_broken_handler(line.c_str());
    line += "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(2);
}

bool machine_virtual(const Machine* m) { return m && m->world; }
std::uint64_t machine_now_ns(const Machine* m) { return m->clock.now(); }
std::uint64_t machine_draw(const Machine* m, std::uint64_t salt) { return world_draw(*m->world, m->end, salt); }
int machine_key(Machine* m, bool take) { return world_key(*m->world, m->end, take); }

// On a slow link both programs take the mutex on every access, each for a
// fraction of a microsecond. Waiting for it in the kernel costs far more
// than that (a futex sleep, and a wake on every unlock after it), so a
// program first tries again a while, as a spinlock would.
void cable_lock(Cable* cable) {
    constexpr int kTries = 200;
    for (int i = 0; i < kTries; ++i) {
        const int r = pthread_mutex_trylock(&cable->mutex);
        if (r == 0) return;
        if (r == EOWNERDEAD) {
            pthread_mutex_consistent(&cable->mutex);
            return;
        }
        if (r != EBUSY) break;
        cpu_relax();
    }
    if (pthread_mutex_lock(&cable->mutex) == EOWNERDEAD) pthread_mutex_consistent(&cable->mutex);
}

void cable_unlock(Cable* cable) { pthread_mutex_unlock(&cable->mutex); }

std::string cable_object_name(std::string_view cable) {
    std::string name = "/pecp-cable.";
    name.append(cable);
    return name;
}

namespace {

// The cable object opened, locked for plugging in, checked and mapped.
struct OpenedCable {
    int fd = -1;
    Cable* cable = nullptr;
    bool fresh = false;  // its contents are to be laid out anew
};

enum class Opened { ok, vanished, refused };

// The failed step as one line: what was being done, and why it failed.
Opened refuse_open(int fd, std::string& error, const std::string& what) {
    error = what + ": " + errno_text();
    if (fd >= 0) close(fd);
    return Opened::refused;
}

// Opens (or creates) the object `name` and takes the plug-in lock; checks
// that it is this user's and private, sizes a new one and maps it.
// `vanished`: the last machine out removed it meanwhile; try again.
Opened open_cable(const std::string& name, const std::string& what, OpenedCable& out, std::string& error) {
    // Born readable and writable by its owner only, whatever the program's
    // umask: one of 0277 would make a cable 0400 that the second program of
    // the same user could not open. (umask is process-wide; plugging in
    // happens once, at start, before any thread of the program runs.)
    mode_t umask_before = umask(077);
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    umask(umask_before);
    if (fd < 0) return refuse_open(fd, error, what + "cannot open " + name);
    if (!set_lock(fd, kLockPlug, F_WRLCK, true)) return refuse_open(fd, error, what + "cannot lock " + name);
    struct stat st;
    if (fstat(fd, &st) != 0) return refuse_open(fd, error, what + "cannot examine " + name);
    if (st.st_nlink == 0) {
        close(fd);
        return Opened::vanished;
    }
    if (st.st_uid != geteuid()) {
        error = what + "belongs to another user";
        close(fd);
        return Opened::refused;
    }
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)  // ours, but opened up by someone
        return refuse_open(fd, error, what + "cannot make " + name + " private");
    bool fresh = static_cast<std::size_t>(st.st_size) < sizeof(Cable);
    if (fresh && ftruncate(fd, sizeof(Cable)) != 0) {
        // An object that never became a cable (this program made it, or one
        // like it gave up) is not left behind for nobody.
        if (!end_held(fd, 0) && !end_held(fd, 1)) shm_unlink(name.c_str());
        return refuse_open(fd, error, what + "cannot size " + name);
    }
    void* p = mmap(nullptr, sizeof(Cable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return refuse_open(fd, error, what + "cannot map " + name);
    Cable* c = static_cast<Cable*>(p);
    if (!fresh && (c->magic != kCableMagic || c->version != kCableVersion)) fresh = true;
    if (!fresh && !end_held(fd, 0) && !end_held(fd, 1) && !observed(fd)) fresh = true;  // all its machines died
    out = OpenedCable{fd, c, fresh};
    return Opened::ok;
}

// Takes the first free end; -1 when both are held by live programs.
int take_free_end(int fd) {
    for (int e = 0; e < 2; ++e)
        if (set_lock(fd, kLockEndA + e, F_WRLCK, false)) return e;
    return -1;
}

Machine* new_machine(const OpenedCable& oc, int end, const Settings& s, const std::string& name) {
    Machine* m = new Machine;
    attach_end(*m, oc.cable, end);
    m->fd = oc.fd;
    m->base = s.base;
    m->io_ns = s.io_ns;
    m->clock = outside_clock(oc.cable);  // an end's own once it joins the world
    std::strncpy(m->object_name, name.c_str(), sizeof m->object_name - 1);
    return m;
}

// The chip at the machine's end: kept when it was built as this hardware,
// powered on afresh otherwise; the receive path always takes this
// machine's pacing and faults.
void connect_chip(Machine* m, const Settings& s) {
    Cable* c = m->cable;
    CableLock lock(c);
    ChipState& chip = c->chip[m->end];
    if (!chip.powered || !(chip.hw == s.hardware())) chip_power_on(c, m->end, s, m->clock);
    poke(chip.pid, static_cast<long>(getpid()));
    if (s.virtual_clock && !s.seed_given) {
        // The fault seed, like every other default, follows from the world's.
        Settings seeded = s;
        seeded.seed = world_draw(c->world, m->end, kSaltFaultSeed);
        chip_set_receive_path(c, m->end, seeded, m->clock);
    } else {
        chip_set_receive_path(c, m->end, s, m->clock);
    }
    m->changes_seen = c->waker[m->end].changes.load(std::memory_order_acquire);
}

}  // namespace

namespace {

// The program joins the cable's world, join_s late: returns once it holds
// the turn, with its clock where the world had got plus join_s.
bool join_world(Machine* m, const Settings& s, const std::string& what, std::string& error) {
    World& w = m->cable->world;
    constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
    if (!world_join(w, m->end, s.join_s * kNsPerSecond)) {
        WorldView v;
        error = what + (world_view(w, v) && v.state == WorldState::broken
                            ? "its simulated world stopped (a program on it died); unplug both and start again"
                            : "its simulated world has a program at this end already");
        discard(m);
        return false;
    }
    m->world = &w;
    m->clock.end = m->end;
    world_changed(w, m->end);  // a machine on this end now drives the lines
    return true;
}

}  // namespace

Machine* plug_in(const Settings& s, std::string& error) {
    assert(s.base != 0);  // a machine with no port plugs into nothing
    const std::string name = cable_object_name(s.cable);
    const std::string what = "PECP_SIM: cable '" + s.cable + "': ";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        OpenedCable oc;
        Opened opened = open_cable(name, what, oc, error);
        if (opened == Opened::vanished) continue;  // take a new one
        if (opened == Opened::refused) return nullptr;
        if (oc.fresh) init_cable(oc.cable, s);
        if (on_virtual_clock(oc.cable) != s.virtual_clock) {
            set_lock(oc.fd, kLockPlug, F_UNLCK, false);
            error = what + "runs on the " + clock_name(on_virtual_clock(oc.cable)) +
                    " clock, and this machine has clock=" + clock_name(s.virtual_clock) +
                    ": both programs on a cable must say the same clock";
            munmap(oc.cable, sizeof(Cable));
            close(oc.fd);
            return nullptr;
        }

        int end = take_free_end(oc.fd);
        if (end < 0) {
            set_lock(oc.fd, kLockPlug, F_UNLCK, false);
            munmap(oc.cable, sizeof(Cable));
            close(oc.fd);
            error = what + "already has two machines plugged in";
            return nullptr;
        }
        Machine* m = new_machine(oc, end, s, name);
        connect_chip(m, s);
        m->plugged = true;
        wake_other_end(oc.cable, end);  // a machine on this end now drives the lines
        set_lock(oc.fd, kLockPlug, F_UNLCK, false);
        if (s.virtual_clock && !join_world(m, s, what, error)) return nullptr;

        if (!s.trace.empty()) {
            m->trace = trace_open(s.trace.c_str(), end, m->clock, error);
            if (!m->trace) {
                error = "PECP_SIM: trace=" + s.trace + ": " + error;
                discard(m);
                return nullptr;
            }
            chip_trace_sample(m, false);
        }
        return m;
    }
    error = what + "keeps disappearing while plugging in";
    return nullptr;
}

void unplug(Machine* m, bool to_ps2) {
    if (!m || !m->plugged) return;
    auto leave_world = [m] {
        world_leave(*m->world, m->end);
        m->world = nullptr;
    };
    if (m->world) {
        World& w = *m->world;
        WorldView v;
        const bool broken = world_view(w, v) && v.state == WorldState::broken;
        // A program holding the turn switches its port at its own clock, the
        // other end told; one stopped by a signal while it waited for the
        // turn (or in a broken world) leaves first, and its port goes to
        // PS/2 on no one's clock.
        if (broken || w.turn.load(std::memory_order_acquire) != static_cast<std::uint32_t>(m->end)) leave_world();
    }
    machine_publish(m);
    if (to_ps2) {
        std::uint16_t ecr = static_cast<std::uint16_t>(m->base + ECP_REG_ECR);
        io_write(m, ecr, static_cast<std::uint8_t>((io_read(m, ecr) & ~ECP_ECR_MODE_MASK) | (ECP_MODE_PS2 << ECP_ECR_MODE_SHIFT)));
    }
    if (m->world) leave_world();
    set_lock(m->fd, kLockPlug, F_WRLCK, true);
    m->plugged = false;
    set_lock(m->fd, kLockEndA + m->end, F_UNLCK, false);
    if (!end_held(m->fd, 1 - m->end) && !observed(m->fd)) shm_unlink(m->object_name);
    set_lock(m->fd, kLockPlug, F_UNLCK, false);
    if (m->trace) trace_close(m->trace);
    // The mapping stays until discard() or the end of the program. Unplugged
    // from a signal handler, this program may have been stopped inside the
    // cable's mutex: the kernel can give that mutex up for a dead owner only
    // while the memory that holds it is still mapped.
}

void discard(Machine* m) {
    if (!m) return;
    unplug(m, false);
    if (m->cable) munmap(m->cable, sizeof(Cable));
    if (m->fd >= 0) close(m->fd);
    if (m->trace) trace_free(m->trace);
    delete m;
}

struct WorldObserver {
    int fd = -1;
    Cable* cable = nullptr;
    std::string name;
};

WorldObserver* observe_world(std::string_view cable, std::uint64_t seed, double stall_p, std::string& error,
                             uid_t owner, gid_t group) {
    const std::string what = "cable '" + std::string(cable) + "': ";
    if (!valid_cable_name(cable)) {
        error = what + "is not a cable name (1 to 64 letters, digits, '-', '_', '.')";
        return nullptr;
    }
    const std::string name = cable_object_name(cable);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        OpenedCable oc;
        const Opened opened = open_cable(name, what, oc, error);
        if (opened == Opened::vanished) continue;
        if (opened == Opened::refused) return nullptr;
        const bool in_use = end_held(oc.fd, 0) || end_held(oc.fd, 1) || observed(oc.fd);
        if (in_use || !set_lock(oc.fd, kLockObserver, F_WRLCK, false)) {
            error = what + (in_use ? "is in use already: a runner makes its cable afresh"
                                   : "cannot lock " + name + ": " + errno_text());
            set_lock(oc.fd, kLockPlug, F_UNLCK, false);
            munmap(oc.cable, sizeof(Cable));
            close(oc.fd);
            return nullptr;
        }
        Settings s;
        s.virtual_clock = true;
        s.world = seed;
        s.stall = stall_p;
        init_cable(oc.cable, s, 0);
        // Given to the programs' user before any of them can look for it:
        // the plug-in lock is still held.
        if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) && fchown(oc.fd, owner, group) != 0) {
            error = what + "cannot give " + name + " to the programs' user: " + errno_text();
            shm_unlink(name.c_str());
            set_lock(oc.fd, kLockPlug, F_UNLCK, false);
            munmap(oc.cable, sizeof(Cable));
            close(oc.fd);
            return nullptr;
        }
        set_lock(oc.fd, kLockPlug, F_UNLCK, false);
        return new WorldObserver{oc.fd, oc.cable, name};
    }
    error = what + "keeps disappearing while it is made";
    return nullptr;
}

World& observed_world(WorldObserver* o) { return o->cable->world; }

bool observer_write_port(WorldObserver* o, int end, std::uint16_t offset, std::uint8_t value, std::string& error) {
    if (end < 0 || end > 1) {
        error = "no end " + std::to_string(end) + " on a cable";
        return false;
    }
    // The end's lock keeps a program from plugging in there meanwhile.
    if (!set_lock(o->fd, kLockEndA + end, F_WRLCK, false)) {
        error = std::string("end ") + (end == 0 ? "A" : "B") + " of " + o->name + " is held by a program";
        return false;
    }
    Machine hand;  // a handle of no program's: the world's time, no trace, base 0
    attach_end(hand, o->cable, end);
    hand.clock = outside_clock(o->cable);  // the observer's time: its barrier
    hand.plugged = true;
    io_write(&hand, offset, value);
    world_changed_at_rest(o->cable->world, end);
    set_lock(o->fd, kLockEndA + end, F_UNLCK, false);
    return true;
}

void close_observer(WorldObserver* o) {
    if (!o) return;
    set_lock(o->fd, kLockPlug, F_WRLCK, true);
    set_lock(o->fd, kLockObserver, F_UNLCK, false);
    if (!end_held(o->fd, 0) && !end_held(o->fd, 1)) shm_unlink(o->name.c_str());
    set_lock(o->fd, kLockPlug, F_UNLCK, false);
    munmap(o->cable, sizeof(Cable));
    close(o->fd);
    delete o;
}

namespace {

constexpr char kShmDir[] = "/dev/shm";  // where shm_open keeps its objects on Linux

// Opens cable `cable` of this user for the tool; -1 and one line in `error`
// when there is none or it is someone else's. (Root could open another
// user's: the owner is checked, not only the permission bits.)
int open_own_cable(std::string_view cable, int flags, std::string& error) {
    const std::string what = "cable '" + std::string(cable) + "': ";
    if (!valid_cable_name(cable)) {
        error = what + "is not a cable name (1 to 64 letters, digits, '-', '_', '.')";
        return -1;
    }
    const std::string name = cable_object_name(cable);
    int fd = shm_open(name.c_str(), flags | O_CLOEXEC, 0);
    struct stat st;
    if (fd < 0) {
        const std::string path = kShmDir + name;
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
    close(fd);
    return -1;
}

const char* end_letter(int end) { return end == 0 ? "A" : "B"; }

}  // namespace

bool inspect_cable(std::string_view cable, EndView (&ends)[2], std::string& error, CableWorldView* world) {
    int fd = open_own_cable(cable, O_RDONLY, error);
    if (fd < 0) return false;
    const std::string what = "cable '" + std::string(cable) + "': ";
    struct stat st;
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

bool remove_cable(std::string_view cable, std::string& error) {
    int fd = open_own_cable(cable, O_RDWR, error);
    if (fd < 0) return false;
    const std::string name = cable_object_name(cable);
    set_lock(fd, kLockPlug, F_WRLCK, true);  // no program plugs in or out meanwhile
    std::string users;
    void* p = mmap(nullptr, sizeof(Cable), PROT_READ, MAP_SHARED, fd, 0);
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
    if (!users.empty()) error = "cable '" + std::string(cable) + "': in use (" + users + ")";
    else if (shm_unlink(name.c_str()) != 0) error = "cable '" + std::string(cable) + "': cannot remove it: " + errno_text();
    else removed = true;
    set_lock(fd, kLockPlug, F_UNLCK, false);
    close(fd);
    return removed;
}

std::vector<std::string> list_cables() {
    std::vector<std::string> names;
    const std::string prefix = cable_object_name("").substr(1);  // "pecp-cable."
    DIR* dir = opendir(kShmDir);
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
        std::string_view file = entry->d_name;
        if (!file.starts_with(prefix) || !valid_cable_name(file.substr(prefix.size()))) continue;
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) names.emplace_back(file.substr(prefix.size()));
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sim
