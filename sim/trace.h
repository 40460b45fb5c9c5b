// Internal to the sim library: the VCD waveform of one port (trace=FILE).
// Sampled after every access of the program to its port, so the timestamps
// are real and the input pins show what the program could have seen then.
#pragma once

#include <cstdint>
#include <string>

#include "sim/line.h"

namespace sim {

struct Trace;

struct TraceSample {
    std::uint8_t out_pins;   // PIN_* levels this port drives
    std::uint8_t in_pins;    // PIN_* levels of the other port, as they arrive here
    int mode;                // ECR bits 7..5
    bool reverse;            // direction in effect
    int fifo_level;          // bytes in this port's FIFO
    bool service_intr;       // ECR bit 2
    bool fifo_byte;          // the access was a FIFO byte's: a run of bytes goes on, and
                             // `data` is not sampled (the byte is its own trace)
    int data;                // D0-D7 as this port sees them; -1: nobody drives them
};

// Opens (truncates) the file and writes the VCD header; a path that ends in
// ".gz" is written through gzip, started here. nullptr and a line in `error`
// when the file cannot be created or gzip cannot be started. The
// timestamps are on `clock`, the program's clock of its cable.
Trace* trace_open(const char* path, int end, const CableClock& clock, std::string& error);
// Records the values that changed since the last sample. A sample that is
// not a FIFO byte's ends a run of bytes: the byte counts go out with it.
void trace_sample(Trace* trace, const TraceSample& sample);
// A byte that went into (sent) or came out of (received) this port's FIFO;
// `command`: a command byte (written at ecpAFifo, crossed with nAutoFd low).
// The byte is written at once, at the time of its access; the count of bytes
// each way only when the run of byte accesses ends (or the buffer goes out).
void trace_byte(Trace* trace, bool sent, std::uint8_t value, bool command);
// A driver action that breaks the chip's rules, ignored by the chip.
void trace_note(Trace* trace, const char* text);
// Writes what is buffered and closes the file (or the pipe into gzip, which
// then finishes the file by itself). Async-signal-safe: the Ctrl-C way out.
void trace_close(Trace* trace);
// The normal close: trace_close, then waits for gzip to have written the
// whole file. Not for signal handlers.
void trace_finish(Trace* trace);
// Frees the record, finishing the trace first if need be (not for signal
// handlers).
void trace_free(Trace* trace);

}  // namespace sim
