// What the tests of every layer share: a cable name of the running test's
// own, whole-buffer reads and writes on a pipe, and the end of a forked
// child. Small on purpose; each layer's fixtures build on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

// A cable name no other test uses: "t-", the running test's suite and
// name, `tag`, and this process id; letters, digits, '-', '_' and '.' only,
// and short enough for any cable (a long test name keeps its tail, where
// the parameters are, and a hash of the whole).
std::string cable_name(std::string_view tag = {});

// Writes all `size` bytes, through short writes and EINTR; false when the
// other end has gone.
bool write_all(int fd, const void* data, std::size_t size);
// Reads until `size` bytes came or the input ended; returns how many came.
std::size_t read_all(int fd, void* data, std::size_t size);
// Everything until the input ends.
std::string read_to_end(int fd);

// How a child ended, read once it has: its exit status, or 100 + the signal
// that ended it (so a crash never reads as a count of failures).
int wait_child(pid_t pid);

// The text of a .gz file as `gzip -dc` gives it; false when gzip finds it
// incomplete or damaged. (For the tests' own paths: no quoting.)
bool gunzip(const std::string& path, std::string& text);

}  // namespace test_support
