// Internal to the sim library: the cable's shared-memory object as the
// files that open one see it (cable.cpp, cable_world.cpp, observer.cpp,
// cable_tool.cpp): its lock bytes, and opening and laying it out.
//
// Who holds an end is an open-file-description lock on one byte of the
// object (byte 0 for end A, byte 1 for end B): the kernel drops it when its
// program dies, however it dies, so a dead end is free again at once. Byte 2
// serialises plugging in and out, so that the last program out can remove
// the object without racing the next one in; byte 3 is a test runner's
// while it observes the cable's world.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "sim/internal.h"

namespace sim {

constexpr off_t kLockEndA = 0;  // + end
constexpr off_t kLockPlug = 2;
constexpr off_t kLockObserver = 3;  // held by a test runner observing the cable's world

// Takes (F_WRLCK) or lets go (F_UNLCK) of lock byte `byte`; `wait`: until
// it is free. False when it cannot be had.
bool set_lock(int fd, off_t byte, short type, bool wait);
// True when another open of the object holds lock byte `byte`.
bool byte_held(int fd, off_t byte);
// True when another open of the object (a live program) holds the end.
inline bool end_held(int fd, int end) { return byte_held(fd, kLockEndA + end); }
// True when a test runner observes the cable's world: the cable is kept for it.
inline bool observed(int fd) { return byte_held(fd, kLockObserver); }

// Lays out a fresh cable; on the virtual clock its world starts held at
// `barrier_ns` (a test runner's cable: 0, until the runner lets it go).
void init_cable(Cable* c, const Settings& s, std::uint64_t barrier_ns = kWorldNever);

std::string errno_text();

// The cable object opened, locked for plugging in, checked and mapped
// (open_cable). What it holds goes when it does, in one place: the plug-in
// lock, the mapping, the descriptor; hand_on() gives the last two to a
// machine or an observer and lets only the lock go.
class OpenedCable {
public:
    OpenedCable() = default;
    ~OpenedCable() { let_go(); }
    OpenedCable(const OpenedCable&) = delete;
    OpenedCable& operator=(const OpenedCable&) = delete;

    void hand_on();
    void let_go();

    int fd = -1;
    Cable* cable = nullptr;
    bool fresh = false;  // its contents are to be laid out anew
};

enum class Opened { ok, vanished, refused };

// Opens (or creates) the object `name` and takes the plug-in lock; checks
// that it is this user's and private, sizes a new one and maps it.
// `vanished`: the last machine out removed it meanwhile; try again.
Opened open_cable(const std::string& name, const std::string& what, OpenedCable& out, std::string& error);

// ---- cable_world.cpp: the world glue
constexpr std::uint64_t kSaltFaultSeed = 0x6661756c74;  // "fault"
// A number from the world's seed, the end and a salt (splitmix64 of them).
std::uint64_t world_draw(const World& w, int end, std::uint64_t salt);
// The program joins the cable's world, join_s late: returns once it holds
// the turn, with its clock where the world had got plus join_s. False,
// with one line in `error` (after `what`), and the machine discarded, when
// it cannot.
bool join_world(Machine* m, const Settings& s, const std::string& what, std::string& error);

}  // namespace sim
