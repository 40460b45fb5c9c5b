// One sending of files between two QRVL processes on a cable of their own,
// judged file by file from what both consoles printed and what landed on
// disk: identical, failure reported, or silent (anything a user could be
// misled by). Shared by the torture sweep and the load test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/system/world_runner.h"

namespace torture {

// What became of one file.
enum class Outcome {
    identical,  // Done on both sides, the file byte for byte under its name
    reported,   // the sender reported it failed, and so did the receiver if
                // it had heard of the file; nothing new under its name
    silent,     // anything else: a Done line for a file that differs or is
                // missing, a sender Done while the receiver reported failure,
                // a partial or wrong file under its name
};
const char* outcome_name(Outcome o);

struct Transfer {
    std::string sender;    // PECP_SIM settings of the sending machine (faults on bytes to it)
    std::string receiver;  // and of the receiving one
    std::vector<std::size_t> sizes;  // one file of each size, sent in this order
    unsigned seed = 1;     // the receiver's fault generator; the sender's is seed + 1000
    std::string tag;       // names the cable (with the process id)
    // In one simulated world with this seed and stall (PECP_SIM
    // clock=virtual), its timing a function of the seeds; else on the
    // host's clock, as the load test wants.
    std::optional<harness::WorldSeed> world;
    std::string replay;    // in a world: the command that replays this run alone
};

struct Result {
    bool hang = false;      // a minute without a line from either program, unfinished
    std::string why;        // what hung or went wrong, with the transcripts of a
                            // silent outcome or of a file reported failed
    std::vector<Outcome> outcomes;  // one per file
    std::int64_t bytes = 0;         // bytes of the files that arrived identical
    std::int64_t retransmissions = -1;  // the sender's failed packets
    std::int64_t receive_fails = -1;    // the receiver's silent windows and failed receives
    std::uint64_t faults = 0;           // bytes corrupted, dropped or stray on the cable
    double seconds = 0;                 // wall-clock time of the run
    double virtual_seconds = 0;         // in a world: the world's time at the end
    // In a world: the virtual time at which the outcome was seen, the same
    // on every run with the same seeds: when a wait gave up (a hang), else
    // when the files were compared, unless all of that was right and a
    // program then did not quit as it should: when it did not.
    std::optional<std::uint64_t> seen_ns;
    bool tidy = true;                   // nothing but the files sent in the receiver's directory,
                                        // both programs quit: the receiver with status 0, the
                                        // sender with 0 when it sent every file, else 1
    int count(Outcome o) const;
};

// Runs the transfer: a receiver waiting in a directory of its own, a sender
// with the files on its command line in another; every wait bounded.
Result run_transfer(const Transfer& t);

// "at virtual time S s" (S to the nanosecond) for a run in a world, with a
// space before it; empty on the host's clock, whose times never come back.
std::string seen_at(const Result& r);

}  // namespace torture
