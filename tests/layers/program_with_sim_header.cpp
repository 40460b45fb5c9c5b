// A program above the platform that reaches for the simulator directly. It
// must not build: the test that builds it passes only on the compiler's
// "file not found" for the sim/ header.
#include "pecp/pecp.h"
#include "sim/machine.h"

int main() { return pecp_probe(); }
