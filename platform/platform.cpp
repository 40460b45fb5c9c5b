// Start, stop and exit of the machine, and port I/O through the backend
// picked once at start from PECP_IO.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/port_backend.h"

namespace {

constexpr int kRefusalStatus = 2;
constexpr int kSignals[] = {SIGINT, SIGTERM};
// Signals that end the program without the platform's say (a crash, Ctrl-\,
// a hung-up terminal, a closed output): the terminal is put back, a file
// being received is removed and the cable end freed as on Ctrl-C (the port
// itself is left as it is), and the signal then takes its usual course,
// core dump and status included.
constexpr int kFatalSignals[] = {SIGHUP, SIGQUIT, SIGPIPE, SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV};

struct sigaction g_previous[std::size(kSignals)];
struct sigaction g_fatal_previous[std::size(kFatalSignals)];
bool g_fatal_installed[std::size(kFatalSignals)];
struct sigaction g_stop_previous;
bool g_stop_installed = false;
bool g_started = false;

// Ctrl-C and SIGTERM: the terminal and the port are put back, the cable end
// is freed, a file being received is not left half written, and the program
// ends as a shell reports a signal, 128 + number.
void on_signal(int signal_number) {
    plat_detail::terminal_restore();
    plat_detail::remove_unplaced_replacements();
    plat_port->stop(true);
    _exit(128 + signal_number);
}

void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
    int saved_errno = errno;
    plat_detail::terminal_restore();
    plat_detail::remove_unplaced_replacements();
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
        if (kFatalSignals[i] == signal_number) sigaction(signal_number, &g_fatal_previous[i], nullptr);
    // After the old disposition is back: a fault while leaving the cable
    // ends the program at once instead of coming here again.
    plat_port->stop(false);
    // A fault comes again when the faulting instruction runs again, now to
    // the old disposition; any other signal, and a fault signal that was only
    // sent, is raised once more. Either way it arrives after this returns.
    bool fault = signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGILL ||
                 signal_number == SIGFPE;
    if (!fault || info == nullptr || info->si_code <= 0) raise(signal_number);
    errno = saved_errno;
}

// Ctrl-Z: the shell gets its terminal back as it was, and when the program
// is continued (fg) the keys come one by one, unechoed, again.
void on_stop_signal(int) {
    int saved_errno = errno;
    plat_detail::terminal_suspend();
    raise(SIGSTOP);
    plat_detail::terminal_resume();
    errno = saved_errno;
}

void install_signal_handlers() {
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) sigaddset(&action.sa_mask, s);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &g_previous[i]);

    struct sigaction fatal{};
    fatal.sa_sigaction = on_fatal_signal;
    fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;  // a stack overflow uses an alternate stack if there is one
    sigemptyset(&fatal.sa_mask);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        g_fatal_installed[i] = false;
        if (sigaction(kFatalSignals[i], nullptr, &g_fatal_previous[i]) != 0) continue;
        // A signal the program was started with ignored stays ignored (nohup).
        if (!(g_fatal_previous[i].sa_flags & SA_SIGINFO) && g_fatal_previous[i].sa_handler == SIG_IGN) continue;
        g_fatal_installed[i] = sigaction(kFatalSignals[i], &fatal, nullptr) == 0;
    }

    struct sigaction stop{};
    stop.sa_handler = on_stop_signal;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    g_stop_installed = false;
    if (sigaction(SIGTSTP, nullptr, &g_stop_previous) == 0 &&
        ((g_stop_previous.sa_flags & SA_SIGINFO) || g_stop_previous.sa_handler != SIG_IGN))
        g_stop_installed = sigaction(SIGTSTP, &stop, nullptr) == 0;
}

void restore_signal_handlers() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
        if (g_fatal_installed[i]) sigaction(kFatalSignals[i], &g_fatal_previous[i], nullptr);
    if (g_stop_installed) sigaction(SIGTSTP, &g_stop_previous, nullptr);
}

// Holds off Ctrl-C / SIGTERM while the backend or the terminal changes hands.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int s : kSignals) sigaddset(&held, s);
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// The backend PECP_IO names, started from its own settings.
const PortBackend* start_backend(std::string_view pecp_sim) {
    plat_detail::PortChoice choice{};
    std::string error;
    if (!plat_detail::read_port_choice(std::getenv("PECP_IO"), choice, error)) plat_detail::refuse(error);
    return choice == plat_detail::PortChoice::direct ? port_direct_start() : port_sim_start(pecp_sim);
}

void stop_at_exit() { plat_stop(); }

}  // namespace

void plat_detail::refuse(const std::string& line) {
    std::string text = line + "\n";
    write_all(STDERR_FILENO, text.data(), text.size());
    std::exit(kRefusalStatus);
}

namespace {

// What a bus with nothing on it answers.
std::uint8_t none_inb(std::uint16_t) { return 0xFF; }
void none_outb(std::uint16_t, std::uint8_t) {}
void none_outsb(std::uint16_t, const std::uint8_t*, std::size_t) {}
void none_stop(bool) {}

}  // namespace

constexpr PortBackend plat_no_port{none_inb, none_outb, none_outsb, none_stop};

// Installed whenever no backend is, so a stray access before plat_start()
// or after plat_stop() reads open lines instead of crashing.
const PortBackend* plat_port = &plat_no_port;

void plat_start() {
    if (g_started) plat_stop();

    // PECP_SIM is checked whole before PECP_IO is looked at; the clock's
    // settings are the platform's, the rest its backend's own.
    const char* text = std::getenv("PECP_SIM");
    const std::string_view pecp_sim = text ? text : "";
    plat_detail::ClockSettings clock;
    std::string error;
    if (!plat_detail::read_clock_settings(pecp_sim, clock, error)) plat_detail::refuse(error);

    plat_detail::clock_start(clock);
    const PortBackend* backend = start_backend(pecp_sim);
    // The clock is picked once: a machine on a virtual clock starts the
    // tick counter again on it, and every time source reads it from now on.
    plat_detail::g_virtual_time = backend->virtual_time;
    if (backend->virtual_time) plat_detail::clock_start_virtual(clock);
    {
        SignalsHeld held;
        plat_port = backend;
        install_signal_handlers();
        plat_detail::keyboard_start();
        g_started = true;
    }
    static bool exit_hook = false;
    if (!exit_hook) exit_hook = std::atexit(stop_at_exit) == 0;
}

void plat_stop() {
    SignalsHeld held;
    if (!g_started) {
        plat_detail::terminal_restore();
        return;
    }
    g_started = false;
    const PortBackend* backend = plat_port;
    plat_port = &plat_no_port;
    plat_detail::g_virtual_time = nullptr;  // the world is left with the port
    backend->stop(false);
    if (backend->finish) backend->finish();
    plat_detail::terminal_restore();
    restore_signal_handlers();
}

void plat_exit(int status) {
    plat_stop();
    std::exit(status & 0xFF);
}

std::uint8_t plat_inb(std::uint16_t port) { return plat_port->inb(port); }
void plat_outb(std::uint16_t port, std::uint8_t value) { plat_port->outb(port, value); }
void plat_outsb(std::uint16_t port, const std::uint8_t* bytes, std::size_t count) {
    plat_port->outsb(port, bytes, count);
}

int plat_lock(const void* address, std::size_t size) { return mlock(address, size) == 0 ? 0 : -1; }
