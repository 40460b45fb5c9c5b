// The command line as a Linux command reads it, shared by the programs and
// the cable tool: --help (or -h) and --version answered at once, before
// anything touches a port, a setting or a cable; any other argument that
// starts with "-" refused; "--" ends the options, so that a file named "-x"
// is given as "-- -x" (or "./-x"). A lone "-" is an ordinary argument.
//
// What goes wrong on the command line ends the program here: status 0 after
// the help or the version, status 2 (CLI_EXIT_USAGE) after one line on
// standard error.
#pragma once

#include <string>

constexpr int CLI_EXIT_USAGE = 2;

struct cli_program {
    const char* name;      // as the user types it: "QRVL"
    const char* synopsis;  // the usage lines, each "usage: ..." or indented, "\n"-ended
    const char* about;     // what the program does and what it takes, "\n"-ended paragraphs
    const char* settings;  // the environment settings that matter to it, "\n"-ended lines
};

// The settings of a program that runs on the machine: PECP_IO and PECP_SIM.
extern const char CLI_MACHINE_SETTINGS[];

// Answers --help and --version anywhere before "--" (the help: synopsis,
// about, where the manual and the README are; the version: one line) with
// status 0. Returns when neither is there.
void cli_answer_help(int argc, char** argv, const cli_program& program);

// The help alone, as --help gives it, for a program that also takes it as
// a word ("lptcable help"): status 0.
[[noreturn]] void cli_print_help(const cli_program& program);

// The operands: help and version answered, an unknown option refused, the
// first "--" dropped. The operands, in their order, are moved to argv[1]
// onwards; returns how many there are.
int cli_operands(int argc, char** argv, const cli_program& program);

// Takes a program's own option `flag` (such as "--no-extensions") out of
// the arguments before "--": true when it was there. Call before
// cli_operands, which refuses every option it does not know.
bool cli_take_flag(int* argc, char** argv, const char* flag);

// "NAME: why (NAME --help shows how to use it)" on standard error, and the
// program ends with CLI_EXIT_USAGE.
[[noreturn]] void cli_refuse(const cli_program& program, const std::string& why);
