/*
 * Turns argv into plain operands by rewriting the array in place, so callers read the result from
 * the same argv they passed in. Flags a program knows itself are cut out first, then the help scan
 * runs, then the rest is sorted into operands and refusals. Help, version and refusal exit the
 * process from inside these calls, so a caller that gets control back has an accepted line.
 */
#include "common/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef PECP_VERSION
#error "the build gives PECP_VERSION, the version of the package"
#endif
#ifndef PECP_DOC_DIR
#error "the build gives PECP_DOC_DIR, where the README is installed"
#endif

const char CLI_MACHINE_SETTINGS[] =
    "  PECP_IO   the port: sim (default, the simulated machine) or direct (a real\n"
    "            ECP port at 0x378, 0x278 or 0x3BC; needs root)\n"
    "  PECP_SIM  the simulated machine, comma-separated key=value settings, e.g.\n"
    "            cable=lab,fifo=32 (two programs on one cable are the two PCs;\n"
    "            man QRVL lists every key)\n";

namespace {

bool is(const char* argument, const char* option) { return std::strcmp(argument, option) == 0; }

// An option is an argument that starts with "-" and is more than "-".
bool is_option(const char* argument) { return argument[0] == '-' && argument[1] != '\0'; }

[[noreturn]] void print_and_end(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    std::exit(0);
}

std::string help_of(const cli_program& program) {
    const std::string name = program.name;
    return std::string(program.synopsis) + "\n" + program.about + "\nEnvironment:\n" + program.settings +
           "\nMore in the manual (man " + name + ") and in the README, installed as\n"
           "  " PECP_DOC_DIR "/README.md\n"
           "(README.md at the top of the source tree).\n";
}

}  // namespace

void cli_print_help(const cli_program& program) { print_and_end(help_of(program)); }

void cli_answer_help(int argc, char** argv, const cli_program& program) {
    for (int i = 1; i < argc && !is(argv[i], "--"); ++i) {
        if (is(argv[i], "--help") || is(argv[i], "-h")) cli_print_help(program);
        if (is(argv[i], "--version")) print_and_end(std::string(program.name) + " (pecp) " PECP_VERSION "\n");
    }
}

int cli_operands(int argc, char** argv, const cli_program& program) {
    // This full pass comes first, so "--bad --help" prints the help instead of refusing "--bad".
    cli_answer_help(argc, argv, program);
    int count = 0;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        // Just the first "--" is dropped; a later one is kept as an operand.
        if (!options_ended && is(argv[i], "--")) {
            options_ended = true;
        } else if (!options_ended && is_option(argv[i])) {
            cli_refuse(program, std::string("unknown option '") + argv[i] + "'");
        } else {
            // The write slot never passes i, so no unread argument is overwritten: {p, a, --, -x}
            // becomes a, -x in slots 1 and 2, and 2 is returned. Slots beyond the count keep old
            // pointers, so rely on the count.
            argv[1 + count++] = argv[i];
        }
    }
    return count;
}

void cli_refuse(const cli_program& program, const std::string& why) {
    std::fprintf(stderr, "%s: %s (%s --help shows how to use it)\n", program.name, why.c_str(), program.name);
    std::exit(CLI_EXIT_USAGE);
}

bool cli_take_flag(int* argc, char** argv, const char* flag) {
    bool found = false;
    int out = 1;
    bool options_ended = false;
    for (int i = 1; i < *argc; ++i) {
        // The "--" is itself copied along, so cli_operands still sees where options end.
        if (is(argv[i], "--")) options_ended = true;
        if (!options_ended && is(argv[i], flag)) {
            found = true;
            // Scanning goes on after a match, so repeats of the flag are removed too.
            continue;
        }
        argv[out++] = argv[i];
    }
    *argc = out;
    argv[out] = nullptr;
    return found;
}
