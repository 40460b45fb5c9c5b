// The tick counter: the PC's BIOS count, here derived from the monotonic
// clock. It never jumps back (the monotonic clock does not, and the count is
// a non-decreasing function of it) and, unlike the BIOS count, does not go
// back to 0 at midnight: it runs on and wraps at 2^32.
//
// The programs read it on every pass of every polling loop, so its cost is
// their reaction time: where the kernel's coarse monotonic clock (the same
// clock, read without asking the hardware, a few nanoseconds instead of
// some thirty here) is fine enough for the tick's rate, the count is taken
// from that.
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
clockid_t g_tick_source = CLOCK_MONOTONIC;

// The coarse clock steps once a kernel tick (a few milliseconds): fine for a
// count whose period is many of those steps.
constexpr double kCoarseStepsPerTick = 8.0;

clockid_t tick_source(double tick_hz) {
    timespec step;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &step) != 0) return CLOCK_MONOTONIC;
    const double step_ns = static_cast<double>(step.tv_sec) * kNsPerSecond + static_cast<double>(step.tv_nsec);
    return step_ns * kCoarseStepsPerTick * tick_hz <= kNsPerSecond ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC;
}

std::int64_t tick_source_ns() {
    timespec ts;
    clock_gettime(g_tick_source, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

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

const VirtualTime* g_virtual_time = nullptr;

namespace {

bool g_tick_read = false;
// Reads of the clock in a row that found the virtual clock where it was.
unsigned g_still_reads = 0;
std::uint64_t g_last_read_ns = 0;
// A loop that reads the clock and nothing else (no port, no key) would
// read one instant for ever on the virtual clock: after this many reads
// it waits for the next tick instead.
constexpr unsigned kStillReads = 1000;
constexpr std::uint64_t kSaltTicks0 = 0x7469636b30;  // "ticks0"

std::uint32_t virtual_ticks() {
    g_tick_read = true;
    const std::uint64_t now = g_virtual_time->now_ns();
    if (now != g_last_read_ns) {
        g_last_read_ns = now;
        g_still_reads = 0;
    } else if (++g_still_reads >= kStillReads) {
        g_still_reads = 0;
        (void)g_virtual_time->wait(next_tick_ns(), false, -1);
    }
    return ticks_at(g_clock, static_cast<std::int64_t>(g_virtual_time->now_ns()));
}

}  // namespace

void clock_start_virtual(const ClockSettings& settings) {
    TickClock clock;
    clock.ticks_per_ns = settings.tick_hz / kNsPerSecond;
    // A day's worth of ticks, as a PC started at some time of day would show.
    const double ticks_per_day = 86400.0 * settings.tick_hz;
    clock.ticks0 = settings.ticks0 ? *settings.ticks0
                                   : static_cast<std::uint32_t>(g_virtual_time->draw(kSaltTicks0) %
                                                                static_cast<std::uint64_t>(ticks_per_day));
    clock.start_ns = static_cast<std::int64_t>(g_virtual_time->now_ns());
    g_clock = clock;
    g_clock_started = true;
    g_tick_read = false;
    g_still_reads = 0;
}

std::uint64_t next_tick_ns() {
    // The first virtual nanosecond at which floor(elapsed * rate) grows.
    const std::uint64_t now = g_virtual_time->now_ns();
    const std::int64_t elapsed = static_cast<std::int64_t>(now) - g_clock.start_ns;
    if (elapsed < 0) return static_cast<std::uint64_t>(g_clock.start_ns);
    const double ticks = std::floor(static_cast<double>(elapsed) * g_clock.ticks_per_ns);
    std::uint64_t at = static_cast<std::uint64_t>(g_clock.start_ns) +
                       static_cast<std::uint64_t>(std::ceil((ticks + 1) / g_clock.ticks_per_ns));
    // The rounding of the division may land a nanosecond short; step on
    // until the count has moved.
    const std::uint32_t here = ticks_at(g_clock, static_cast<std::int64_t>(now));
    while (at <= now || ticks_at(g_clock, static_cast<std::int64_t>(at)) == here) ++at;
    return at;
}

bool take_tick_read() {
    const bool read = g_tick_read;
    g_tick_read = false;
    return read;
}

void clock_start(const ClockSettings& settings) {
    TickClock clock;
    clock.ticks_per_ns = settings.tick_hz / kNsPerSecond;
    clock.ticks0 = settings.ticks0 ? *settings.ticks0 : ticks_since_midnight(settings.tick_hz);
    g_tick_source = tick_source(settings.tick_hz);
    clock.start_ns = tick_source_ns();
    g_clock = clock;
    g_clock_started = true;
}

}  // namespace plat_detail

plat_ticks_t plat_ticks() {
    using namespace plat_detail;
    if (!g_clock_started) clock_start(ClockSettings{});
    if (g_virtual_time) [[unlikely]]
        return virtual_ticks();
    return ticks_at(g_clock, tick_source_ns());
}
