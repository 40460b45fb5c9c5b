// A program above the platform that reaches for one of the platform's
// internal headers (named by PLATFORM_INTERNAL_HEADER). It must not build:
// the test that builds it passes only on the compiler's "file not found" for
// that header. Only platform/platform.h is public.
#include "pecp/pecp.h"
#include PLATFORM_INTERNAL_HEADER

int main() { return pecp_probe(); }
