// The platform started inside a fuzz target. plat_start installs handlers
// for a crash and for Ctrl-C that tidy up and end the program at once; the
// fuzzer installs none of its own over a handler already there, so a
// failed check would end the run without the fuzzer's report and without
// its input kept. The dispositions from before are put back.
#pragma once

#include <signal.h>

#include <iterator>

#include "platform/platform.h"

inline void plat_start_for_fuzzing() {
    constexpr int kCrashes[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGINT, SIGTERM};
    struct sigaction before[std::size(kCrashes)];
    for (std::size_t i = 0; i < std::size(kCrashes); ++i) sigaction(kCrashes[i], nullptr, &before[i]);
    plat_start();
    for (std::size_t i = 0; i < std::size(kCrashes); ++i) sigaction(kCrashes[i], &before[i], nullptr);
}
