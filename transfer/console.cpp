// The program's console lines: finished messages, the fatal stop, and the
// progress line with its spinner, redrawn in place with carriage returns
// (left out when the output is the journal).
// Every write reaches the terminal at once (the platform's console does not
// buffer), so the spinner moves while a transfer runs.
#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"
#include "transfer/transfer.h"

std::int32_t spinner_count = 0;

namespace {
constexpr char kSpinner[4] = {'-', '\\', '|', '/'};
constexpr std::size_t kProgressLineSize = 4400;  // a line or label with a whole path (4095 bytes) in it
}

void report(const char* text) { plat_printf("%s", text); }

void report_fatal(const char* text) {
    report(text);
    plat_exit(-1);
}

void report_formatted(const char* format, ...) {
    char line[kProgressLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    report(line);
}

void report_done(const char* path, std::int64_t size, plat_ticks_t t0) {
    const std::int64_t ticks = tick_elapsed_nonzero(plat_ticks(), t0);
    report_formatted("Done! [%s] %lld bytes, %.1f sec, %lld KB/sec\n", path, static_cast<long long>(size),
                     static_cast<double>(ticks) / TICKS_PER_SECOND, static_cast<long long>(rate_of_bytes(size, ticks)));
}

// One write per redraw: the line is put together first, so that a transfer
// that redraws after every block makes one console write for it, not three.
// Under a service whose output is the journal, which keeps whole lines, no
// redraw at all: each file's result lines say what happened.
void show_progress(const char* label, std::int32_t period) {
    if (plat_console_is_journal()) return;
    char line[kProgressLineSize];
    if (period <= 0) {
        plat_snprintf(line, sizeof line, "\r%78c\r", ' ');
        plat_printf("%s", line);
        spinner_count = 0;
        return;
    }
    std::int32_t index = spinner_count / period;
    if (index > 3) index = 0;
    if (label != nullptr) plat_snprintf(line, sizeof line, "\r%s %c\r", label, kSpinner[index]);
    else plat_snprintf(line, sizeof line, "\r%c\r", kSpinner[index]);
    plat_printf("%s", line);
    ++spinner_count;
    if (spinner_count / period > 3) spinner_count = 0;
}
