// What the benchmarks of two QRVL programs share: a failure said once, and
// the virtual time a session in a simulated world takes, read from the
// receiver's trace of its cable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/system/qrvl_texts.h"

namespace bench {

// Says what failed, on standard error after `program`'s name (its last
// 3000 characters), and remembers it for the exit status.
void failed(const char* program, const std::string& what);
bool any_failed();

// What one side of a session is started with.
struct Side {
    std::string settings;           // PECP_SIM settings beyond the cable
    std::vector<std::string> args;  // its command line
};

// The virtual time of the receiver's last change on the cable in a session
// in `pair` in which a traced receiver (in pair.to) takes what the sender
// (in pair.from) sends, both then ended as they rest. 0 after a failure.
std::uint64_t last_change_ns(const char* program, qrvl_texts::QrvlPair& pair, const Side& receiver, const Side& sender);

}  // namespace bench
