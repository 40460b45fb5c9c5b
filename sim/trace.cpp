// VCD waveform of one port: its four output pins, the four input pins the
// cable brings it, the data lines, the ECR mode, the direction, serviceIntr,
// the FIFO level, and every byte through the FIFO (command bytes marked),
// with timestamps in nanoseconds of real time.
//
// Only changes are written, and each as short as VCD allows: one timestamp
// per access however many values it changes, vectors without their leading
// zeros (a viewer extends them with zeros). A long transfer costs its bytes
// and their times, not a copy of every signal per byte. The running counts
// of bytes sent and received change with every byte, but are written once
// per run of FIFO byte accesses, when it ends: at the next other access, when
// the buffer goes out, at close. A viewer still has every byte, its value and
// its time, and the count after each run.
// Written through a buffer of its own and write(2), so that the Ctrl-C way
// out can still flush it from a signal handler. The buffer also goes out
// when it is kFlushNs old at an access, so that the file shows what led up
// to a program that hangs or is killed outright.
//
// A path that ends in ".gz" gets the same text through gzip (GTKWave opens
// .vcd.gz files as they are): the program writes into a pipe, and the
// system's gzip, started when the port is plugged in, writes the file. A
// gzip that dies ends the trace, as a full disk does, and not the program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "sim/internal.h"
#include "sim/chip.h"
#include "sim/trace.h"

namespace sim {

struct Trace {
    int fd = -1;              // the file, or the pipe into gzip
    pid_t compressor = -1;    // the gzip writing a .gz file, until trace_finish reaps it
    CableClock clock;         // the program's clock of its cable: the timestamps' time
    std::uint64_t start_ns = 0;
    std::uint64_t last_time = ~std::uint64_t{0};
    bool in_access = false;  // an access is being traced: its values share one time
    bool have_sample = false;
    bool command_sent = false, command_received = false;  // the last byte each way was a command byte
    TraceSample last{};
    std::uint64_t sent = 0, received = 0;
    bool sent_due = false, received_due = false;  // bytes traced since their count was last written
    std::uint32_t breaches = 0;
    std::uint64_t flushed_ns = 0;  // when the buffer last went out
    std::size_t used = 0;
    char buffer[1 << 16];
};

namespace {

// Identifier codes of the variables.
constexpr const char* kVarStrobe = "s";
constexpr const char* kVarAutoFd = "a";
constexpr const char* kVarInit = "i";
constexpr const char* kVarSelectIn = "l";
constexpr const char* kVarAck = "K";
constexpr const char* kVarBusy = "B";
constexpr const char* kVarPError = "P";
constexpr const char* kVarFault = "F";
constexpr const char* kVarMode = "m";
constexpr const char* kVarReverse = "d";
constexpr const char* kVarLevel = "f";
constexpr const char* kVarTx = "t";
constexpr const char* kVarRx = "r";
constexpr const char* kVarTxCount = "T";
constexpr const char* kVarRxCount = "R";
constexpr const char* kVarBreaches = "x";
constexpr const char* kVarData = "D";
constexpr const char* kVarService = "S";
constexpr const char* kVarTxCommand = "c";
constexpr const char* kVarRxCommand = "C";

constexpr std::uint64_t kFlushNs = 50'000'000;

// The digits of `value` in decimal at `out`; returns their end. No printf:
// the Ctrl-C way out writes counts from a signal handler.
char* put_decimal(char* out, std::uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

// A count of bytes, in decimal: a real variable, the one kind of VCD value
// written in decimal, a third of the size of its binary form.
char* put_count_line(char* out, const char* id, std::uint64_t count) {
    *out++ = 'r';
    out = put_decimal(out, count);
    *out++ = ' ';
    while (*id != 0) *out++ = *id++;
    *out++ = '\n';
    return out;
}

// A write into a pipe whose reader has died raises SIGPIPE, one of the
// signals that end the program (its own output closed). Held while the
// trace writes into gzip's pipe, and one that these writes raised is
// dropped: setting a pending signal's action to SIG_IGN discards it (all
// async-signal-safe calls, for the Ctrl-C way out).
class BrokenPipeHeld {
public:
    explicit BrokenPipeHeld(bool hold) : hold_(hold) {
        if (!hold_) return;
        sigset_t pipe_signal, pending;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~BrokenPipeHeld() {
        if (!hold_) return;
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            struct sigaction ignore {}, action {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGPIPE, &ignore, &action);
            sigaction(SIGPIPE, &action, nullptr);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    BrokenPipeHeld(const BrokenPipeHeld&) = delete;
    BrokenPipeHeld& operator=(const BrokenPipeHeld&) = delete;

private:
    bool hold_;
    bool was_pending_ = false;
    sigset_t previous_{};
};

// Writes out what is buffered. A write that fails (disk full, gzip gone)
// ends the trace: what came before it stays in the file, nothing after.
void write_out(Trace* t) {
    BrokenPipeHeld held(t->compressor > 0);
    std::size_t done = 0;
    while (done < t->used) {
        ssize_t n = write(t->fd, t->buffer + done, t->used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(t->fd);
            t->fd = -1;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    t->used = 0;
}

// The counts that changed since they were last written, at the time in
// force (that of their last byte, or of the access that ends the run).
void put_counts(Trace* t) {
    char line[2 * 32];  // two lines of "r", 20 digits, the id
    char* end = line;
    if (t->sent_due) end = put_count_line(end, kVarTxCount, t->sent);
    if (t->received_due) end = put_count_line(end, kVarRxCount, t->received);
    t->sent_due = t->received_due = false;
    const auto n = static_cast<std::size_t>(end - line);
    if (t->used + n > sizeof t->buffer) write_out(t);
    std::memcpy(t->buffer + t->used, line, n);
    t->used += n;
}

// What goes out shows the count of every byte in it.
void flush(Trace* t) {
    put_counts(t);
    write_out(t);
}

// Lets the buffer out when it has waited long enough.
void flush_if_old(Trace* t) {
    if (t->used == 0) return;
    std::uint64_t now = t->clock.now();
    if (now - t->flushed_ns < kFlushNs) return;
    flush(t);
    t->flushed_ns = now;
}

void put(Trace* t, const char* text, std::size_t n) {
    if (t->used + n > sizeof t->buffer) flush(t);
    if (n > sizeof t->buffer) return;
    std::memcpy(t->buffer + t->used, text, n);
    t->used += n;
}

void put(Trace* t, const char* text) { put(t, text, std::strlen(text)); }

// The time of the access being traced, once per access.
void put_time(Trace* t) {
    if (t->in_access) return;
    t->in_access = true;
    std::uint64_t now = t->clock.now() - t->start_ns;
    if (now == t->last_time) return;
    t->last_time = now;
    char line[24];
    line[0] = '#';
    char* end = put_decimal(line + 1, now);
    *end++ = '\n';
    put(t, line, static_cast<std::size_t>(end - line));
}

void put_bit(Trace* t, const char* id, bool value) {
    char line[16];
    std::snprintf(line, sizeof line, "%c%s\n", value ? '1' : '0', id);
    put(t, line);
}

// Without leading zeros: a viewer extends a short value with zeros.
void put_vector(Trace* t, const char* id, std::uint32_t value, int bits) {
    char line[48];
    char digits[33];
    int n = 0;
    for (int i = bits - 1; i >= 0; --i)
        if (n > 0 || ((value >> i) & 1) || i == 0) digits[n++] = (value >> i) & 1 ? '1' : '0';
    digits[n] = 0;
    std::snprintf(line, sizeof line, "b%s %s\n", digits, id);
    put(t, line);
}


// The data lines: a byte, or high impedance where nobody drives them.
void put_data(Trace* t, int data) {
    if (data < 0) {
        put(t, "bz " );
        put(t, kVarData);
        put(t, "\n");
    } else {
        put_vector(t, kVarData, static_cast<std::uint32_t>(data), 8);
    }
}

void put_sample(Trace* t, const TraceSample& s, bool all) {
    const TraceSample& o = t->last;
    auto changed = [&](std::uint8_t a, std::uint8_t b, std::uint8_t mask) { return all || ((a ^ b) & mask); };
    if (changed(s.out_pins, o.out_pins, PIN_NSTROBE)) put_bit(t, kVarStrobe, s.out_pins & PIN_NSTROBE);
    if (changed(s.out_pins, o.out_pins, PIN_NAUTOFD)) put_bit(t, kVarAutoFd, s.out_pins & PIN_NAUTOFD);
    if (changed(s.out_pins, o.out_pins, PIN_NINIT)) put_bit(t, kVarInit, s.out_pins & PIN_NINIT);
    if (changed(s.out_pins, o.out_pins, PIN_NSELECTIN)) put_bit(t, kVarSelectIn, s.out_pins & PIN_NSELECTIN);
    // Input pins at their levels: the peer's nStrobe is our nAck, and so on.
    if (changed(s.in_pins, o.in_pins, PIN_NSTROBE)) put_bit(t, kVarAck, s.in_pins & PIN_NSTROBE);
    if (changed(s.in_pins, o.in_pins, PIN_NAUTOFD)) put_bit(t, kVarBusy, s.in_pins & PIN_NAUTOFD);
    if (changed(s.in_pins, o.in_pins, PIN_NINIT)) put_bit(t, kVarPError, s.in_pins & PIN_NINIT);
    if (changed(s.in_pins, o.in_pins, PIN_NSELECTIN)) put_bit(t, kVarFault, s.in_pins & PIN_NSELECTIN);
    if (all || s.mode != o.mode) put_vector(t, kVarMode, static_cast<std::uint32_t>(s.mode), 3);
    if (all || s.reverse != o.reverse) put_bit(t, kVarReverse, s.reverse);
    if (all || s.fifo_level != o.fifo_level) put_vector(t, kVarLevel, static_cast<std::uint32_t>(s.fifo_level), 11);
    if (all || s.service_intr != o.service_intr) put_bit(t, kVarService, s.service_intr);
    if (all || (!s.fifo_byte && s.data != o.data)) put_data(t, s.data);
}

bool same(const TraceSample& a, const TraceSample& b) {
    return a.out_pins == b.out_pins && a.in_pins == b.in_pins && a.mode == b.mode && a.reverse == b.reverse &&
           a.fifo_level == b.fifo_level && a.service_intr == b.service_intr && (a.fifo_byte || a.data == b.data);
}

bool compressed(std::string_view path) { return path.size() > 3 && path.ends_with(".gz"); }

// Starts `gzip -c` writing into `file`; returns the pipe into it, or -1 with
// the reason in `error`. gzip gets the pipe and the file and nothing else of
// this program's: no other descriptor, no blocked signal, and a process
// group of its own, so that a Ctrl-C at the terminal (which reaches the
// whole foreground group) leaves it to finish the file after the program's
// way out has flushed the trace into it. Its complaints go nowhere: the
// screen is the program's.
int start_compressor(int file, pid_t& pid, std::string& error) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe for gzip: ") + std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, pipe_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, file, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // Also what the program was started with; its own are all close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
#endif
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char gzip[] = "gzip", to_stdout[] = "-c";
    char* argv[] = {gzip, to_stdout, nullptr};
    const int failed = posix_spawnp(&pid, gzip, &files, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    close(pipe_fds[0]);
    if (failed != 0) {
        close(pipe_fds[1]);
        error = std::string("cannot start gzip: ") + std::strerror(failed);
        return -1;
    }
    return pipe_fds[1];
}

}  // namespace

Trace* trace_open(const char* path, int end, const CableClock& clock, std::string& error) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    pid_t compressor = -1;
    if (compressed(path)) {
        const int file = fd;
        fd = start_compressor(file, compressor, error);
        close(file);  // gzip has it now
        if (fd < 0) return nullptr;
    }
    Trace* t = new Trace;
    t->fd = fd;
    t->compressor = compressor;
    t->clock = clock;
    t->start_ns = clock.now();
    t->flushed_ns = t->start_ns;
    char header[2048];
    std::snprintf(header, sizeof header,
                  "$comment ECP port at cable end %c; times are nanoseconds since the port was plugged in $end\n"
                  "$timescale 1ns $end\n"
                  "$scope module port $end\n"
                  "$scope module out $end\n"
                  "$var wire 1 %s nStrobe $end\n$var wire 1 %s nAutoFd $end\n"
                  "$var wire 1 %s nInit $end\n$var wire 1 %s nSelectIn $end\n"
                  "$upscope $end\n"
                  "$scope module in $end\n"
                  "$var wire 1 %s nAck $end\n$var wire 1 %s Busy $end\n"
                  "$var wire 1 %s PError $end\n$var wire 1 %s nFault $end\n"
                  "$upscope $end\n"
                  "$var wire 8 %s data $end\n"
                  "$var reg 3 %s ecr_mode $end\n$var wire 1 %s reverse $end\n"
                  "$var wire 1 %s service_intr $end\n"
                  "$var reg 11 %s fifo_level $end\n"
                  "$var reg 8 %s byte_sent $end\n$var reg 8 %s byte_received $end\n"
                  "$var wire 1 %s command_sent $end\n$var wire 1 %s command_received $end\n"
                  "$var real 64 %s bytes_sent $end\n$var real 64 %s bytes_received $end\n"
                  "$var integer 32 %s rule_breaches $end\n"
                  "$upscope $end\n$enddefinitions $end\n",
                  end == 0 ? 'A' : 'B', kVarStrobe, kVarAutoFd, kVarInit, kVarSelectIn, kVarAck, kVarBusy, kVarPError,
                  kVarFault, kVarData, kVarMode, kVarReverse, kVarService, kVarLevel, kVarTx, kVarRx, kVarTxCommand,
                  kVarRxCommand, kVarTxCount, kVarRxCount, kVarBreaches);
    put(t, header);
    return t;
}

void trace_sample(Trace* t, const TraceSample& s) {
    if (t->fd < 0) return;
    if (!t->have_sample) {
        put(t, "#0\n$dumpvars\n");
        t->last_time = 0;
        TraceSample first = s;
        if (first.fifo_byte) first.data = -1;
        first.fifo_byte = false;
        put_sample(t, first, true);
        put_vector(t, kVarTx, 0, 8);
        put_vector(t, kVarRx, 0, 8);
        put_bit(t, kVarTxCommand, false);
        put_bit(t, kVarRxCommand, false);
        t->sent_due = t->received_due = true;  // their initial 0
        put_counts(t);
        put_vector(t, kVarBreaches, 0, 32);
        put(t, "$end\n");
        t->have_sample = true;
        t->last = first;
        t->in_access = false;
        return;
    }
    const bool run_ended = !s.fifo_byte && (t->sent_due || t->received_due);
    if (run_ended || !same(s, t->last)) {
        put_time(t);
        if (run_ended) put_counts(t);
        put_sample(t, s, false);
        const int data = s.fifo_byte ? t->last.data : s.data;
        t->last = s;
        t->last.data = data;
        t->last.fifo_byte = false;
    }
    t->in_access = false;
    flush_if_old(t);  // also for a program polling a line that never changes
}

void trace_byte(Trace* t, bool sent, std::uint8_t value, bool command) {
    if (t->fd < 0) return;
    put_time(t);
    bool& was_command = sent ? t->command_sent : t->command_received;
    if (command != was_command) put_bit(t, sent ? kVarTxCommand : kVarRxCommand, command);
    was_command = command;
    if (sent) {
        put_vector(t, kVarTx, value, 8);
        ++t->sent;
        t->sent_due = true;
    } else {
        put_vector(t, kVarRx, value, 8);
        ++t->received;
        t->received_due = true;
    }
}

void trace_note(Trace* t, const char* text) {
    if (t->fd < 0) return;
    put_time(t);
    put(t, "$comment ");
    put(t, text);
    put(t, " $end\n");
    put_vector(t, kVarBreaches, ++t->breaches, 32);
}

void trace_close(Trace* t) {
    if (t->fd < 0) return;
    flush(t);
    close(t->fd);
    t->fd = -1;
}

void trace_finish(Trace* t) {
    trace_close(t);
    if (t->compressor <= 0) return;
    // gzip has read to the end of the pipe and is writing its last block.
    int status = 0;
    while (waitpid(t->compressor, &status, 0) < 0 && errno == EINTR) {
    }
    t->compressor = -1;
}

void trace_free(Trace* t) {
    trace_finish(t);
    delete t;
}

}  // namespace sim
