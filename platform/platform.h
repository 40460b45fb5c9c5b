// Platform services: everything the two programs and the link library take
// from the PC. On Linux these stand in for the PC's parallel port (simulated
// or real), the BIOS tick counter and keyboard, the console and the DOS file
// services. Callers above this layer use only what this header declares.
//
// Conventions: plain functions, no exceptions. Port accesses are synchronous
// and happen in program order. Refusals of the platform itself (bad
// PECP_SIM/PECP_IO settings, a full cable, direct I/O not permitted) print to
// standard error and exit with status 2 from plat_start(); nothing else here
// ever prints to standard error.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- start-up

// Brings the machine up: reads PECP_IO and PECP_SIM, starts the clock, plugs
// into the port backend, installs the handlers that put the terminal and the
// port back on Ctrl-C / SIGTERM (the program then ends with 128 + signal), and
// puts a terminal on standard input into character mode. Any other signal
// that ends the program (a crash, Ctrl-\, a hang-up, a broken output) puts
// the terminal back and then takes its usual course; Ctrl-Z hands the shell
// the terminal as it was, and character mode comes back when the program is
// continued. Call once, first thing in main(). On a refusal it prints one
// line to standard error and exits with status 2. Called again after
// plat_stop() it starts a fresh machine: settings read anew, the tick counter
// started again from ticks0.
void plat_start();

// Undoes plat_start() without ending the process: terminal restored, cable
// end freed (the port keeps its state, as a PC whose program ended). Used by
// plat_exit() and by tests that start the platform more than once.
void plat_stop();

// ---------------------------------------------------------------- port I/O

// One 8-bit access to a 16-bit I/O port, in program order.
std::uint8_t plat_inb(std::uint16_t port);
void plat_outb(std::uint16_t port, std::uint8_t value);
// The bytes written to the one port in order, as one string output.
void plat_outsb(std::uint16_t port, const std::uint8_t* bytes, std::size_t count);

// ---------------------------------------------------------------- ticks

// The tick counter: unsigned 32-bit, at PECP_SIM's tick_hz (PLAT_TICK_HZ by
// default, like the BIOS counter), from ticks0. It never jumps back; it wraps
// from 0xFFFFFFFF to 0 and every comparison below is safe across that wrap.
// tick_hz and ticks0 are the platform's own settings: they hold on every
// port backend, PECP_IO=direct included.
using plat_ticks_t = std::uint32_t;

// The BIOS counter's rate: the 1193182 Hz timer divided by 65536.
constexpr double PLAT_TICK_HZ = 18.2065;
// The same rate as the programs' printed figures round it (a rate in kB/s
// is bytes / ticks * 182 / 10240); not the counter's rate.
constexpr double TICKS_PER_SECOND = 18.2;

plat_ticks_t plat_ticks();

// A deadline n ticks from now.
constexpr plat_ticks_t tick_deadline(plat_ticks_t now, std::uint32_t n) { return now + n; }
// True once `now` is at or past `deadline` (waits run "while now < deadline").
constexpr bool tick_reached(plat_ticks_t now, plat_ticks_t deadline) {
    return static_cast<std::int32_t>(now - deadline) >= 0;
}
// True once `now` is strictly past `deadline` (waits run "while now <= deadline").
constexpr bool tick_passed(plat_ticks_t now, plat_ticks_t deadline) {
    return static_cast<std::int32_t>(now - deadline) > 0;
}
// Ticks from `earlier` to `later`, correct across the wrap.
constexpr std::uint32_t tick_elapsed(plat_ticks_t later, plat_ticks_t earlier) { return later - earlier; }
// The same, with 0 made 1, for use as a divisor.
constexpr std::uint32_t tick_elapsed_nonzero(plat_ticks_t later, plat_ticks_t earlier) {
    return later == earlier ? 1u : later - earlier;
}

// The one polling loop with a deadline, under every wait on the port:
// polls `ready` until it holds or the tick count reaches `deadline`. Each
// pass looks at `ready` first and only then at the clock; afterwards one
// more reading of the clock alone decides, so a state seen on the deadline
// tick still counts as too late. True when in time.
template <typename Ready>
bool poll_until(Ready ready, plat_ticks_t deadline) {
    for (;;) {
        if (ready()) break;
        if (tick_reached(plat_ticks(), deadline)) break;
    }
    return !tick_reached(plat_ticks(), deadline);
}

// ---------------------------------------------------------------- keyboard

// Key codes: a character's own code, or 0x100 + the PC scan code for keys
// that have no character. KEY_UNKNOWN is what a complete terminal sequence
// that names no key gives; no command uses it.
constexpr int KEY_ENTER = 13;
constexpr int KEY_ESC = 27;
constexpr int KEY_UNKNOWN = 0x100;
constexpr int KEY_F1 = 0x100 + 0x3B;  // 315
constexpr int KEY_F2 = 0x100 + 0x3C;
constexpr int KEY_F3 = 0x100 + 0x3D;
constexpr int KEY_F4 = 0x100 + 0x3E;
constexpr int KEY_F5 = 0x100 + 0x3F;
constexpr int KEY_F6 = 0x100 + 0x40;  // 320
constexpr int KEY_HOME = 0x100 + 0x47;
constexpr int KEY_UP = 0x100 + 0x48;
constexpr int KEY_PGUP = 0x100 + 0x49;
constexpr int KEY_LEFT = 0x100 + 0x4B;
constexpr int KEY_RIGHT = 0x100 + 0x4D;
constexpr int KEY_END = 0x100 + 0x4F;
constexpr int KEY_DOWN = 0x100 + 0x50;
constexpr int KEY_PGDN = 0x100 + 0x51;
constexpr int KEY_INSERT = 0x100 + 0x52;
constexpr int KEY_DELETE = 0x100 + 0x53;

// Keys come from standard input, a terminal or a pipe alike, decoded as
// platform/key_decoder.h describes: terminal sequences of the function,
// cursor and editing keys give the codes above, CR and LF both give
// KEY_ENTER, a lone Esc is KEY_ESC once 50 ms pass with nothing after it,
// and Esc followed at once by a letter or digit (Alt+key, as terminals send
// it) gives 0x100 + that key's PC scan code, a code no command uses.

// Never blocks; true while a decoded key waits.
bool plat_key_ready();
// Waits for a key and returns its code. At the end of a piped standard input
// no key ever comes again: it waits for good (the program goes on only
// through signals).
int plat_key_read();

// ---------------------------------------------------------------- memory

// Keeps the region resident where the host allows. 0 on success; callers
// ignore the result.
int plat_lock(const void* address, std::size_t size);

// ---------------------------------------------------------------- console

// Formatted print to standard output, reaching it at once. Conversions used:
// %d %2d %3d %X %03X %4X %s %c %78c %.1f.
void plat_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formatting into a caller's buffer of `size` bytes; always terminated;
// returns the length the full text would have.
int plat_snprintf(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The line, then a newline.
void plat_puts(const char* line);
// One character.
void plat_putc(int c);
// True when standard output is the system journal, as a service's is under
// systemd: JOURNAL_STREAM holds "DEVICE:INODE" (decimal) and they are
// standard output's own. A variable inherited by a program whose output
// goes elsewhere (a pipe, a file, a terminal) names another file: false.
// Asked afresh on each call (an environment look, and one fstat while the
// variable is set), so it follows standard output wherever it is moved.
bool plat_console_is_journal();

// ---------------------------------------------------------------- files

// File services of the transfer program. Paths are used exactly as given
// (relative ones against the current directory); nothing here interprets a
// path beyond the host's own open and status calls. Every call returns 0 (or
// a stream) on success and -1 (or nullptr) on failure; a null path or stream
// is such a failure (plat_read and plat_write take no bytes from or to it).

// Paths this long or longer are refused by plat_file_status.
constexpr std::size_t PLAT_PATH_LIMIT = 260;

// What a status query reports.
struct plat_file_stat {
    std::uint32_t mode;      // the host's mode word: permission bits 0x1FF
                             // (owner read 0x100, owner write 0x80, ...) and type
    bool is_directory;       // the host's own directory test of `mode`
    std::int64_t size;       // bytes
    std::int64_t mtime;      // last modification, seconds since 1970-01-01 UTC
    std::int64_t ctime;      // last status change, seconds since 1970-01-01 UTC
};

// Status of the file at `path` (links followed). Fails for a missing path and
// for one of PLAT_PATH_LIMIT characters or more.
int plat_file_status(const char* path, plat_file_stat* info);
// Sets the file's attributes from a mode word, of which only the owner-write
// bit 0x80 counts: without it the file becomes read-only (every write bit
// cleared), with it the owner may write. The other bits stay as on disk.
int plat_file_set_mode(const char* path, std::uint32_t mode);
// Sets the file's access and modification times (seconds since 1970).
int plat_file_set_times(const char* path, std::int64_t atime, std::int64_t mtime);

// An open file: an untranslated, fully buffered stream over the caller's
// buffer, of which it uses the first PLAT_STREAM_BUFFER bytes (or all of a
// smaller one). The buffer must outlive the stream.
struct plat_file;
constexpr std::size_t PLAT_STREAM_BUFFER = 16384;
// Opens an existing file for reading.
plat_file* plat_open_read(const char* path, char* buffer, std::size_t buffer_size);
// Creates the file, or empties an existing one, for writing. Missing
// directories are not created.
plat_file* plat_open_write(const char* path, char* buffer, std::size_t buffer_size);
// Receiving a file in place of another, safely: the data goes to a new
// temporary file in the target's directory, which takes the target's place
// only once it is complete, so a failed transfer (or a sender reading the
// very target) never loses the earlier file.
constexpr std::size_t PLAT_TEMP_PATH_SIZE = 512;
// Creates a new empty file beside `target` and opens it for writing; its
// path goes to `temp` (PLAT_TEMP_PATH_SIZE bytes). It starts with the
// permission bits the target has, or those a newly created file gets.
// Refused when the target is a directory, a read-only file (its owner-write
// bit clear: refused for every user, root included), an existing file this
// user may not write, or its directory is missing. A symbolic link at
// `target` is replaced later, never written through.
plat_file* plat_open_replacement(const char* target, char* temp, char* buffer, std::size_t buffer_size);
// Puts the file `from` in the place of `to` in one step.
int plat_replace(const char* from, const char* to);
// Removes the file.
int plat_remove(const char* path);
// Reads up to `count` bytes; returns how many came (fewer at the end of the
// file or on an error).
std::size_t plat_read(plat_file* file, void* bytes, std::size_t count);
// Writes `count` bytes; returns how many were taken (fewer on an error).
std::size_t plat_write(plat_file* file, const void* bytes, std::size_t count);
// Writes out what is buffered and closes; -1 when that fails.
int plat_close(plat_file* file);

// The file name within `path`: what follows a leading drive prefix ("C:")
// and the last "/" or "\". Points into `path`.
const char* plat_base_name(const char* path);

// ---------------------------------------------------------------- exit

// Ends the program with `status` (-1 shows to the shell as 255), terminal
// restored and cable end freed.
[[noreturn]] void plat_exit(int status);
