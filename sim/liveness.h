// Whether a process still lives, judged by its pid and its start time, so
// that a pid the kernel has given to another process since is not taken
// for the one that had it. Read from /proc with async-signal-safe calls
// only: a program's way out (a signal handler) may ask.
#pragma once

#include <cstdint>

namespace sim {

// The process's start time (clock ticks since boot), 0 when it cannot be
// read (no such process, or no /proc).
std::uint64_t process_start(long pid);
// The calling process's start time, as process_start.
std::uint64_t own_process_start();
// False when process `pid` (a pid above 0) is gone, a zombie, or another
// process with a start time other than `start` (0: not known, any will
// do). A pid that exists but whose /proc entry cannot be read passes.
bool process_alive(long pid, std::uint64_t start);

}  // namespace sim
