// A small program of the platform layer for the terminal tests: starts the
// machine, says "ready", then prints each key code as it arrives. 'q' ends it
// by returning from main, 'f' through plat_exit(-1); Ctrl-C and SIGTERM end it
// through the platform's own handlers.
#include "platform/platform.h"

int main() {
    plat_start();
    plat_puts("ready");
    for (;;) {
        int key = plat_key_read();
        plat_printf("%d\n", key);
        if (key == 'q') return 0;
        if (key == 'f') plat_exit(-1);
    }
}
