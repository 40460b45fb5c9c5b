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
// Moves a stream opened for reading to byte `offset` from the start.
int plat_seek(plat_file* file, std::int64_t offset);
// Hands what the stream holds to the system: a program killed after this
// loses none of it.
int plat_flush(plat_file* file);
// The next run of a sparse file's bytes that are not a hole, at or after
// `offset`, in a stream opened for reading: [*begin, *end). Where the file
// system cannot tell, all of it from `offset` on; when only a hole follows,
// both the file's size. The stream stays at `offset`. 0, or -1.
int plat_data_extent(plat_file* file, std::int64_t offset, std::int64_t* begin, std::int64_t* end);

// The file name within `path`: what follows a leading drive prefix ("C:")
// and the last "/" or "\". Points into `path`.
const char* plat_base_name(const char* path);

// ---------------------------------------------------------------- trees and 64-bit files

// What a file is, as a tree walk and a query without following links see it.
enum class plat_kind : std::uint8_t { file, directory, symlink, other };  // other: device, FIFO, socket

// The longest path these services take (the kernel's own limit, less the
// terminating zero).
constexpr std::size_t PLAT_TREE_PATH_MAX = 4095;

// A fuller status than plat_file_status: the kind, and the times to the
// nanosecond.
struct plat_file_info {
    plat_kind kind;
    std::uint32_t mode;       // the host's mode word (permission bits 0x1FF and type)
    std::int64_t size;        // bytes
    std::int64_t mtime;       // seconds since 1970-01-01 UTC, any 64-bit value
    std::uint32_t mtime_ns;   // and nanoseconds, 0 to 999999999
    std::int64_t ctime;       // last status change, seconds since 1970-01-01 UTC
};
// Status of `path` (at most PLAT_TREE_PATH_MAX bytes): with `follow` a
// symbolic link at `path` itself is followed, as for a name a user typed;
// without it the link is reported as plat_kind::symlink.
int plat_file_query(const char* path, bool follow, plat_file_info* info);
// Opens an existing file for reading, refused (nullptr) when `path`'s last
// component is a symbolic link or not a regular file.
plat_file* plat_open_read_nofollow(const char* path, char* buffer, std::size_t buffer_size);

// One entry of a directory tree.
struct plat_tree_entry {
    const char* path;      // `root`, "/", then the entry's path below it
    const char* relative;  // the entry's path below `root` ("a/b.txt"); "" for the root itself
    plat_file_info info;   // as plat_file_query without following links
    int error;             // 0, or the errno of a directory that could not be read
                           // (its entries are missing; it is still visited)
};
// Visits every entry of the tree at the directory `root` without following
// any symbolic link: in each directory its entries in byte order of their
// names, each file (of any kind) as it comes, each directory after all it
// holds, the root directory last. `visit` returns false to stop the walk
// (0 then). 0 when the walk went through, -1 when `root` is no directory
// (a link to one included: it is not followed either) or a path grew past
// PLAT_TREE_PATH_MAX (the entries before it were visited). A trailing "/"
// of `root` is dropped. The depth of a tree costs no file descriptors.
int plat_walk_tree(const char* root, bool (*visit)(const plat_tree_entry& entry, void* context), void* context);

// ---------------------------------------------------------------- landing received files

// Where a received file or directory lands: every path resolves beneath the
// receiving directory (the current directory) by the kernel, component by
// component, and never through a symbolic link, so that no link in the
// receiving tree, however it points, leads a file out of it.
struct plat_landing {
    int dir = -1;          // the directory that holds the entry, opened by that walk
    char name[256] = {};   // the entry's own name within it
    char temp[256] = {};   // the temporary file beside it while one is open, else ""
};
// Resolves `path` ("a/b/c": components separated by "/", none of them empty,
// "." or "..", no leading "/", at most PLAT_TREE_PATH_MAX bytes, each at most
// 255) beneath the current directory. With `make_dirs` every missing
// directory on the way is created (permissions 0777 less the umask). 0, or
// -1 with `at` closed: a component on the way that is a symbolic link or
// not a directory, a missing directory without `make_dirs`, a bad path (a
// bad path creates nothing). The last component is only named, not looked
// at: what is there (nothing, a file, a directory, a link) is for the calls
// below. A landing still open in `at` is closed first.
int plat_land(const char* path, bool make_dirs, plat_landing* at);
// Closes what plat_land opened; a temporary file still open is removed.
void plat_land_close(plat_landing* at);
// Status of the landing's entry itself (a link at its name is reported as
// a link).
int plat_land_query(const plat_landing& at, plat_file_info* info);
// As plat_open_replacement, beside the entry: a new temporary file in its
// directory (its name in at->temp) that takes the entry's place with
// plat_land_replace. The same refusals: a directory, a read-only file, a
// file this user may not write; and one temporary file at a time. A signal
// that ends the program removes it, as plat_open_replacement's.
plat_file* plat_land_open_replacement(plat_landing* at, char* buffer, std::size_t buffer_size);
// Puts the temporary file in the entry's place (a link there is replaced,
// never followed).
int plat_land_replace(plat_landing* at);
// Removes the temporary file, if any.
int plat_land_remove_temp(plat_landing* at);
// Opens the entry itself for reading, refused when it is a link or not a
// regular file.
plat_file* plat_land_open_read(const plat_landing& at, char* buffer, std::size_t buffer_size);
// The entry's permissions from a mode word, as plat_file_set_mode (a link
// at the entry: -1), and its access and modification times, both set to
// `mtime`, to the nanosecond; neither follows a link. -1 for the times also
// when the file system does not keep that second (ext4, say, clamps what
// lies outside 1901-12-13 to 2446 without a word; tmpfs keeps any); a
// granularity coarser than a nanosecond is no failure. On a read-only
// entry the times can still be set.
int plat_land_set_mode(const plat_landing& at, std::uint32_t mode);
int plat_land_set_times(const plat_landing& at, std::int64_t mtime, std::uint32_t mtime_ns);
// Makes the entry a directory, unless it is one already (a link or a file
// in the way: -1).
int plat_land_make_dir(const plat_landing& at);

// The part of a file that did not arrive whole, kept for a resumption
// beside the entry under a hidden name of its own (".NAME.qrvl-part" when
// that is at most 254 bytes; for a longer NAME, "." + its first 227 bytes +
// "~" + 16 hex digits of a 64-bit FNV-1a hash of the whole NAME +
// ".qrvl-part", 255 bytes, so that the two forms never meet), never under
// the entry's name. A signal leaves it where it is.
// Its size, or -1 when there is no part (or it is no regular file).
std::int64_t plat_land_part_size(const plat_landing& at);
// Opens the part for reading (hashing what it holds).
plat_file* plat_land_open_part_read(const plat_landing& at, char* buffer, std::size_t buffer_size);
// Opens the part for writing, created when missing (with the bits a new
// file gets), cut to its first `keep` bytes, positioned at its end; nullptr
// when it holds fewer than `keep` bytes (a part is never grown) or is no
// regular file. A signal that ends the program leaves it on disk, with what
// the stream had written.
plat_file* plat_land_open_part_write(const plat_landing& at, std::int64_t keep, char* buffer, std::size_t buffer_size);
// Puts the part in the entry's place, as plat_land_replace does a temporary
// file, with the bits of the entry it replaces: refused when the entry is a
// directory, a read-only file or a file this user may not write (the part
// then stays).
int plat_land_part_replace(const plat_landing& at);
// Removes the part, if any (0 when there was none).
int plat_land_remove_part(const plat_landing& at);
// Writes out what the stream holds, then leaves a hole of `count` zero
// bytes instead of writing them: a run of zeros costs no disk. The file's
// size grows over the hole at once, so a file that ends in one has its whole
// size without anything written after it.
int plat_skip_zeros(plat_file* file, std::int64_t count);

// ---------------------------------------------------------------- exit

// Ends the program with `status` (-1 shows to the shell as 255), terminal
// restored and cable end freed.
[[noreturn]] void plat_exit(int status);
