// Runs a program with a limit on the size of the files it writes, as a full
// quota would: `size_limited BYTES PROGRAM ARGS...`. SIGXFSZ is ignored, so
// a write past the limit fails with EFBIG instead of killing the program.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: size_limited BYTES PROGRAM [ARGS...]\n");
        return 2;
    }
    const rlimit limit{std::strtoul(argv[1], nullptr, 10), std::strtoul(argv[1], nullptr, 10)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        std::perror("size_limited");
        return 2;
    }
    execv(argv[2], argv + 2);
    std::perror("size_limited: exec");
    return 127;
}
