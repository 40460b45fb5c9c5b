// The program's console lines: finished messages, the fatal stop, and the
// progress line with its spinner, redrawn in place with carriage returns.
// Every write reaches the terminal at once (the platform's console does not
// buffer), so the spinner moves while a transfer runs.
#include "platform/platform.h"
#include "transfer/transfer.h"

std::int32_t spinner_count = 0;

namespace {
constexpr char kSpinner[4] = {'-', '\\', '|', '/'};
}

void report(const char* text) { plat_printf("%s", text); }

void report_fatal(const char* text) {
    report(text);
    plat_exit(-1);
}

void show_progress(const char* label, std::int32_t period) {
    plat_printf("\r");
    if (period <= 0) {
        plat_printf("%78c\r", ' ');
        spinner_count = 0;
        return;
    }
    if (label != nullptr) plat_printf("%s ", label);
    std::int32_t index = spinner_count / period;
    if (index > 3) index = 0;
    plat_printf("%c\r", kSpinner[index]);
    ++spinner_count;
    if (spinner_count / period > 3) spinner_count = 0;
}
