// Console output: standard output, every call written out at once with
// write(2), so nothing waits in a buffer when the program polls or ends.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

constexpr int kOutputFd = STDOUT_FILENO;
// Lines of the programs fit; a longer text is formatted into the heap.
constexpr std::size_t kLineBytes = 1024;

void print_formatted(const char* format, va_list args) {
    char line[kLineBytes];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(line, sizeof line, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::size_t length = static_cast<std::size_t>(n);
    if (length < sizeof line) {
        plat_detail::write_all(kOutputFd, line, length);
    } else {
        std::unique_ptr<char[]> text(new char[length + 1]);
        std::vsnprintf(text.get(), length + 1, format, again);
        plat_detail::write_all(kOutputFd, text.get(), length);
    }
    va_end(again);
}

// A decimal number at `text`, digits only, that fits; `text` moves past it.
bool read_decimal(const char*& text, unsigned long long& value) {
    constexpr unsigned long long kMax = std::numeric_limits<unsigned long long>::max();
    if (*text < '0' || *text > '9') return false;
    value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const unsigned digit = static_cast<unsigned>(*text - '0');
        if (value > (kMax - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

bool plat_console_is_journal() {
    const char* text = std::getenv("JOURNAL_STREAM");
    if (text == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    if (!read_decimal(text, device) || *text++ != ':' || !read_decimal(text, inode) || *text != '\0') return false;
    struct stat output {};
    if (fstat(kOutputFd, &output) != 0) return false;
    return output.st_dev == device && output.st_ino == inode;
}

namespace plat_detail {

void write_all(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // an output left non-blocking by another program: wait for room
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, -1);
                continue;
            }
            return;  // a closed or broken output: nothing more can be shown
        }
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace plat_detail

void plat_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_formatted(format, args);
    va_end(args);
}

int plat_snprintf(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

void plat_puts(const char* line) {
    std::size_t length = std::strlen(line);
    if (length < kLineBytes) {
        char text[kLineBytes + 1];
        std::memcpy(text, line, length);
        text[length] = '\n';
        plat_detail::write_all(kOutputFd, text, length + 1);
    } else {
        plat_detail::write_all(kOutputFd, line, length);
        plat_detail::write_all(kOutputFd, "\n", 1);
    }
}

void plat_putc(int c) {
    char byte = static_cast<char>(c);
    plat_detail::write_all(kOutputFd, &byte, 1);
}
