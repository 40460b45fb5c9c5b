// The tick counter: the PC's BIOS count, here derived from the monotonic
// clock. It never jumps back (the monotonic clock does not, and the count is
// a non-decreasing function of it) and, unlike the BIOS count, does not go
// back to 0 at midnight: it runs on and wraps at 2^32.
#include <cmath>
#include <ctime>

#include "common/monotonic.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace plat_detail {

namespace {

constexpr double kNsPerSecond = 1e9;
constexpr double kTwoTo32 = 4294967296.0;

// Until plat_start() sets it: counting from the first use at the default rate.
TickClock g_clock;
bool g_clock_started = false;

std::uint32_t wrap32(double ticks) {
    // ticks >= 0; below 2^63 a plain conversion is exact enough and cheap.
    if (ticks < 9.2e18) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks));
    return static_cast<std::uint32_t>(std::fmod(ticks, kTwoTo32));
}

}  // namespace

std::uint32_t ticks_at(const TickClock& clock, std::int64_t now_ns) {
    std::int64_t elapsed_ns = now_ns - clock.start_ns;
    if (elapsed_ns < 0) elapsed_ns = 0;
    return clock.ticks0 + wrap32(static_cast<double>(elapsed_ns) * clock.ticks_per_ns);
}

std::uint32_t ticks_since_midnight(double tick_hz) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) return 0;
    double since_midnight = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                            static_cast<double>(now.tv_nsec) / kNsPerSecond;
    return wrap32(std::floor(since_midnight * tick_hz));
}

double clock_tick_hz() { return g_clock.ticks_per_ns * kNsPerSecond; }

void clock_start(const ClockSettings& settings) {
    TickClock clock;
    clock.ticks_per_ns = settings.tick_hz / kNsPerSecond;
    clock.ticks0 = settings.ticks0 ? *settings.ticks0 : ticks_since_midnight(settings.tick_hz);
    clock.start_ns = monotonic_ns();
    g_clock = clock;
    g_clock_started = true;
}

}  // namespace plat_detail

plat_ticks_t plat_ticks() {
    using namespace plat_detail;
    if (!g_clock_started) clock_start(ClockSettings{});
    return ticks_at(g_clock, monotonic_ns());
}
