// The cable's world glue: a program joins the world of a cable made under
// clock=virtual, draws its defaults from the world's seed, reads its keys,
// and is told when the world breaks.
#include <unistd.h>

#include <string>

#include "sim/cable_object.h"
#include "sim/machine.h"
#include "sim/random.h"

namespace sim {

// A number from the world's seed, the end and a salt (splitmix64 of them).
std::uint64_t world_draw(const World& w, int end, std::uint64_t salt) {
    return splitmix64_mix(w.seed.load(std::memory_order_relaxed) ^ (salt * kSplitmix64Step) ^
                          (static_cast<std::uint64_t>(end) + 1) * 0xD1B54A32D192ED03ull);
}

namespace {

void (*g_broken_handler)(const char* line) = nullptr;

}  // namespace

void set_world_broken_handler(void (*handler)(const char* line)) { g_broken_handler = handler; }

void world_broke(Machine* m) {
    WorldView v;
    std::string line = "PECP_SIM: cable: the simulated world stopped";
    if (m && world_view(*m->world, v) && v.dead >= 0) {
        line += v.dead == kWorldObserver ? std::string(": its observer died")
                                         : std::string(": the program at end ") + (v.dead == 0 ? "A" : "B") +
                                               " (process " + std::to_string(v.end[v.dead].pid) + ") died";
    }
    line += "; nothing on this cable can run again";
    if (g_broken_handler) g_broken_handler(line.c_str());
    line += "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(2);
}

bool machine_virtual(const Machine* m) { return m && m->world; }
std::uint64_t machine_now_ns(const Machine* m) { return m->clock.now(); }
std::uint64_t machine_draw(const Machine* m, std::uint64_t salt) { return world_draw(*m->world, m->end, salt); }
int machine_key(Machine* m, bool take) { return world_key(*m->world, m->end, take); }

// The program joins the cable's world, join_s late: returns once it holds
// the turn, with its clock where the world had got plus join_s.
bool join_world(Machine* m, const Settings& s, const std::string& what, std::string& error) {
    World& w = m->cable->world;
    constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
    if (!world_join(w, m->end, s.join_s * kNsPerSecond)) {
        WorldView v;
        error = what + (world_view(w, v) && v.state == WorldState::broken
                            ? "its simulated world stopped (a program on it died); unplug both and start again"
                            : "its simulated world has a program at this end already");
        discard(m);
        return false;
    }
    m->world = &w;
    m->clock.end = m->end;
    world_changed(w, m->end);  // a machine on this end now drives the lines
    return true;
}

}  // namespace sim
