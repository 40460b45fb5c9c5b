// A peer machine whose program stopped while it asked to send: it plugs
// into the cable of PECP_SIM, raises its request, says "requesting", and
// then never takes part again, its lines left as they are, until killed.
// It waits for a key that never comes (on the virtual clock, a wait the
// world can see, so the peer's time goes on).
#include "pecp/pecp.h"
#include "platform/platform.h"

int main() {
    plat_start();
    if (pecp_probe() != 0) plat_exit(1);
    pecp_idle();
    pecp_request();
    plat_puts("requesting");
    for (;;) (void)plat_key_read();
}
