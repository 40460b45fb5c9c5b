// Pieces of the platform layer that talk to each other, and the parts of it
// that tests drive on their own. Not for callers above this layer.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

struct PortBackend;

namespace plat_detail {

// ---- clock (clock.cpp)

// The tick counter as a rule: count = ticks0 + floor(elapsed * tick_hz),
// modulo 2^32, elapsed counted from start_ns.
struct TickClock {
    std::int64_t start_ns = 0;
    double ticks_per_ns = PLAT_TICK_HZ / 1e9;
    std::uint32_t ticks0 = 0;
};
// The clock's settings, PECP_SIM keys of the platform's own.
struct ClockSettings {
    double tick_hz = PLAT_TICK_HZ;         // rate of the tick counter
    std::optional<std::uint32_t> ticks0;   // count at start; none: ticks since local midnight
};
std::uint32_t ticks_at(const TickClock& clock, std::int64_t now_ns);
// Ticks at `tick_hz` since local midnight, for the default ticks0.
std::uint32_t ticks_since_midnight(double tick_hz);
// Starts plat_ticks() afresh from the clock settings.
void clock_start(const ClockSettings& settings);
// Starts it again on the virtual clock (g_virtual_time set), the default
// ticks0 drawn from the world's seed.
void clock_start_virtual(const ClockSettings& settings);
// Under the virtual clock: when the tick count next changes.
std::uint64_t next_tick_ns();
// True when plat_ticks() was read since the last call: a poll that looks
// at the clock sees something new at the next tick boundary.
bool take_tick_read();
// The rate plat_ticks() counts at now.
double clock_tick_hz();

// ---- the virtual clock (clock=virtual: the simulated machine's world)

// What a port backend whose machine runs on a virtual clock gives the
// platform: every time source of the program reads now_ns(), and a poll
// that keeps seeing nothing new becomes a wait. Virtual nanoseconds.
constexpr std::uint64_t kVirtualNever = ~std::uint64_t{0};
enum class VirtualWoke { time, change, key };
struct VirtualTime {
    std::uint64_t (*now_ns)();
    // Gives up the turn until `until_ns` (kVirtualNever: none), a scripted
    // key, or with `on_change` a change by the other end; `outside_fd`
    // (standard input, or -1) ends it while the world stands still.
    VirtualWoke (*wait)(std::uint64_t until_ns, bool on_change, int outside_fd);
    // The first scripted key once due (taken with `take`), or -1.
    int (*key)(bool take);
    // A number from the world's seed, this end and `salt`.
    std::uint64_t (*draw)(std::uint64_t salt);
};
// The installed backend's virtual clock; null on the real clock. Picked
// once at start: the hot paths ask only this.
extern const VirtualTime* g_virtual_time;

// ---- settings (settings.cpp)

// PECP_SIM checked whole, whatever the port backend (a bad setting is
// refused under PECP_IO=direct too): the clock's keys into `clock`; the
// simulated machine's keys are only checked here, and read by its own
// backend (port_sim_start). False, with one line in `error`, on a refusal.
bool read_clock_settings(std::string_view pecp_sim, ClockSettings& clock, std::string& error);

// The port backends PECP_IO names.
enum class PortChoice { sim, direct };
// PECP_IO: unset, empty or "sim" is the simulated machine, "direct" the
// real port. False, with one line in `error`, for anything else.
bool read_port_choice(const char* pecp_io, PortChoice& choice, std::string& error);

// ---- refusals (platform.cpp)

// A refusal of the platform itself: `line` and a newline on standard
// error, then exit status 2, before the program proper prints anything.
[[noreturn]] void refuse(const std::string& line);

// ---- keyboard (keyboard.cpp)

// Forgets pending input state and, on a terminal, enters character mode.
void keyboard_start();
// For a wait on the virtual clock: when the lone-Esc timer runs out
// (kVirtualNever: not running), and standard input while keys may still
// come from it (-1 once it is over).
std::uint64_t keyboard_deadline_ns();
int keyboard_fd();
// Puts the terminal back as it was at keyboard_start(). Async-signal-safe;
// harmless when there is nothing to restore.
void terminal_restore();
// Ctrl-Z: the terminal as it was while the program is stopped, character
// mode again when it goes on. Async-signal-safe; nothing happens when
// standard input is no terminal or the mode has been restored for good.
void terminal_suspend();
void terminal_resume();

// ---- console (console.cpp)

// Writes all `size` bytes to `fd`, through short writes and EINTR.
// Async-signal-safe.
void write_all(int fd, const char* text, std::size_t size);

// ---- files (files.cpp, tree.cpp, landing.cpp)

// Removes every replacement file that was opened and never put in place nor
// removed: what a program ended by a signal leaves half written. Async-
// signal-safe.
void remove_unplaced_replacements();
// Notes the replacement file `name` in `dir` (AT_FDCWD: a path), which must
// stay open until it is forgotten, for removal by the above; and forgets it
// once it is in place or removed.
void note_unplaced(int dir, const char* name);
void forget_unplaced(int dir, const char* name);
// The longest part of the target's name kept in a temporary file's name.
constexpr std::size_t kTempNameKept = 200;
// Creates the new file `name` in `dir` (mode 0600, close-on-exec, no link
// followed), its last six characters "XXXXXX" made up as mkstemp() would;
// on the virtual clock they follow from the world's seed. The descriptor,
// or -1.
int make_temp_at(int dir, char* name);
// True when the file `name` in `dir` may not be replaced: a directory, a
// read-only file (owner-write bit clear, for root too) or a file this user
// may not write. `bits`: the permission bits a replacement starts with, the
// file's own or those a file created now gets.
bool replacement_refused(int dir, const char* name, std::uint32_t* bits);
// The permission bits a file created now gets (0666 less the umask).
std::uint32_t new_file_mode();
// The permission bits of `on_disk` with the write bits as the owner-write
// bit 0x80 of `mode` says: set, the owner may write; clear, no one may.
std::uint32_t mode_with_owner_write(std::uint32_t on_disk, std::uint32_t mode);
// A fully buffered stream over `fd` (closed on failure) in the caller's
// buffer, as the public streams are.
plat_file* stream_over(int fd, const char* stdio_mode, char* buffer, std::size_t buffer_size);
// Opens `name` in `dir` with `flags`, never through a link and never
// waiting on a FIFO, and streams it; nullptr unless it is a regular file.
plat_file* open_regular_at(int dir, const char* name, int flags, const char* stdio_mode, char* buffer,
                           std::size_t buffer_size);
// A status as the tree walk and the queries report it.
void info_of(const struct stat& st, plat_file_info* info);

// ---- idle pacing (idle.cpp)

// The clock the pacing reads and how it naps on a port that cannot wake it.
// Nanoseconds throughout.
struct IdleTimer {
    long long (*now_ns)();
    void (*nap_ns)(long ns);
};
// Paces with `timer` from now on (nullptr: the real clock and nanosleep), as
// after activity. For tests, which count naps on a clock of their own.
void idle_use_timer(const IdleTimer* timer);

// ---- direct port I/O (port_direct.cpp)

// True for the ports the direct backend asks the kernel for: DSR and DCR
// (base+1, base+2) and ecpDFifo/cnfgA, cnfgB, ECR (base+0x400..0x402) of the
// bases 0x378, 0x278 and 0x3BC. Any other port is never touched.
bool direct_port_granted(std::uint16_t port);

// The processor's port instructions, or a test's stand-in for them.
struct PortBus {
    std::uint8_t (*in)(std::uint16_t port);
    void (*out)(std::uint16_t port, std::uint8_t value);
    void (*out_string)(std::uint16_t port, const std::uint8_t* bytes, std::size_t count);
};
// The direct backend over `bus`: what port_direct_start() installs over the
// real instructions once the kernel has granted the ports. Tests give it a
// fake bus; nothing else calls it.
const PortBackend* direct_backend(const PortBus& bus);

}  // namespace plat_detail
