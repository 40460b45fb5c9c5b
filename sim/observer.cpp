// A test runner's hold on a cable's world: it makes the cable afresh on
// the virtual clock, holds the world at its barrier, and may put a hand on
// the port of a program that is gone.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "sim/cable_object.h"
#include "sim/machine.h"

namespace sim {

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
            return nullptr;
        }
        WorldObserver* o = new WorldObserver{oc.fd, oc.cable, name};
        oc.hand_on();
        return o;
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

}  // namespace sim
