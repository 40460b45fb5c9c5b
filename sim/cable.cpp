// The simulated crossed cable's life: a POSIX shared-memory object,
// readable and writable by its owner only, holding both chips and the
// bytes between them, opened, laid out, plugged into and unplugged (see
// cable_object.h for its lock bytes). The world glue is in cable_world.cpp,
// the test runner's observer in observer.cpp, the cable tool's view in
// cable_tool.cpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include "sim/cable_object.h"
#include "sim/chip.h"
#include "sim/futex.h"
#include "sim/machine.h"
#include "sim/trace.h"

namespace sim {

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

bool byte_held(int fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: assume in use
    return fl.l_type != F_UNLCK;
}

void init_cable(Cable* c, const Settings& s, std::uint64_t barrier_ns) {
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

std::int64_t g_host_offset_ns = 0;

void set_host_clock_offset_for_test(std::int64_t offset_ns) { g_host_offset_ns = offset_ns; }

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

void OpenedCable::hand_on() {
    if (fd >= 0) set_lock(fd, kLockPlug, F_UNLCK, false);
    fd = -1;
    cable = nullptr;
}

void OpenedCable::let_go() {
    if (fd < 0) return;
    set_lock(fd, kLockPlug, F_UNLCK, false);
    if (cable) munmap(cable, sizeof(Cable));
    close(fd);
    fd = -1;
    cable = nullptr;
}

namespace {

const char* clock_name(bool virtual_clock) { return virtual_clock ? "virtual" : "real"; }

// The failed step as one line: what was being done, and why it failed.
Opened refuse_open(int fd, std::string& error, const std::string& what) {
    error = what + ": " + errno_text();
    if (fd >= 0) close(fd);
    return Opened::refused;
}

}  // namespace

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
    out.fd = fd;
    out.cable = c;
    out.fresh = fresh;
    return Opened::ok;
}

namespace {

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
            error = what + "runs on the " + clock_name(on_virtual_clock(oc.cable)) +
                    " clock, and this machine has clock=" + clock_name(s.virtual_clock) +
                    ": both programs on a cable must say the same clock";
            return nullptr;
        }

        int end = take_free_end(oc.fd);
        if (end < 0) {
            error = what + "already has two machines plugged in";
            return nullptr;
        }
        Machine* m = new_machine(oc, end, s, name);
        connect_chip(m, s);
        m->plugged = true;
        wake_other_end(oc.cable, end);  // a machine on this end now drives the lines
        oc.hand_on();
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

}  // namespace sim
