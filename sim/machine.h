// The simulated machine's port: one ECP chip model per program, plugged into
// one end of a simulated crossed cable held in POSIX shared memory. The other
// end is another program's chip. This is what the platform's `sim` port
// backend calls; nothing above the platform includes it.
//
// Conventions: a Machine is one program's view of its port. The chip's state
// lives in the cable object, so a port keeps its state while its program is
// away; the Machine holds only what belongs to the program (its handle, its
// bus timing, its trace). Accesses are by I/O address, as a driver makes
// them. No exceptions; refusals come back as an error line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/settings.h"
#include "sim/world.h"

namespace sim {

struct Machine;

// Plugs a machine with these settings into its cable: end A if the cable is
// new or A is free, else end B. A port that comes back to its end with the
// same port settings finds the state it left; other port settings power a
// fresh chip on. Returns nullptr and one line in `error` when the cable
// already has two live machines or its object cannot be opened or created.
// Requires settings.base != 0 (a machine with no port plugs into nothing).
Machine* plug_in(const Settings& settings, std::string& error);

// Leaves the cable. `to_ps2`: first switch the port to PS/2 mode, as the
// Ctrl-C way out does. The port keeps its state in the cable; the cable
// object is removed when no machine is left plugged in. Async-signal-safe;
// the handle is dead afterwards and only discard() may take it.
void unplug(Machine* machine, bool to_ps2);
// Frees a handle, unplugging it first if need be. Not for signal handlers.
void discard(Machine* machine);

// One 8-bit bus cycle at I/O address `port`.
std::uint8_t io_read(Machine* machine, std::uint16_t port);
void io_write(Machine* machine, std::uint16_t port, std::uint8_t value);
// A string output: the `count` bytes at `bytes` to the one port, in order.
void io_write_string(Machine* machine, std::uint16_t port, const std::uint8_t* bytes, std::size_t count);

// Publishes the ring positions that a run of FIFO accesses keeps to
// itself (any access but the run's next FIFO access does that as well).
// For a program about to stop looking at its port for a while.
void machine_settle();

// For a program with nothing to do but poll: sleeps until the other end
// changes something this port shows (a line, the link, bytes), or until
// `max_ns` pass, whichever comes first; never longer than a byte takes on a
// paced or faulty link, whose bytes cross with time alone. Settles first.
// May return early; callers poll again either way. True when the other end
// changed something since this program last waited (the wait ended early,
// or did not start): what changed may be in a register other than the one
// the caller polls, so it should look at all of them before waiting again.
bool machine_wait(Machine* machine, long max_ns);

// Which end of the cable the machine holds: 0 = A, 1 = B.
int machine_end(const Machine* machine);

// ---------------------------------------------------------------- the virtual clock

// Under clock=virtual the cable holds a world (sim/world.h): plug_in joins
// it (join_s late) and unplug leaves it, every access costs io_ns of the
// program's virtual clock, and these are the program's time and waits.
// A cable made under one clock refuses a machine of the other at plug_in.

// True when the machine runs on the virtual clock.
bool machine_virtual(const Machine* machine);
// The program's virtual clock, in nanoseconds.
std::uint64_t machine_now_ns(const Machine* machine);
// A polling program that saw nothing new gives up the turn until
// `until_ns` (kWorldNever: none), its next scripted key, or with
// `on_change` the other end's next change; never past the next byte a
// paced or faulty line lands by time alone. `outside_fd`: a terminal or
// pipe whose input ends the wait while the world stands still (-1: none).
Woke machine_world_wait(Machine* machine, std::uint64_t until_ns, bool on_change, int outside_fd);
// A poll that saw nothing new: true when the other program was behind and
// has now run up to this one's clock, so that a look again sees what it
// did meanwhile (see world_look_again).
bool machine_look_again(Machine* machine);
// The program's first scripted key once it is due (taken with `take`), or -1.
int machine_key(Machine* machine, bool take);
// A number drawn from the world's seed for this end and `salt`: the same
// seed, end and salt, the same number (defaults that would vary run to
// run on the real clock: the tick count at start, a fault seed, names).
std::uint64_t machine_draw(const Machine* machine, std::uint64_t salt);
// What the program is told when the world breaks (a participant died):
// one line to show; the handler ends the program and never returns. Set
// before plug_in; without one the line goes to standard error, status 2.
void set_world_broken_handler(void (*handler)(const char* line));

// ---------------------------------------------------------------- for a test runner

// A test runner's hold on a cable's world: it is the world's observer
// (sim/world.h), which holds the world at a barrier, posts keys and looks
// at the programs while nothing runs.
struct WorldObserver;

// Makes cable `cable` afresh on the virtual clock, its world seeded with
// `seed` and stalls of probability `stall_p`, held at barrier 0, and opens
// that world as its observer: programs that plug in afterwards all find
// the world there, whatever order they come in. The cable stays while the
// observer holds it, even with no program plugged in (a program that
// leaves does not remove it, and the next one does not start it afresh).
// Returns nullptr and one line in `error` when a live program holds an end
// of the cable already, or its object cannot be made.
// `owner` and `group` (-1: the runner's own): the user the programs on it
// run as, whose cable it is then (a program opens only a cable of its own
// user), for a runner that may give a cable away (root).
WorldObserver* observe_world(std::string_view cable, std::uint64_t seed, double stall_p, std::string& error,
                             uid_t owner = static_cast<uid_t>(-1), gid_t group = static_cast<gid_t>(-1));
World& observed_world(WorldObserver* observer);
// The observer, holding the turn, writes `value` to the register at
// `offset` (from the port's base) of the port at `end`, whose program is
// gone: a hand on a switched-off machine's port, at the world's time and
// taking none of it; the other end sees the change as from that port.
// False, with one line in `error`, while a program holds that end.
bool observer_write_port(WorldObserver* observer, int end, std::uint16_t offset, std::uint8_t value,
                         std::string& error);
// Lets the cable go: it is removed when no program holds an end of it.
void close_observer(WorldObserver* observer);

// For a test of what the host's clock must not change: from now on this
// process's simulated machine reads the host's monotonic clock moved by
// `offset_ns` (0: as it is). Nothing but such a test calls it.
void set_host_clock_offset_for_test(std::int64_t offset_ns);

// Name of the shared-memory object that holds cable `cable` (for shm_open).
std::string cable_object_name(std::string_view cable);

// ---------------------------------------------------------------- for the cable tool

struct EndView {
    bool plugged = false;     // a live program holds this end
    bool powered = false;     // a machine was ever plugged in here
    long pid = 0;             // the last program that plugged in
    std::uint16_t base = 0;   // its port's I/O base
    std::uint8_t pins = 0;    // output pin levels (PIN_*)
    std::uint8_t in_pins = 0; // what its inputs see: the other end's outputs (PIN_*, open lines high)
    std::uint8_t dcr = 0;
    std::uint8_t ecr = 0;     // as a read would show it
    bool reverse = false;     // direction: the port reads the data lines
    int fifo = 0;             // depth
    int fifo_level = 0;       // bytes in its FIFO now
    std::uint64_t sent = 0;      // bytes that crossed from this port, since the cable was made
    std::uint64_t received = 0;  // bytes that landed in its FIFO from the other end
    std::uint64_t corrupted = 0, dropped = 0, strays = 0;  // faults injected on bytes to this port
};

// The cable's world, for the cable tool: `present` false on a cable of the real clock.
struct CableWorldView {
    bool present = false;
    WorldView world;
};

// Looks at a cable without plugging in and without disturbing the programs
// on it: the object is mapped read-only; no lock is taken, no byte moved.
// False, with one line in `error`, when there is no such cable, it is
// another user's, or it is not a cable of this version.
bool inspect_cable(std::string_view cable, EndView (&ends)[2], std::string& error,
                   CableWorldView* world = nullptr);
// Removes a cable object of this user that no live program holds. False,
// with one line naming the process(es) that hold it, or the reason there
// is nothing to remove.
bool remove_cable(std::string_view cable, std::string& error);
// The names of this user's cables on this computer, sorted.
std::vector<std::string> list_cables();

}  // namespace sim
