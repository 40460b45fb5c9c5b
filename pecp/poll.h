// Internal to pecp: the one polling loop with a deadline, under every wait
// of the driver, the FIFO transfer and the packets.
#pragma once

#include "platform/platform.h"

// Polls `ready` until it holds or the tick count reaches `deadline`. Each
// pass looks at `ready` first and only then at the clock; afterwards one
// more reading of the clock alone decides, so a state seen on the deadline
// tick still counts as too late. True when in time.
template <typename Ready>
bool poll_until(Ready ready, plat_ticks_t deadline) {
    for (;;) {
        if (ready()) break;
        if (tick_reached(plat_ticks(), deadline)) break;
    }
    return !tick_reached(plat_ticks(), deadline);
}
