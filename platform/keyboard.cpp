// The keyboard: standard input, read without ever blocking the poll loop and
// run through the key decoder. On a terminal it is put in character mode: no
// line editing and no echo, but signals (Ctrl-C) and output processing
// ("\n" ends a line) stay as they were.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "common/monotonic.h"
#include "platform/internal.h"
#include "platform/key_decoder.h"
#include "platform/platform.h"
#include "platform/port_backend.h"

namespace {

constexpr int kInputFd = STDIN_FILENO;
constexpr std::int64_t kLoneEscNs = static_cast<std::int64_t>(plat_detail::kLoneEscMs) * 1'000'000;
constexpr std::size_t kReadBytes = 64;

struct Keyboard {
    plat_detail::KeyDecoder decoder;
    std::uint8_t raw[kReadBytes];
    std::size_t raw_pos = 0;
    std::size_t raw_len = 0;
    std::int64_t last_byte_ns = 0;  // when the last bytes were read
    bool at_end = false;            // standard input is over: no key ever again
};
Keyboard g_keyboard;

// The time the keyboard goes by: the host's, or the program's virtual clock.
std::int64_t keyboard_now_ns() {
    if (plat_detail::g_virtual_time) [[unlikely]]
        return static_cast<std::int64_t>(plat_detail::g_virtual_time->now_ns());
    return monotonic_ns();
}

// The terminal's mode at start, put back on every way out.
termios g_saved_mode;
termios g_character_mode;  // what keyboard_start() set, for the return after Ctrl-Z
volatile std::sig_atomic_t g_mode_saved = 0;

// Reads what input is there, without waiting. True when bytes came.
bool read_input() {
    Keyboard& k = g_keyboard;
    pollfd p{kInputFd, POLLIN, 0};
    int ready = poll(&p, 1, 0);
    if (ready <= 0) return false;  // nothing yet, or a signal
    if (p.revents & POLLNVAL) {
        k.at_end = true;  // no standard input at all
        return false;
    }
    ssize_t n = read(kInputFd, k.raw, sizeof k.raw);
    if (n > 0) {
        k.raw_pos = 0;
        k.raw_len = static_cast<std::size_t>(n);
        k.last_byte_ns = keyboard_now_ns();
        return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) k.at_end = true;  // end, or a hung-up terminal
    return false;
}

// Decodes what has been read and reads on while no key is decoded and input
// is there. `came` is set when new bytes were read.
bool find_key(bool& came) {
    Keyboard& k = g_keyboard;
    for (;;) {
        while (k.raw_pos < k.raw_len && k.decoder.has_room()) k.decoder.feed(k.raw[k.raw_pos++]);
        if (k.decoder.has_key()) return true;
        if (k.raw_pos < k.raw_len || k.at_end || !read_input()) break;
        came = true;
    }
    if (k.decoder.waiting()) {
        if (k.at_end)
            k.decoder.end_of_input();
        else if (keyboard_now_ns() - k.last_byte_ns >= kLoneEscNs)
            k.decoder.time_passed();
    }
    return k.decoder.has_key();
}

}  // namespace

namespace plat_detail {

std::uint64_t keyboard_deadline_ns() {
    const Keyboard& k = g_keyboard;
    if (!k.decoder.waiting() || k.at_end) return kVirtualNever;
    return static_cast<std::uint64_t>(k.last_byte_ns + kLoneEscNs);
}

int keyboard_fd() { return g_keyboard.at_end ? -1 : kInputFd; }

void keyboard_start() {
    g_keyboard.decoder.reset();
    g_keyboard.raw_pos = g_keyboard.raw_len = 0;
    g_keyboard.at_end = false;
    if (g_mode_saved || !isatty(kInputFd)) return;
    termios mode;
    if (tcgetattr(kInputFd, &mode) != 0) return;
    g_saved_mode = mode;
    g_mode_saved = 1;
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    g_character_mode = mode;
    tcsetattr(kInputFd, TCSANOW, &mode);
}

void terminal_restore() {
    if (!g_mode_saved) return;
    tcsetattr(kInputFd, TCSANOW, &g_saved_mode);
    g_mode_saved = 0;
}

void terminal_suspend() {
    if (g_mode_saved) tcsetattr(kInputFd, TCSANOW, &g_saved_mode);
}

void terminal_resume() {
    if (g_mode_saved) tcsetattr(kInputFd, TCSANOW, &g_character_mode);
}

}  // namespace plat_detail

bool plat_key_ready() {
    // A key scripted into the simulated world comes first, once it is due.
    // Finding one is activity, as bytes from standard input are: the idle
    // pacing must not go on to wait, since a wait is not woken by a key
    // that is due already (a program busy with a file leaves its keys
    // queued), and the program would never come back to take it.
    if (plat_detail::g_virtual_time && plat_detail::g_virtual_time->key(false) >= 0) [[unlikely]] {
        plat_idle_activity();
        return true;
    }
    bool came = false;
    bool found = find_key(came);
    if (came) plat_idle_activity();
    if (!found && !came) plat_idle_poll();
    return found;
}

namespace {

// plat_key_read on the virtual clock: the program gives up the turn until
// a key can come (a scripted one, the lone-Esc timer, input on standard
// input while the world stands still), never sleeping while it holds it.
int virtual_key_read() {
    using namespace plat_detail;
    Keyboard& k = g_keyboard;
    for (;;) {
        const int scripted = g_virtual_time->key(true);
        if (scripted >= 0) return scripted;
        bool came = false;
        if (find_key(came)) return k.decoder.take_key();
        (void)g_virtual_time->wait(keyboard_deadline_ns(), false, keyboard_fd());
    }
}

}  // namespace

int plat_key_read() {
    if (plat_detail::g_virtual_time) [[unlikely]]
        return virtual_key_read();
    Keyboard& k = g_keyboard;
    for (;;) {
        bool came = false;
        if (find_key(came)) return k.decoder.take_key();
        if (k.at_end) {
            // A pipe that has ended: nothing more will come; Ctrl-C and
            // SIGTERM still end the program through their handlers.
            for (;;) pause();
        }
        int timeout_ms = -1;
        if (k.decoder.waiting()) {
            std::int64_t left_ns = k.last_byte_ns + kLoneEscNs - monotonic_ns();
            timeout_ms = left_ns > 0 ? static_cast<int>(left_ns / 1'000'000) + 1 : 0;
        }
        pollfd p{kInputFd, POLLIN, 0};
        poll(&p, 1, timeout_ms);
    }
}
