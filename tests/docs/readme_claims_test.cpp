// The README's claims held to the programs. Everything checked here is read
// from the README and the manual pages themselves, never restated, so that a
// change on one side that the other does not follow fails here:
// - the PECP_SIM table: the values column of every key, as the settings
//   reader takes them (each end of a range taken, one past it refused; every
//   listed value taken, its neighbours refused), and the default column (the
//   default given is the machine of no setting at all);
// - the refusals the README quotes: PECP_SIM's messages, ecptest's Fatal:
//   lines on the machines it cannot use, QRVL's fatal line and status, the
//   FIFO depths the programs run with, PECP_IO=direct's message here;
// - every manual page, rendered as man renders it: each line it quotes from
//   its program is in that program, spaces and all (a .RB line that sets a
//   quoted message as words of its own loses the spaces between them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/port_sim.h"
#include "sim/settings.h"
#include "tests/system/ecptest_texts.h"
#include "tests/system/world_runner.h"

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& readme() {
    static const std::string text = read_file(README_PATH);
    return text;
}

// The texts between backticks, in order.
std::vector<std::string> backticked(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open)) {
        const std::size_t close = text.find('`', open + 1);
        if (close == std::string::npos) break;
        out.push_back(text.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return out;
}

std::vector<std::string> split(const std::string& text, const std::string& by) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(by, from)) != std::string::npos; from = at + by.size())
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

// ------------------------------------------------------------ the table

struct Row {
    std::string key, values, meaning, defaults;
};

// The PECP_SIM table: the rows under its heading line, in order.
std::vector<Row> settings_table() {
    std::vector<Row> rows;
    std::istringstream lines(readme());
    bool in_table = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "| key | values | meaning | default |") {
            in_table = true;
            continue;
        }
        if (!in_table || line.starts_with("|---")) continue;
        if (!line.starts_with("| `")) break;
        const std::vector<std::string> cells = split(line.substr(2, line.size() - 4), " | ");
        if (cells.size() != 4) {
            ADD_FAILURE() << "a row of the PECP_SIM table without four cells: " << line;
            continue;
        }
        rows.push_back({backticked(cells[0]).at(0), cells[1], cells[2], cells[3]});
    }
    EXPECT_GT(rows.size(), 10u) << "the README's PECP_SIM table (| key | values | meaning | default |) not found";
    return rows;
}

// Both records that PECP_SIM fills, as the platform reads it.
struct Read {
    bool ok = false;
    std::string error;
    sim::Settings machine;
    plat_detail::ClockSettings clock;
};

Read read(const std::string& text) {
    Read r;
    r.ok = plat_detail::read_settings(text, r.machine, r.clock, r.error);
    return r;
}

// `key=value` after `context` ("" or "clock=virtual,...,"), taken.
void expect_taken(const std::string& context, const std::string& key, const std::string& value) {
    const std::string text = context + key + "=" + value;
    const Read r = read(text);
    EXPECT_TRUE(r.ok) << text << ": " << r.error;
}

// Refused with the one line that names it.
void expect_refused(const std::string& context, const std::string& key, const std::string& value,
                    const std::string& why = {}) {
    const std::string text = context + key + "=" + value;
    const Read r = read(text);
    EXPECT_FALSE(r.ok) << text << " was taken";
    EXPECT_TRUE(r.error.starts_with("PECP_SIM: " + key + "=" + value + " ")) << text << ": " << r.error;
    EXPECT_NE(r.error.find(why), std::string::npos) << text << ": " << r.error;
}

// A whole number as the README writes one: decimal, 0x hexadecimal, 2^64-1.
std::uint64_t whole(const std::string& text) {
    if (text == "2^64-1") return UINT64_MAX;
    return std::stoull(text, nullptr, text.starts_with("0x") ? 16 : 10);
}

std::string below(std::uint64_t n) { return n == 0 ? "-1" : std::to_string(n - 1); }
std::string above(std::uint64_t n) { return n == UINT64_MAX ? "18446744073709551616" : std::to_string(n + 1); }

std::string real_text(double d) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", d);
    return text;
}

const std::string kVirtual = "clock=virtual,";
const std::string kOnlyVirtual = ", only under `clock=virtual`";
const std::string kUnderVirtual = " under `clock=virtual`";

// The whole-number range of `key`'s first values, for a range that ends at
// another key's value ("0 to the FIFO depth (`fifo`)").
std::pair<std::uint64_t, std::uint64_t> whole_range(const std::vector<Row>& rows, const std::string& key) {
    static const std::regex form(R"(^a whole number, `([^`]+)` to `([^`]+)`)");
    for (const Row& row : rows) {
        std::smatch m;
        if (row.key == key && std::regex_search(row.values, m, form)) return {whole(m[1]), whole(m[2])};
    }
    ADD_FAILURE() << "no whole-number range for " << key;
    return {0, 0};
}

// One form of the values column, taken and refused at its edges.
void check_values(const std::vector<Row>& rows, const std::string& key, std::string form) {
    SCOPED_TRACE(key + ": " + form);
    std::string context;
    bool only_virtual = false;
    if (form.ends_with(kOnlyVirtual)) {
        form.resize(form.size() - kOnlyVirtual.size());
        context = kVirtual;
        only_virtual = true;
    } else if (form.ends_with(kUnderVirtual)) {
        form.resize(form.size() - kUnderVirtual.size());
        context = kVirtual;
    }
    static const std::regex number(R"(^a (whole number|number), `([^`]+)` to (?:`([^`]+)`|the [a-zA-Z ]+ \(`([a-z0-9_]+)`\))(?: \([^)]*\))?$)");
    static const std::regex name(R"(^a name of `([0-9]+)` to `([0-9]+)` letters, digits, (.*)$)");
    static const std::regex list(R"(^`[^`]+`(, `[^`]+`)*$)");
    std::smatch m;
    std::string first;  // a value taken, for the refusal without clock=virtual
    if (std::regex_match(form, m, number) && m[1] == "whole number") {
        const std::uint64_t lo = whole(m[2]);
        // The upper end: a number, or each end of another key's range.
        std::vector<std::pair<std::string, std::uint64_t>> ends;
        if (m[3].matched) {
            ends.push_back({context, whole(m[3])});
        } else {
            const auto [other_lo, other_hi] = whole_range(rows, m[4]);
            for (std::uint64_t e : {std::max(other_lo, lo), other_hi})
                ends.push_back({context + std::string(m[4]) + "=" + std::to_string(e) + ",", e});
        }
        for (const auto& [with, hi] : ends) {
            expect_taken(with, key, std::to_string(lo));
            expect_taken(with, key, std::to_string(hi));
            char hex[24];
            std::snprintf(hex, sizeof hex, "0x%" PRIX64, hi);
            expect_taken(with, key, hex);
            expect_refused(with, key, below(lo));
            expect_refused(with, key, above(hi));
        }
        first = std::to_string(lo);
    } else if (std::regex_match(form, m, number)) {
        const double lo = std::stod(m[2]), hi = std::stod(m[3]);
        expect_taken(context, key, m[2]);
        expect_taken(context, key, m[3]);
        expect_refused(context, key, real_text(lo - std::max(std::abs(lo), 1.0) * 1e-6));
        expect_refused(context, key, real_text(hi + std::max(std::abs(hi), 1.0) * 1e-6));
        first = m[2];
    } else if (std::regex_match(form, m, name)) {
        const std::size_t lo = std::stoul(m[1]), hi = std::stoul(m[2]);
        const std::vector<std::string> allowed = backticked(m[3]);
        expect_taken(context, key, std::string(lo, 'a'));
        expect_taken(context, key, std::string(hi, 'a'));
        expect_refused(context, key, std::string(lo - 1, 'a'));
        expect_refused(context, key, std::string(hi + 1, 'a'));
        for (char c = ' '; c < 0x7F; ++c) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == ',') continue;  // ',' ends the setting
            const std::string with = std::string("a") + c + "b";
            const bool listed = std::find(allowed.begin(), allowed.end(), std::string(1, c)) != allowed.end();
            if (listed) expect_taken(context, key, with);
            else expect_refused(context, key, with);
        }
        first = "a";
    } else if (form == "a path") {
        expect_taken(context, key, "/tmp/a port.vcd");
        expect_refused(context, key, "");
        first = "a.vcd";
    } else if (std::regex_match(form, list)) {
        // Numbers (decimal, or hexadecimal as written) and words.
        std::set<std::uint64_t> numbers;
        bool hex = false;
        for (const std::string& item : backticked(form)) {
            expect_taken(context, key, item);
            if (std::isdigit(static_cast<unsigned char>(item[0]))) {
                numbers.insert(whole(item));
                hex = item.starts_with("0x");
            } else {
                expect_refused(context, key, item + "x");
            }
        }
        if (!numbers.empty()) {
            const std::uint64_t lo = *numbers.begin(), hi = *numbers.rbegin();
            for (std::uint64_t n = lo == 0 ? 0 : lo - 1; n <= hi + 1; ++n) {
                if (numbers.count(n)) continue;
                char text[24];
                std::snprintf(text, sizeof text, hex ? "0x%" PRIX64 : "%" PRIu64, n);
                expect_refused(context, key, text);
            }
            if (lo == 0) expect_refused(context, key, "-1");
        }
        first = backticked(form).at(0);
    } else {
        ADD_FAILURE() << "the README gives " << key << "'s values in a form this test does not read";
        return;
    }
    if (only_virtual) expect_refused("", key, first, "is refused without clock=virtual");
}

// The same machine, clock and all; whether seed= was typed is not a value.
void expect_same(Read a, const Read& b, const std::string& what) {
    ASSERT_TRUE(a.ok && b.ok) << what << ": " << a.error << b.error;
    a.machine.seed_given = b.machine.seed_given;
    EXPECT_TRUE(a.machine == b.machine) << what;
    EXPECT_EQ(a.clock.tick_hz, b.clock.tick_hz) << what;
    EXPECT_EQ(a.clock.ticks0, b.clock.ticks0) << what;
}

TEST(ReadmeSettingsTable, EveryRangeHoldsAtItsEnds) {
    const std::vector<Row> rows = settings_table();
    for (const Row& row : rows)
        for (const std::string& form : split(row.values, "; ")) check_values(rows, row.key, form);
}

// The default column: `value` is the machine of no setting; "`value` under
// `clock=virtual`" that of clock=virtual alone. Prose ("ticks since local
// midnight", "none") is a default without a value to give.
TEST(ReadmeSettingsTable, EveryDefaultIsTheMachineOfNoSetting) {
    int checked = 0;
    for (const Row& row : settings_table()) {
        for (const std::string& given : split(row.defaults, "; ")) {
            if (!given.starts_with("`")) continue;
            const std::string value = backticked(given).at(0);
            const bool only_virtual = row.values.find(kOnlyVirtual) != std::string::npos;
            const std::string context = only_virtual || given.ends_with(kUnderVirtual) ? kVirtual : "";
            const std::string text = context + row.key + "=" + value;
            expect_same(read(text), read(context), text);
            ++checked;
        }
    }
    EXPECT_GT(checked, 15) << "most defaults are values";
}

// ------------------------------------------------------------ refusals

// Every PECP_SIM message the README quotes is the reader's, word for word.
TEST(ReadmeRefusals, PecpSimMessagesAreTheReaders) {
    int quoted = 0;
    for (const std::string& quote : backticked(readme())) {
        if (!quote.starts_with("PECP_SIM: ")) continue;
        const std::string setting = quote.substr(10, quote.find(' ', 10) - 10);
        const Read r = read(setting);
        EXPECT_FALSE(r.ok) << setting;
        EXPECT_EQ(r.error, quote);
        ++quoted;
    }
    EXPECT_GT(quoted, 0) << "the README quotes no PECP_SIM message";
}

// The README's quoted line as a pattern: N stands for a number.
bool matches(const std::string& line, const std::string& quoted) {
    std::string pattern;
    for (char c : quoted) {
        if (c == 'N') pattern += "[0-9]+";
        else if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ') pattern += c;
        else pattern += std::string("\\") + c;
    }
    return std::regex_match(line, std::regex(pattern));
}

// The machines a program cannot use, beside the FIFO depths on either side
// of the ones the README says the programs run with.
std::vector<std::string> unusable_machines(std::uint64_t run_lo, std::uint64_t run_hi) {
    const auto [fifo_lo, fifo_hi] = whole_range(settings_table(), "fifo");
    return {"base=none", "bidir=0", "pword=0", "pword=2", "nofull=1",
            "fifo=" + std::to_string(fifo_lo), "fifo=" + std::to_string(run_lo - 1),
            "fifo=" + std::to_string(run_hi + 1), "fifo=" + std::to_string(fifo_hi)};
}

std::pair<std::uint64_t, std::uint64_t> fifo_depths_run() {
    std::smatch m;
    static const std::regex said("the programs run with `([0-9]+)` to `([0-9]+)`");
    for (const Row& row : settings_table())
        if (row.key == "fifo" && std::regex_search(row.meaning, m, said)) return {whole(m[1]), whole(m[2])};
    ADD_FAILURE() << "the fifo row does not say which depths the programs run with";
    return {8, 255};
}

std::string last_line(const std::string& out) {
    const std::size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const std::size_t begin = out.rfind('\n', end);
    return out.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

// ecptest on every machine it cannot use prints one of the README's Fatal:
// lines and ends with status 1, and each line the README lists is printed
// by one of them; on the depths the README says it runs with, it runs.
TEST(ReadmeRefusals, EcptestFatalLinesAreTheListedOnes) {
    std::vector<std::string> listed;
    std::istringstream lines(readme());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("- `Fatal: ")) listed.push_back(backticked(line).at(0));
    ASSERT_FALSE(listed.empty()) << "the README lists no Fatal: line";
    std::vector<bool> seen(listed.size(), false);

    const auto [run_lo, run_hi] = fifo_depths_run();
    for (const std::string& machine : unusable_machines(run_lo, run_hi)) {
        SCOPED_TRACE(machine);
        harness::WorldRunner world;
        harness::Program& p = world.start(ECPTEST_PATH, machine);
        const auto status = world.wait_exit(p, ecptest_texts::kWorldStart);
        ASSERT_TRUE(status.has_value()) << p.transcript();
        EXPECT_EQ(*status, 1);
        const std::string line = last_line(p.out());
        EXPECT_EQ(p.out(), ecptest_texts::kBanner + line + "\n");
        bool found = false;
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (matches(line, listed[i])) found = seen[i] = true;
        EXPECT_TRUE(found) << "ecptest printed '" << line << "', which the README does not list";
    }
    for (std::size_t i = 0; i < listed.size(); ++i)
        EXPECT_TRUE(seen[i]) << "the README lists '" << listed[i] << "', which no machine here made ecptest print";

    for (std::uint64_t depth : {run_lo, run_hi}) {
        const std::string machine = "fifo=" + std::to_string(depth);
        SCOPED_TRACE(machine);
        harness::WorldRunner world;
        harness::Program& p = world.start(ECPTEST_PATH, machine);
        EXPECT_TRUE(world.wait_for(p, ecptest_texts::kMenu, ecptest_texts::kWorldStart)) << p.transcript();
        world.key(p, KEY_ESC);
        const auto status = world.wait_exit(p, ecptest_texts::kKeyAnswer);
        ASSERT_TRUE(status.has_value()) << p.transcript();
        EXPECT_EQ(*status, 0) << p.transcript();
    }
}

// QRVL on the same machines: the fatal line the README quotes, status 255.
TEST(ReadmeRefusals, QrvlFatalLineAndStatusAreTheQuotedOnes) {
    std::string prefix;
    for (const std::string& quote : backticked(readme()))
        if (quote.starts_with("Fatal config error") && quote.ends_with(" ...")) prefix = quote.substr(0, quote.size() - 3);
    ASSERT_FALSE(prefix.empty()) << "the README does not quote QRVL's fatal line";
    ASSERT_NE(readme().find("255 after a fatal finding of the port probe"), std::string::npos);

    const auto [run_lo, run_hi] = fifo_depths_run();
    for (const std::string& machine : unusable_machines(run_lo, run_hi)) {
        SCOPED_TRACE(machine);
        harness::WorldRunner world;
        harness::Program& p = world.start(QRVL_PATH, machine);
        const auto status = world.wait_exit(p, 1s);
        ASSERT_TRUE(status.has_value()) << p.transcript();
        EXPECT_EQ(*status, 255);
        EXPECT_TRUE(last_line(p.out()).starts_with(prefix)) << p.transcript();
    }
}

// Whatever this computer says to PECP_IO=direct (a kernel that grants no
// port I/O, no permission, no port), the README lists it. Run on a program
// that only starts its machine, so that no real port is ever probed.
TEST(ReadmeRefusals, PortIoRefusalHereIsListed) {
    std::vector<std::string> listed;
    for (const std::string& quote : backticked(readme()))
        if (quote.starts_with("PECP_IO=direct: ")) listed.push_back(quote);
    ASSERT_FALSE(listed.empty());
    harness::Program p("/usr/bin/env", "", {"PECP_IO=direct", KEYECHO_PATH});
    p.close_input();
    const auto status = p.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << p.transcript();
    if (*status == 0 || p.out().starts_with("ready")) GTEST_SKIP() << "this computer grants port I/O and has a port";
    EXPECT_EQ(*status, 2);
    const std::string err = p.err();
    ASSERT_TRUE(err.ends_with("\n"));
    const std::string line = err.substr(0, err.size() - 1);
    EXPECT_NE(std::find(listed.begin(), listed.end(), line), listed.end())
        << "PECP_IO=direct says '" << line << "', which the README does not list";
}

// ------------------------------------------------------------ manual pages

// The page as man shows it, without its EXAMPLES (commands typed, not
// lines printed), every run of blanks one space.
std::string rendered(const std::string& page) {
    const std::string command = std::string(GROFF_PATH) + " -man -rHY=0 -Tascii -P-cbou " + page;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr) return {};
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;

    // A heading (or the page's header and footer) starts at the margin.
    std::string kept;
    bool examples = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ') examples = line == "EXAMPLES";
        if (!examples) kept += line + " ";
    }
    return std::regex_replace(kept, std::regex(R"(\s+)"), " ");
}

// The pieces of a quoted line that the program holds as they are: the line
// cut at its numbers, at N (a number) and at a closing " ..." (whatever
// follows).
std::vector<std::string> literal_pieces(std::string quoted) {
    if (quoted.ends_with(" ...")) quoted.resize(quoted.size() - 3);
    std::vector<std::string> pieces;
    for (const std::string& piece : split(std::regex_replace(quoted, std::regex(R"([0-9]+|\bN\b)"), "\x01"), "\x01"))
        if (std::any_of(piece.begin(), piece.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
            pieces.push_back(piece);
    return pieces;
}

TEST(ManualPages, QuotedLinesAreTheProgramsOwnWithTheirSpaces) {
    const std::pair<const char*, const char*> pages[] = {
        {"QRVL", QRVL_PATH}, {"ecptest", ECPTEST_PATH}, {"lptcable", LPTCABLE_PATH}};
    for (const auto& [name, program] : pages) {
        SCOPED_TRACE(name);
        const std::string text = rendered(std::string(MAN_DIR) + "/" + name + ".1");
        const std::string binary = read_file(program);
        int quotes = 0;
        for (std::size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open)) {
            const std::size_t close = text.find('"', open + 1);
            ASSERT_NE(close, std::string::npos) << "a quote that does not close: " << text.substr(open, 80);
            const std::string quoted = text.substr(open + 1, close - open - 1);
            for (const std::string& piece : literal_pieces(quoted))
                EXPECT_NE(binary.find(piece), std::string::npos)
                    << name << ".1 quotes \"" << quoted << "\", and " << name << " has no \"" << piece << "\"";
            ++quotes;
            open = close + 1;
        }
        EXPECT_GT(quotes, 0) << name << ".1 quotes none of the program's lines";
    }
}

}  // namespace
