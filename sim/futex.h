// Internal to the sim library: how a program sleeps on a word in the
// cable's shared memory until the other program changes it, and how it
// spins briefly before it does.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

namespace sim {

// The futex words are shared between processes: no private-futex flag.
inline long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// Bumps `counter` and wakes whoever sleeps on it. The bump and the look at
// `sleeping` are ordered by the read-modify-write; the sleeper orders its
// `sleeping` store before the futex's own look at `counter`. So either it
// sees the bump, or this sees it asleep.
inline void wake_sleepers(std::atomic<std::uint32_t>& counter, const std::atomic<std::uint32_t>& sleeping) {
    counter.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst)) futex(&counter, FUTEX_WAKE, INT_MAX, nullptr);
}

// One turn of a spin-wait: tells the processor that this is one.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace sim
