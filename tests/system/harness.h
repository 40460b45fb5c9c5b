// A program under test as a child process: its own PECP_SIM, keys written to
// its standard input, its standard output and standard error read as they
// come. The child is ended when the Program goes out of scope (SIGTERM,
// then SIGKILL), so a failed test never leaves a process or a cable behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

using std::chrono::milliseconds;

// Terminal sequences of the keys the programs take.
inline constexpr std::string_view F1 = "\x1bOP";
inline constexpr std::string_view F2 = "\x1bOQ";
inline constexpr std::string_view F3 = "\x1bOR";
inline constexpr std::string_view F4 = "\x1bOS";
inline constexpr std::string_view F5 = "\x1b[15~";
inline constexpr std::string_view F6 = "\x1b[17~";
inline constexpr std::string_view PGUP = "\x1b[5~";
inline constexpr std::string_view ENTER = "\r";

// A cable name no other test uses: the test's own name and this process id.
std::string unique_cable(std::string_view tag = {});

// Where and as whom a program runs.
struct Launch {
    std::string cwd;        // working directory; empty: the test's own
    // As the unprivileged user `nobody` (root ignores permission bits), from a
    // copy of the program in a directory `nobody` can reach, wherever the
    // build lies.
    bool as_nobody = false;
    // Standard output as systemd gives a service's: JOURNAL_STREAM names its
    // pipe's device and inode (in place of any value the test inherited).
    bool output_is_journal = false;
};

// The unprivileged user's ids, or nothing where there is no such user (or
// the test does not run as root and so cannot become it).
std::optional<std::pair<uid_t, gid_t>> nobody_ids();

class Program {
public:
    // Starts `path` with `args` and PECP_SIM=`pecp_sim` (PECP_IO removed,
    // the rest of the environment kept).
    Program(const std::string& path, const std::string& pecp_sim, const std::vector<std::string>& args = {},
            const Launch& launch = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Writes key bytes to the program's standard input; false once it has gone.
    bool send(std::string_view keys);
    // A lone Esc: the byte, then a pause long enough for the terminal decoder
    // to take it as the Esc key and not the start of a sequence.
    bool send_esc();
    // Ends the program's standard input: no key arrives after this.
    void close_input();

    // True once `text` has appeared in standard output at or after offset
    // `from`; waits up to `timeout`.
    bool wait_for(std::string_view text, milliseconds timeout, std::size_t from = 0);
    // Reads whatever has arrived within `quiet` and returns the output so far.
    const std::string& settle(milliseconds quiet);
    // Standard output and standard error so far (without waiting).
    const std::string& out();
    const std::string& err();
    // Offset just past the output so far: a mark to wait after.
    std::size_t mark() { return out().size(); }

    // The exit status once the program has ended (128 + signal when a signal
    // ended it), or nothing after `timeout`. Standard output is read to its end.
    std::optional<int> wait_exit(milliseconds timeout);
    void signal(int sig);
    pid_t pid() const { return pid_; }

    // Everything the program printed, for a failure message.
    std::string transcript();

private:
    // Reads what both pipes hold, waiting at most `wait` for something.
    void pump(milliseconds wait);
    bool reap(int options);

    std::string cable_;  // removed at the end once no program holds it
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
    std::optional<int> status_;
};

}  // namespace harness
