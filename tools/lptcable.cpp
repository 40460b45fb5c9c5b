// lptcable: for people who run the programs in two terminals and want to see
// or clean up what is on a simulated cable. It looks at a cable without
// plugging in (sim::inspect_cable maps it read-only and takes no lock), so
// the programs on it run as if it were not there.
//
// Exit status: 0 done, 1 the cable cannot be shown or removed (none, another
// user's, in use), 2 bad arguments.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/command_line.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace {

const cli_program kProgram = {
    "lptcable",
    "usage: lptcable list\n"
    "       lptcable show NAME [--watch]\n"
    "       lptcable rm NAME\n"
    "       lptcable --help | -h | help | --version\n",
    "Shows what is on the simulated parallel cables of this user, without\n"
    "plugging in or disturbing the programs on them:\n"
    "  list          every simulated cable of this user, its ends and their programs\n"
    "  show NAME     each end of cable NAME: program, mode, direction, pins, FIFO,\n"
    "                bytes moved, faults injected; --watch redraws it four times\n"
    "                a second until Ctrl-C (or until the cable goes)\n"
    "  rm NAME       remove cable NAME when no program is plugged into it\n"
    "\n"
    "Exit status: 0 done, 1 the cable cannot be shown or removed (none, another\n"
    "user's, in use), 2 bad arguments.\n",
    "  none read; NAME is the cable= setting of the programs' PECP_SIM\n"
    "  (default: default)\n",
};

constexpr long kWatchNs = 250'000'000;  // four frames a second

// One line on standard error, as the programs refuse their command lines;
// status 2.
int bad_arguments(const std::string& why) { cli_refuse(kProgram, why); }

int refused(const std::string& error) {
    std::fprintf(stderr, "lptcable: %s\n", error.c_str());
    return 1;
}

const char* letter(int end) { return end == 0 ? "A" : "B"; }

// "program 4242 (alive)": who holds the end, or held it last.
std::string program_of(const sim::EndView& v) {
    if (!v.powered) return "nothing plugged in yet";
    std::string text = "program " + std::to_string(v.pid);
    return text + (v.plugged ? " (alive)" : " (gone)");
}

const char* mode_name(int mode) {
    static constexpr const char* kNames[] = {"000 standard", "001 PS/2",  "010 parallel FIFO", "011 ECP",
                                             "100 EPP",      "101 reserved", "110 test",       "111 configuration"};
    return kNames[mode & 7];
}

const char* level(std::uint8_t pins, std::uint8_t bit) { return (pins & bit) ? "high" : "low"; }

// The four control wires of the crossed cable, one line for this port's
// outputs and one for its inputs (the other port's outputs): name, pin
// number, level.
void append_pins(std::string& out, const sim::EndView& v) {
    for (bool outputs : {true, false}) {
        std::string line = outputs ? "  outputs   " : "  inputs    ";
        for (const sim::ControlWire& w : sim::kControlWires) {
            char cell[64];
            std::snprintf(cell, sizeof cell, " %9s %2d %-4s", outputs ? w.out_name : w.in_name,
                          outputs ? w.out_pin : w.in_pin, level(outputs ? v.pins : v.in_pins, w.bit));
            line += cell;
        }
        while (line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
}

std::string seconds(std::uint64_t ns) {
    if (ns == sim::kWorldNever) return "never";
    char text[40];
    std::snprintf(text, sizeof text, "%.9f s", static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) * 1e-9);
    return text;
}

// A cable of the virtual clock: its world's seed and state, and each end's
// virtual time and what it does (running, waiting for what, until when).
std::string describe_world(const sim::WorldView& w) {
    char line[200];
    std::snprintf(line, sizeof line, "world      seed %llu, %s", static_cast<unsigned long long>(w.seed),
                  sim::world_state_name(w.state));
    std::string out = line;
    if (w.state == sim::WorldState::broken && w.dead >= 0)
        out += w.dead == sim::kWorldObserver ? std::string(" (its observer died)")
                                             : std::string(" (the program at end ") + letter(w.dead) + " died)";
    if (w.stall_p > 0) {
        std::snprintf(line, sizeof line, ", stalls with probability %g", w.stall_p);
        out += line;
    }
    out += "\n";
    for (int e = 0; e < sim::kWorldEnds; ++e) {
        const sim::WorldEndView& v = w.end[e];
        // The end that broke the world stays as it was when it died: say
        // so, or its last state reads as if it were still going on.
        const bool died = w.state == sim::WorldState::broken && w.dead == e;
        out += std::string("  end ") + letter(e) + "    virtual " + seconds(v.clock_ns) + ", " +
               (died ? "died " : "") + sim::end_state_name(v.state);
        if ((v.state == sim::EndState::wait_time || v.state == sim::EndState::wait_change) && v.wake_ns != sim::kWorldNever)
            out += " until " + seconds(v.wake_ns);
        if (v.state == sim::EndState::ready) out += " from " + seconds(v.wake_ns);
        if (v.key_wake_ns != sim::kWorldNever) out += ", next key at " + seconds(v.key_wake_ns);
        if (v.holds_turn) out += died ? ", holding the turn" : ", holds the turn";
        out += "\n";
    }
    return out;
}

std::string describe(std::string_view cable, const sim::EndView (&ends)[2], const sim::CableWorldView& world) {
    std::string out = "cable " + std::string(cable) + "\n";
    char line[200];
    for (int e = 0; e < 2; ++e) {
        const sim::EndView& v = ends[e];
        out += std::string("end ") + letter(e) + ": " + program_of(v) + "\n";
        if (!v.powered) continue;
        std::snprintf(line, sizeof line, "  port       0x%03X, FIFO of %d bytes\n", v.base, v.fifo);
        out += line;
        std::snprintf(line, sizeof line, "  mode       %s (ECR 0x%02X), direction %s (DCR 0x%02X)\n",
                      mode_name(v.ecr >> ECP_ECR_MODE_SHIFT), v.ecr, v.reverse ? "reverse" : "forward", v.dcr);
        out += line;
        append_pins(out, v);
        std::snprintf(line, sizeof line, "  FIFO       %d of %d bytes\n", v.fifo_level, v.fifo);
        out += line;
        std::snprintf(line, sizeof line, "  bytes      %llu sent, %llu received\n",
                      static_cast<unsigned long long>(v.sent), static_cast<unsigned long long>(v.received));
        out += line;
        std::snprintf(line, sizeof line, "  faults     %llu corrupted, %llu dropped, %llu stray (on bytes to this end)\n",
                      static_cast<unsigned long long>(v.corrupted), static_cast<unsigned long long>(v.dropped),
                      static_cast<unsigned long long>(v.strays));
        out += line;
    }
    if (world.present) out += describe_world(world.world);
    return out;
}

int list() {
    const auto names = sim::list_cables();
    if (names.empty()) std::printf("no cables of this user\n");
    for (const std::string& name : names) {
        sim::EndView ends[2];
        std::string error;
        if (!sim::inspect_cable(name, ends, error)) {
            const std::string own = "cable '" + name + "': ";
            if (error.starts_with(own)) error.erase(0, own.size());
            std::printf("%s: %s\n", name.c_str(), error.c_str());
            continue;
        }
        std::printf("%s: end A %s, end B %s\n", name.c_str(), program_of(ends[0]).c_str(),
                    program_of(ends[1]).c_str());
    }
    return 0;
}

volatile sig_atomic_t g_stop = 0;

void on_interrupt(int) { g_stop = 1; }

int show(std::string_view cable, bool watch) {
    sim::EndView ends[2];
    sim::CableWorldView world;
    std::string error;
    if (!sim::inspect_cable(cable, ends, error, &world)) return refused(error);
    if (!watch) {
        std::fputs(describe(cable, ends, world).c_str(), stdout);
        return 0;
    }
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // On a terminal each frame replaces the last; into a pipe or a file the
    // frames follow one another, a blank line apart.
    const bool terminal = isatty(STDOUT_FILENO);
    while (!g_stop) {
        std::string frame = describe(cable, ends, world);
        if (terminal) frame = "\033[H\033[J" + frame;
        else frame += "\n";
        std::fputs(frame.c_str(), stdout);
        std::fflush(stdout);
        timespec pause{0, kWatchNs};
        while (!g_stop && nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        if (g_stop) break;
        if (!sim::inspect_cable(cable, ends, error, &world)) {
            // The last program out removes its cable: the watch is over.
            std::printf("cable %.*s: gone (%s)\n", static_cast<int>(cable.size()), cable.data(), error.c_str());
            return 0;
        }
    }
    return 0;
}

int remove(std::string_view cable) {
    std::string error;
    if (!sim::remove_cable(cable, error)) return refused(error);
    std::printf("cable %.*s removed\n", static_cast<int>(cable.size()), cable.data());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    cli_answer_help(argc, argv, kProgram);
    if (argc < 2) return bad_arguments("no command given");
    const std::string_view command = argv[1];
    const int rest = argc - 2;
    if (command == "help") {
        if (rest != 0) return bad_arguments("help takes nothing after it");
        cli_print_help(kProgram);
    }
    if (command == "list") {
        if (rest != 0) return bad_arguments("list takes no arguments");
        return list();
    }
    if (command == "show" || command == "rm") {
        if (rest == 0) return bad_arguments(std::string(command) + " needs the name of a cable");
        const std::string_view name = argv[2];
        if (!sim::valid_cable_name(name))
            return bad_arguments("'" + std::string(name) +
                                 "' is not a cable name (1 to 64 letters, digits, '-', '_', '.')");
        bool watch = false;
        for (int i = 3; i < argc; ++i) {
            if (command == "show" && std::strcmp(argv[i], "--watch") == 0 && !watch) watch = true;
            else return bad_arguments(std::string("unexpected argument '") + argv[i] + "' after " + std::string(command) + " " + std::string(name));
        }
        return command == "show" ? show(name, watch) : remove(name);
    }
    if (command.size() > 1 && command[0] == '-') return bad_arguments("unknown option '" + std::string(command) + "'");
    return bad_arguments("unknown command '" + std::string(command) + "'");
}
