// What the program shows on the console: standard output (fd 1) sent to an
// unnamed temporary file while a body runs, then read back. A file, not a
// pipe, so that a body that prints a lot never blocks on a full pipe.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace capture {

template <class Body>
std::string stdout_of(Body body) {
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();  // already unlinked: nothing stays in /tmp
    if (file == nullptr) return "<no temporary file>";
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fileno(file), chunk, sizeof chunk, at);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    std::fclose(file);
    return text;
}

}  // namespace capture
