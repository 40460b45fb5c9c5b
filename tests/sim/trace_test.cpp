// trace=FILE: the VCD waveform of one port. The produced file is parsed here
// as a waveform viewer reads it, and checked for what would mislead someone
// debugging a link with it: a pin shown at the wrong level or time, a byte
// with another value, a mode change or a rule breach missing, time going
// backwards.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/monotonic.h"
#include "sim_test_util.h"

using namespace sim;
using simtest::Port;

namespace {

struct Var {
    std::string type;
    int width = 0;
    std::string scope;  // innermost scope
};

// The value of a vector whose bits all float (VCD "bz").
constexpr std::uint64_t kHighZ = ~std::uint64_t{0};

struct Change {
    std::uint64_t time;
    std::string name;  // the variable's name
    std::uint64_t value;
    bool initial;      // in $dumpvars
};

struct Note {
    std::uint64_t time;
    std::string text;
};

struct Vcd {
    std::string timescale;
    std::map<std::string, Var> vars;     // by name
    std::map<std::string, std::string> name_of;  // id -> name
    std::vector<Change> changes;
    std::vector<Note> notes;
    std::vector<std::uint64_t> times;    // every #time, in file order
    std::vector<std::string> errors;     // what a viewer would choke on

    // The values `name` took, in order (initial value first).
    std::vector<std::uint64_t> values(const std::string& name) const {
        std::vector<std::uint64_t> v;
        for (const Change& c : changes)
            if (c.name == name) v.push_back(c.value);
        return v;
    }
    std::vector<Change> changes_of(const std::string& name) const {
        std::vector<Change> v;
        for (const Change& c : changes)
            if (c.name == name) v.push_back(c);
        return v;
    }
    std::optional<std::uint64_t> last(const std::string& name) const {
        auto v = values(name);
        if (v.empty()) return std::nullopt;
        return v.back();
    }
};

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Reads a VCD file: the declarations, then the timestamps and value changes.
Vcd parse(const std::string& text) {
    Vcd vcd;
    std::istringstream in(text);
    std::vector<std::string> scopes;
    std::string tok;
    bool in_definitions = true;
    bool dumpvars = false;
    bool have_time = false;
    std::uint64_t now = 0;
    auto until_end = [&](std::vector<std::string>& words) {
        std::string w;
        while (in >> w && w != "$end") words.push_back(w);
        if (w != "$end") vcd.errors.push_back("command without $end");
    };
    auto join = [](const std::vector<std::string>& words) {
        std::string s;
        for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
        return s;
    };
    while (in >> tok) {
        std::vector<std::string> words;
        if (tok == "$comment") {
            until_end(words);
            if (!in_definitions) vcd.notes.push_back({now, join(words)});
        } else if (tok == "$timescale") {
            until_end(words);
            vcd.timescale = join(words);
        } else if (tok == "$date" || tok == "$version") {
            until_end(words);
        } else if (tok == "$scope") {
            until_end(words);
            scopes.push_back(words.size() == 2 ? words[1] : "?");
        } else if (tok == "$upscope") {
            until_end(words);
            if (scopes.empty()) vcd.errors.push_back("$upscope without $scope");
            else scopes.pop_back();
        } else if (tok == "$var") {
            until_end(words);
            if (!in_definitions) vcd.errors.push_back("$var after $enddefinitions");
            if (words.size() < 4) {
                vcd.errors.push_back("short $var");
                continue;
            }
            Var v{words[0], std::stoi(words[1]), scopes.empty() ? "" : scopes.back()};
            if (vcd.name_of.count(words[2])) vcd.errors.push_back("id used twice: " + words[2]);
            if (vcd.vars.count(words[3])) vcd.errors.push_back("name used twice: " + words[3]);
            vcd.name_of[words[2]] = words[3];
            vcd.vars[words[3]] = v;
        } else if (tok == "$enddefinitions") {
            until_end(words);
            in_definitions = false;
            if (!scopes.empty()) vcd.errors.push_back("scopes left open");
        } else if (tok == "$dumpvars") {
            dumpvars = true;
        } else if (tok == "$end") {
            if (!dumpvars) vcd.errors.push_back("stray $end");
            dumpvars = false;
        } else if (tok[0] == '#') {
            std::uint64_t t = std::stoull(tok.substr(1));
            if (have_time && t <= now) vcd.errors.push_back("time " + tok + " after #" + std::to_string(now));
            now = t;
            have_time = true;
            vcd.times.push_back(t);
        } else if (in_definitions) {
            vcd.errors.push_back("value before $enddefinitions: " + tok);
        } else {
            std::string id;
            std::uint64_t value = 0;
            int width = 0;
            if (tok[0] == 'b' || tok[0] == 'B') {
                // A vector may leave out its leading zeros (a viewer extends
                // it with zeros); all-z is the lines with nobody driving them.
                in >> id;
                const std::string digits = tok.substr(1);
                if (digits.find_first_not_of('z') == std::string::npos) {
                    value = kHighZ;
                    width = -1;
                }
                for (char c : digits) {
                    if (width < 0) break;
                    if (c != '0' && c != '1') vcd.errors.push_back("not a binary value: " + tok);
                    value = value << 1 | (c == '1');
                    ++width;
                }
            } else if (tok[0] == 'r' || tok[0] == 'R') {
                in >> id;
                value = std::stoull(tok.substr(1));
                width = 0;
                if (vcd.name_of.count(id) && vcd.vars[vcd.name_of[id]].type != "real")
                    vcd.errors.push_back("real value for a non-real variable: " + tok);
            } else if (tok[0] == '0' || tok[0] == '1') {
                id = tok.substr(1);
                value = tok[0] == '1';
                width = 1;
            } else {
                vcd.errors.push_back("unknown token " + tok);
                continue;
            }
            if (!have_time) vcd.errors.push_back("value change before any time: " + tok);
            auto it = vcd.name_of.find(id);
            if (it == vcd.name_of.end()) {
                vcd.errors.push_back("undeclared id " + id);
                continue;
            }
            if (width > vcd.vars[it->second].width || (width == 0 && vcd.vars[it->second].type != "real"))
                vcd.errors.push_back(it->second + ": " + std::to_string(width) + " bits for a " +
                                     std::to_string(vcd.vars[it->second].width) + "-bit variable");
            vcd.changes.push_back({now, it->second, value, dumpvars});
        }
    }
    if (in_definitions) vcd.errors.push_back("no $enddefinitions");
    return vcd;
}

std::string trace_path(const std::string& tag = "") {
    return "/tmp/" + simtest::cable_name(tag) + ".vcd";
}

bool compressed(const std::string& path) { return path.ends_with(".gz"); }

struct TraceFile {
    std::string path;
    explicit TraceFile(std::string p) : path(std::move(p)) { std::remove(path.c_str()); }
    ~TraceFile() { std::remove(path.c_str()); }
    // A .gz trace is read as a viewer opens it: decompressed.
    Vcd read() const {
        std::string text;
        if (!compressed(path)) text = slurp(path);
        else EXPECT_TRUE(test_support::gunzip(path, text)) << path << ": not a whole gzip file";
        Vcd v = parse(text);
        for (const auto& e : v.errors) ADD_FAILURE() << path << ": " << e;
        return v;
    }
    // A .gz trace whose program died is finished by its gzip, in its own
    // time: true once it is whole (within a few seconds).
    bool whole_soon() const {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            if (!compressed(path) || test_support::gunzip(path, text)) return true;
            usleep(50'000);
        }
        return false;
    }
};

const char* const kOutPins[] = {"nStrobe", "nAutoFd", "nInit", "nSelectIn"};
const char* const kInPins[] = {"nAck", "Busy", "PError", "nFault"};

TEST(SimTrace, HeaderDeclaresEverySignal) {
    // Catches a trace a viewer cannot open or that leaves out a signal the issue asks for.
    TraceFile file(trace_path());
    {
        Port p("cable=" + simtest::cable_name() + ",trace=" + file.path);
        ASSERT_TRUE(p.machine()) << p.error();
    }
    Vcd v = file.read();
    EXPECT_EQ(v.timescale, "1ns");
    for (const char* pin : kOutPins) {
        ASSERT_TRUE(v.vars.count(pin)) << pin;
        EXPECT_EQ(v.vars[pin].width, 1) << pin;
    }
    for (const char* pin : kInPins) {
        ASSERT_TRUE(v.vars.count(pin)) << pin;
        EXPECT_EQ(v.vars[pin].width, 1) << pin;
    }
    // Outputs and inputs told apart: the same level means different things.
    EXPECT_NE(v.vars["nStrobe"].scope, v.vars["nAck"].scope);
    ASSERT_TRUE(v.vars.count("ecr_mode"));
    EXPECT_EQ(v.vars["ecr_mode"].width, 3);
    ASSERT_TRUE(v.vars.count("reverse"));
    EXPECT_EQ(v.vars["reverse"].width, 1);
    ASSERT_TRUE(v.vars.count("fifo_level"));
    EXPECT_GE(v.vars["fifo_level"].width, 11) << "holds 1024";
    ASSERT_TRUE(v.vars.count("byte_sent"));
    EXPECT_EQ(v.vars["byte_sent"].width, 8);
    ASSERT_TRUE(v.vars.count("byte_received"));
    EXPECT_EQ(v.vars["byte_received"].width, 8);
    ASSERT_TRUE(v.vars.count("rule_breaches"));
    ASSERT_TRUE(v.vars.count("data"));
    EXPECT_EQ(v.vars["data"].width, 8);
    for (const char* bit : {"service_intr", "command_sent", "command_received"}) {
        ASSERT_TRUE(v.vars.count(bit)) << bit;
        EXPECT_EQ(v.vars[bit].width, 1) << bit;
    }
}

TEST(SimTrace, StartsWithEveryValueAtTimeZero) {
    // Catches a waveform whose signals are undefined until they first change (a viewer shows them as X).
    TraceFile file(trace_path());
    {
        Port p("cable=" + simtest::cable_name() + ",trace=" + file.path);
        ASSERT_TRUE(p.machine()) << p.error();
    }
    Vcd v = file.read();
    ASSERT_FALSE(v.times.empty());
    EXPECT_EQ(v.times.front(), 0u);
    std::map<std::string, std::uint64_t> initial;
    for (const Change& c : v.changes)
        if (c.initial) {
            EXPECT_EQ(c.time, 0u);
            initial[c.name] = c.value;
        }
    for (const auto& [name, var] : v.vars) EXPECT_TRUE(initial.count(name)) << name << " has no initial value";
    // Power-on: DCR 0x0C (nStrobe, nAutoFd, nInit high; nSelectIn low), mode 000, forward, empty.
    EXPECT_EQ(initial["nStrobe"], 1u);
    EXPECT_EQ(initial["nAutoFd"], 1u);
    EXPECT_EQ(initial["nInit"], 1u);
    EXPECT_EQ(initial["nSelectIn"], 0u);
    for (const char* pin : kInPins) EXPECT_EQ(initial[pin], 1u) << pin << ": open input";
    EXPECT_EQ(initial["ecr_mode"], 0u);
    EXPECT_EQ(initial["reverse"], 0u);
    EXPECT_EQ(initial["fifo_level"], 0u);
    EXPECT_EQ(initial["data"], 0u) << "mode 000 drives its latch, 0 at power-on";
    EXPECT_EQ(initial["service_intr"], 1u) << "ECR 0x15";
}

TEST(SimTrace, DcrChangesShowAsPinChangesInOrder) {
    // Catches a pin drawn with the wrong sense, on the wrong signal, or late.
    TraceFile file(trace_path());
    std::vector<std::uint8_t> dcrs = {0x0D, 0x0C, 0x0E, 0x08, 0x00, 0x04, 0x0C};
    {
        Port p("cable=" + simtest::cable_name() + ",trace=" + file.path);
        p.out(ECP_REG_ECR, 0x34);
        for (std::uint8_t d : dcrs) p.out(ECP_REG_DCR, d);
    }
    Vcd v = file.read();
    // Expected levels after each write, by DESIGN.md's pin table.
    std::vector<std::uint64_t> strobe = {1}, autofd = {1}, init = {1}, select = {0};
    auto push_if_new = [](std::vector<std::uint64_t>& seq, std::uint64_t level) {
        if (seq.back() != level) seq.push_back(level);
    };
    for (std::uint8_t d : dcrs) {
        push_if_new(strobe, !(d & ECP_DCR_STROBE));
        push_if_new(autofd, !(d & ECP_DCR_AUTOFD));
        push_if_new(init, (d & ECP_DCR_INIT) != 0);
        push_if_new(select, !(d & ECP_DCR_SELECTIN));
    }
    EXPECT_EQ(v.values("nStrobe"), strobe);
    EXPECT_EQ(v.values("nAutoFd"), autofd);
    EXPECT_EQ(v.values("nInit"), init);
    EXPECT_EQ(v.values("nSelectIn"), select);
    // The first write (0x0D: nStrobe low) comes before the second (0x0C: high again).
    auto s = v.changes_of("nStrobe");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_LT(s[1].time, s[2].time);
}

TEST(SimTrace, TimestampsAreRealTime) {
    // Catches timestamps in other units or not of real time (a pulse width read off the trace would be wrong).
    TraceFile file(trace_path());
    timespec pause{0, 30'000'000};
    std::int64_t bracket_ns = 0;  // the host's time from before the first write to after the second
    {
        Port p("cable=" + simtest::cable_name() + ",trace=" + file.path);
        p.out(ECP_REG_ECR, 0x34);
        const std::int64_t before = monotonic_ns();
        p.out(ECP_REG_DCR, 0x0D);
        nanosleep(&pause, nullptr);
        p.out(ECP_REG_DCR, 0x0C);
        bracket_ns = monotonic_ns() - before;
    }
    Vcd v = file.read();
    auto s = v.changes_of("nStrobe");
    ASSERT_EQ(s.size(), 3u);
    const std::uint64_t width = s[2].time - s[1].time;
    EXPECT_GE(width, 30'000'000u) << "the pulse lasted 30 ms";
    EXPECT_LE(width, static_cast<std::uint64_t>(bracket_ns)) << "and no longer than the host saw it take";
}

TEST(SimTrace, PeerLinesShowAsInputs) {
    // Catches inputs traced from this port's own outputs, or crossed to the wrong input.
    TraceFile file(trace_path());
    const std::string cable = "cable=" + simtest::cable_name();
    {
        Port a(cable + ",trace=" + file.path), b(cable);
        a.out(ECP_REG_ECR, 0x34);
        b.out(ECP_REG_ECR, 0x34);
        for (std::uint8_t d : {0x0D, 0x0E, 0x08, 0x04, 0x0C}) {
            b.out(ECP_REG_DCR, d);
            a.dsr();  // A looks: the trace shows what it could see then
        }
    }
    Vcd v = file.read();
    // B's nStrobe -> A's nAck, nAutoFd -> Busy (the level; the DSR inverts it), nInit -> PError,
    // nSelectIn -> nFault. Before B: open inputs, all high; B's power-on: nSelectIn low.
    EXPECT_EQ(v.values("nAck"), (std::vector<std::uint64_t>{1, 0, 1}));
    EXPECT_EQ(v.values("Busy"), (std::vector<std::uint64_t>{1, 0, 1}));
    EXPECT_EQ(v.values("PError"), (std::vector<std::uint64_t>{1, 0, 1}));
    EXPECT_EQ(v.values("nFault"), (std::vector<std::uint64_t>{1, 0, 1, 0}));
    for (const char* pin : kOutPins) EXPECT_EQ(v.values(pin).size(), 1u) << pin << ": A's own lines never moved";
}

TEST(SimTrace, ModeDirectionAndLevel) {
    // Catches a mode, direction or FIFO level drawn other than the registers show.
    TraceFile file(trace_path());
    {
        Port p("cable=" + simtest::cable_name() + ",trace=" + file.path);
        p.out(ECP_REG_ECR, 0x34);         // 001
        p.direction(true);
        p.direction(false);
        p.mode(ECP_MODE_TEST);            // 110
        for (int i = 0; i < 5; ++i) p.put(static_cast<std::uint8_t>(i));
        EXPECT_EQ(p.ecr() & 3, 0);
        p.get();
        p.mode(ECP_MODE_PS2);             // empties the FIFO
        p.mode(ECP_MODE_ECP);             // 011, forward
        p.mode(ECP_MODE_PS2);
    }
    Vcd v = file.read();
    EXPECT_EQ(v.values("ecr_mode"), (std::vector<std::uint64_t>{0, 1, 6, 1, 3, 1}));
    EXPECT_EQ(v.values("reverse"), (std::vector<std::uint64_t>{0, 1, 0}));
    EXPECT_EQ(v.values("fifo_level"), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 4, 0}));
}

// Guards the batched publication of ring positions (sim/chip.cpp): an
// earlier state of it drew the level from the published write position, so
// the trace showed an empty FIFO during a run of writes and a jump at the
// program's next other access. A traced port must publish at every access.
TEST(SimTrace, EcpFifoLevelFollowsEachByte) {
    // Catches a trace whose FIFO level lags the bytes the program put in (someone counting bytes off it is misled).
    TraceFile file(trace_path());
    {
        Port p("cable=" + simtest::cable_name() + ",trace=" + file.path);
        p.out(ECP_REG_ECR, 0x34);
        p.mode(ECP_MODE_ECP);  // forward; nobody on the other end: the bytes stay
        for (int i = 0; i < 3; ++i) p.put(static_cast<std::uint8_t>(i));
        EXPECT_EQ(p.ecr() & 3, 0);
        p.mode(ECP_MODE_PS2);
    }
    Vcd v = file.read();
    EXPECT_EQ(v.values("fifo_level"), (std::vector<std::uint64_t>{0, 1, 2, 3, 0}));
    // And each level rises with its byte, before the next one goes in.
    auto level = v.changes_of("fifo_level");
    auto sent = v.changes_of("byte_sent");
    ASSERT_EQ(level.size(), 5u);
    ASSERT_EQ(sent.size(), 4u);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_GE(level[i].time, sent[i].time) << "byte " << i;
        if (i < 3) {
            EXPECT_LE(level[i].time, sent[i + 1].time) << "byte " << i;
        }
    }
}

TEST(SimTrace, BytesSentAndReceivedWithTheirValues) {
    // Catches a byte traced with another value, a byte missing, or one traced that never moved.
    TraceFile tx(trace_path("tx")), rx(trace_path("rx"));
    const std::string cable = "cable=" + simtest::cable_name();
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 100; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + 5));
    data[10] = data[11] = 0xAA;  // a repeated value is still two bytes
    std::vector<std::uint8_t> got;
    {
        Port a(cable + ",trace=" + tx.path), b(cable + ",trace=" + rx.path);
        a.out(ECP_REG_ECR, 0x34);
        b.out(ECP_REG_ECR, 0x34);
        b.enter_ecp(true);
        a.enter_ecp(false);
        std::size_t sent = 0;
        for (int guard = 0; guard < 10000 && got.size() < data.size(); ++guard) {
            if (sent < data.size() && a.empty())
                for (int i = 0; i < 16 && sent < data.size(); ++i) a.put(data[sent++]);
            while (!b.empty()) got.push_back(b.get());
        }
        b.get();  // a read of the empty FIFO moves no byte
        for (int i = 0; i < 40; ++i) a.put(0xEE);  // 16 cross, 16 held, 8 refused: 32 moved
        a.ecr();
    }
    ASSERT_EQ(got, data);
    Vcd t = tx.read(), r = rx.read();
    std::vector<std::uint64_t> expected_tx(data.begin(), data.end());
    expected_tx.insert(expected_tx.begin(), 0);  // the initial value
    expected_tx.insert(expected_tx.end(), 32, 0xEE);
    EXPECT_EQ(t.values("byte_sent"), expected_tx);
    EXPECT_EQ(t.last("bytes_sent"), 132u);
    std::vector<std::uint64_t> expected_rx(data.begin(), data.end());
    expected_rx.insert(expected_rx.begin(), 0);
    EXPECT_EQ(r.values("byte_received"), expected_rx);
    EXPECT_EQ(r.last("bytes_received"), 100u);
    EXPECT_EQ(t.values("byte_received").size(), 1u) << "the sender received nothing";
    EXPECT_EQ(r.values("byte_sent").size(), 1u) << "the receiver sent nothing";
    // Each byte at or after the time the previous one was traced.
    auto changes = t.changes_of("byte_sent");
    for (std::size_t i = 1; i < changes.size(); ++i) EXPECT_LE(changes[i - 1].time, changes[i].time);
}

TEST(SimTrace, RuleBreachesAreNoted) {
    // Catches a driver's breach of the mode rule that the chip ignores silently: the trace is where it shows.
    TraceFile file(trace_path());
    {
        Port p("cable=" + simtest::cable_name() + ",trace=" + file.path);
        p.out(ECP_REG_ECR, 0x34);
        p.mode(ECP_MODE_ECP);
        p.mode(ECP_MODE_TEST);    // 011 -> 110 without 000/001: ignored, noted
        p.mode(ECP_MODE_CONFIG);  // 011 -> 111: ignored, noted
        p.mode(ECP_MODE_PS2);
        p.mode(ECP_MODE_TEST);    // through 001: fine
        p.mode(ECP_MODE_PS2);
    }
    Vcd v = file.read();
    EXPECT_EQ(v.values("ecr_mode"), (std::vector<std::uint64_t>{0, 1, 3, 1, 6, 1}))
        << "the ignored writes change nothing";
    int mode_notes = 0;
    for (const Note& n : v.notes)
        if (n.text.find("mode") != std::string::npos) ++mode_notes;
    EXPECT_EQ(mode_notes, 2);
    EXPECT_EQ(v.last("rule_breaches"), 2u);
    // Each note stands at the time of its breach: after ECP mode was entered, before 001 again.
    auto modes = v.changes_of("ecr_mode");
    for (const Note& n : v.notes) {
        EXPECT_GE(n.time, modes[2].time);
        EXPECT_LE(n.time, modes[3].time);
    }
}

TEST(SimTrace, DirectionTurnedInEcpModeIsNoted) {
    // Catches a FIFO reset by a direction change in ECP mode that leaves no mark (bytes vanish unexplained).
    TraceFile file(trace_path());
    {
        Port p("cable=" + simtest::cable_name() + ",trace=" + file.path);
        p.out(ECP_REG_ECR, 0x34);
        p.mode(ECP_MODE_ECP);
        for (int i = 0; i < 4; ++i) p.put(static_cast<std::uint8_t>(i));
        p.ecr();
        p.direction(true);  // in ECP mode: the chip resets its FIFO
        p.ecr();
    }
    Vcd v = file.read();
    ASSERT_EQ(v.notes.size(), 1u);
    EXPECT_NE(v.notes[0].text.find("direction"), std::string::npos) << v.notes[0].text;
    EXPECT_EQ(v.last("rule_breaches"), 1u);
    EXPECT_EQ(v.last("reverse"), 1u);
    EXPECT_EQ(v.last("fifo_level"), 0u) << "the bytes went with the reset";
}

TEST(SimTrace, TimestampsNeverDecreaseOverABusyRun) {
    // Catches timestamps out of order under load (a viewer refuses the file or draws it wrong).
    TraceFile file(trace_path());
    const std::string cable = "cable=" + simtest::cable_name();
    {
        Port a(cable + ",trace=" + file.path), b(cable);
        a.out(ECP_REG_ECR, 0x34);
        b.out(ECP_REG_ECR, 0x34);
        for (int round = 0; round < 50; ++round) {
            a.enter_ecp(round % 2);
            b.enter_ecp(!(round % 2));
            for (int i = 0; i < 40; ++i) {
                if (round % 2) b.put(static_cast<std::uint8_t>(i));
                else a.put(static_cast<std::uint8_t>(i));
                a.dsr();
            }
            if (round % 2)
                while (!a.empty()) a.get();
            b.dcr_bits(0x0F, static_cast<std::uint8_t>(round));
            a.dsr();
        }
    }
    Vcd v = file.read();  // the parser notes every time that is not later than the one before
    EXPECT_GT(v.times.size(), 100u);
    EXPECT_GT(v.changes.size(), 1000u);
}

TEST(SimTrace, DataLinesShowWhoDrivesThem) {
    // Catches data lines drawn from the latch where the port let go of them,
    // open lines drawn as a byte, or the other port's byte missing.
    TraceFile file(trace_path());
    const std::string cable = "cable=" + simtest::cable_name();
    {
        Port a(cable + ",trace=" + file.path);
        a.out(ECP_REG_ECR, 0x34);
        a.out(ECP_REG_DATA, 0x5A);  // mode 001 forward: the latch on the lines
        a.direction(true);      // let go: nobody drives
        Port b(cable);
        b.out(ECP_REG_ECR, 0x34);
        b.out(ECP_REG_DATA, 0x3C);  // B drives
        a.dsr();
        a.direction(false);     // both drive: A reads its own latch
    }
    Vcd v = file.read();
    EXPECT_EQ(v.values("data"), (std::vector<std::uint64_t>{0, 0x5A, kHighZ, 0x3C, 0x5A}));
}

TEST(SimTrace, ServiceInterruptShowsEachEvent) {
    // Catches a service interrupt the trace does not show: the chip's setting
    // of serviceIntr must be a rise of its own after each clear by the driver.
    TraceFile file(trace_path());
    {
        Port p("cable=" + simtest::cable_name() + ",fifo=16,trace=" + file.path);
        p.out(ECP_REG_ECR, 0x34);
        p.mode(ECP_MODE_TEST);
        p.out(ECP_REG_ECR, static_cast<std::uint8_t>(p.ecr() & ~ECP_ECR_SERVICE_INTR));  // empty: due at once
        p.ecr();
        for (int i = 0; i < 16; ++i) p.put(0xAA);
        p.out(ECP_REG_ECR, static_cast<std::uint8_t>(p.ecr() & ~ECP_ECR_SERVICE_INTR));  // full: not due
        for (int i = 0; i < 16; ++i) {
            p.get();
            p.ecr();
        }
    }
    Vcd v = file.read();
    EXPECT_EQ(v.values("service_intr"), (std::vector<std::uint64_t>{1, 0, 1, 0, 1}));
    auto levels = v.changes_of("fifo_level");
    auto service = v.changes_of("service_intr");
    ASSERT_EQ(service.size(), 5u);
    // The second event comes with 8 bytes free: the level stood at 8 then.
    std::uint64_t level_then = ~std::uint64_t{0};
    for (const Change& c : levels)
        if (c.time <= service[4].time) level_then = c.value;
    EXPECT_EQ(level_then, 8u);
}

TEST(SimTrace, CommandBytesCrossBetweenTwoProgramsInOrder) {
    // Catches a byte written at ecpAFifo that vanishes, overtakes the data
    // bytes written before it, or arrives unmarked.
    TraceFile tx(trace_path("tx")), rx(trace_path("rx"));
    simtest::CableCleanup cleanup(simtest::cable_name());
    struct Byte {
        std::uint8_t value;
        bool command;
    };
    static const Byte kSent[] = {{0x10, false}, {0x11, false}, {0x80, true}, {0x12, false},
                                 {0x81, true},  {0x82, true},  {0x13, false}};
    Port receiver("cable=" + cleanup.cable + ",trace=" + rx.path);
    ASSERT_TRUE(receiver.machine()) << receiver.error();
    receiver.out(ECP_REG_ECR, 0x34);
    receiver.enter_ecp(true);
    simtest::ChildMachine sender;
    ASSERT_TRUE(sender.start("cable=" + cleanup.cable + ",trace=" + tx.path,
                             [](Machine* m, std::uint16_t base) {
                                 auto reg = [base](std::uint16_t off) { return static_cast<std::uint16_t>(base + off); };
                                 io_write(m, reg(ECP_REG_ECR), 0x34);
                                 io_write(m, reg(ECP_REG_ECR), 0x74);  // ECP mode, forward
                                 for (const Byte& b : kSent) io_write(m, reg(b.command ? ECP_REG_DATA : ECP_REG_FIFO), b.value);
                                 io_read(m, reg(ECP_REG_ECR));
                                 unplug(m, false);  // leaves its port as it is; the trace goes out
                             }))
        << sender.error();
    std::vector<std::uint8_t> got;
    for (int guard = 0; guard < 100000 && got.size() < std::size(kSent); ++guard) {
        if (receiver.empty()) {
            machine_wait(receiver.machine(), 1'000'000);
            continue;
        }
        got.push_back(receiver.get());
    }
    sender.kill_now();
    receiver.unplug();
    std::vector<std::uint8_t> values;
    std::vector<std::uint64_t> marks;  // command_received right after each byte
    for (const Byte& b : kSent) values.push_back(b.value);
    EXPECT_EQ(got, values) << "stored like data bytes, in the order written";
    for (auto [file, byte_var, mark_var] : {std::tuple{&tx, "byte_sent", "command_sent"},
                                            std::tuple{&rx, "byte_received", "command_received"}}) {
        SCOPED_TRACE(byte_var);
        Vcd v = file->read();
        // Replay the changes: each byte with the command mark in force then.
        std::vector<std::pair<std::uint64_t, bool>> seen;
        bool mark = false;
        for (const Change& c : v.changes) {
            if (c.initial) continue;
            if (c.name == mark_var) mark = c.value;
            if (c.name == byte_var) seen.emplace_back(c.value, mark);
        }
        ASSERT_EQ(seen.size(), std::size(kSent));
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].first, kSent[i].value) << i;
            EXPECT_EQ(seen[i].second, kSent[i].command) << i;
        }
    }
}

TEST(SimTrace, CountsGoOutOncePerRunAtItsEnd) {
    // Catches a byte count written with every byte (the bulk of a long
    // trace), one written before its run ended or at another time than the
    // access that ended it, and a count lost when the trace closes mid-run.
    TraceFile file(trace_path());
    {
        Port p("cable=" + simtest::cable_name() + ",trace=" + file.path);
        p.out(ECP_REG_ECR, 0x34);
        p.mode(ECP_MODE_TEST);  // the bytes stay in the FIFO, 16 of them at most
        for (int run = 0; run < 3; ++run) {
            for (int i = 0; i < 5; ++i) p.put(static_cast<std::uint8_t>(run * 5 + i));
            p.out(ECP_REG_DCR, run % 2 ? 0x0C : 0x08);  // ends the run: nInit low, high, low
        }
        p.put(0xA0);  // the 16th, and the trace closes on this run
    }
    Vcd v = file.read();
    EXPECT_EQ(v.values("bytes_sent"), (std::vector<std::uint64_t>{0, 5, 10, 15, 16}));
    auto counts = v.changes_of("bytes_sent");
    auto bytes = v.changes_of("byte_sent");
    auto init = v.changes_of("nInit");
    ASSERT_EQ(counts.size(), 5u);
    ASSERT_EQ(bytes.size(), 17u);
    ASSERT_EQ(init.size(), 4u);
    for (std::size_t run = 1; run <= 3; ++run) {
        EXPECT_EQ(counts[run].time, init[run].time) << "at the time of the access that ends run " << run;
        EXPECT_GE(counts[run].time, bytes[5 * run].time) << "after the last byte of run " << run;
    }
    EXPECT_EQ(counts[4].time, bytes[16].time) << "at close: the time in force, the last byte's";
}

// A transfer the way the port driver makes it: loads of 16 bytes (the
// FIFO's depth), each into an empty FIFO, each read out of a full one.
// Returns the bytes received.
std::vector<std::uint8_t> move_in_loads(Port& sender, Port& receiver, const std::vector<std::uint8_t>& data) {
    constexpr std::size_t kLoad = 16;
    std::vector<std::uint8_t> got;
    got.reserve(data.size());
    std::size_t sent = 0;
    sender.out(ECP_REG_ECR, 0x34);
    receiver.out(ECP_REG_ECR, 0x34);
    receiver.enter_ecp(true);
    sender.enter_ecp(false);
    // Each round moves a load or finds the cable busy; a stall ends it.
    for (std::size_t idle = 0; got.size() < data.size() && idle < 1000;) {
        const std::size_t before = got.size() + sent;
        if (sent < data.size() && sender.empty())
            for (std::size_t i = 0; i < kLoad && sent < data.size(); ++i) sender.put(data[sent++]);
        if (receiver.full())
            for (std::size_t i = 0; i < kLoad; ++i) got.push_back(receiver.get());
        idle = got.size() + sent == before ? idle + 1 : 0;
    }
    return got;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 gen(20261223);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

double bytes_per_byte(const std::string& path, std::size_t moved) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<double>(st.st_size) / static_cast<double>(moved);
}

struct LongTransferCase {
    const char* name;
    const char* suffix;     // of the trace's path
    double sender_bound, receiver_bound;  // trace bytes per byte moved
};

void PrintTo(const LongTransferCase& c, std::ostream* os) { *os << c.name; }

class SimTraceLongTransfer : public ::testing::TestWithParam<LongTransferCase> {};

// What a byte costs in a plain trace: its time (about 11 characters) and
// its value in binary (up to 12), and at the receiver the FIFO level it
// leaves (about 7); its count only once per load of 16. One timestamp per
// access, vectors without leading zeros and counts in decimal took it from
// 59 (sender) and 87 (receiver) to about 33 and 41; counts per run, to about
// 24 and 32 (a run ten times as long has one more digit in each time). gzip
// makes that about 6 and 7.6 with random data (6.6 and 8.1 under ASan),
// most of it the times.
TEST_P(SimTraceLongTransfer, CostsAFewBytesPerByteAndKeepsEveryByte) {
    // Catches a trace that writes more than each byte's own changes (a long
    // transfer must leave a file one can keep and open), and one that saves
    // its size by losing a byte, its order, or the counts.
    const LongTransferCase& c = GetParam();
    constexpr std::size_t kBytes = 1 << 20;
    constexpr std::size_t kLoads = kBytes / 16;
    TraceFile tx(trace_path("tx") + c.suffix), rx(trace_path("rx") + c.suffix);
    const std::string cable = "cable=" + simtest::cable_name();
    const std::vector<std::uint8_t> data = random_bytes(kBytes);
    {
        Port a(cable + ",trace=" + tx.path), b(cable + ",trace=" + rx.path);
        ASSERT_TRUE(a.machine() && b.machine()) << a.error() << b.error();
        ASSERT_TRUE(move_in_loads(a, b, data) == data);
    }
    const double tx_per_byte = bytes_per_byte(tx.path, kBytes), rx_per_byte = bytes_per_byte(rx.path, kBytes);
    std::printf("%s trace of a 1 MB transfer: sender %.2f, receiver %.2f bytes per byte moved\n", c.name,
                tx_per_byte, rx_per_byte);
    EXPECT_LE(tx_per_byte, c.sender_bound);
    EXPECT_LE(rx_per_byte, c.receiver_bound);
    for (auto [file, byte_var, count_var] : {std::tuple{&tx, "byte_sent", "bytes_sent"},
                                             std::tuple{&rx, "byte_received", "bytes_received"}}) {
        SCOPED_TRACE(byte_var);
        const Vcd v = file->read();
        // Every byte, in order; each count the number of bytes before it.
        std::vector<std::uint8_t> seen;
        seen.reserve(kBytes);
        std::size_t count_changes = 0, wrong_counts = 0;
        std::uint64_t count = 0;
        for (const Change& ch : v.changes) {
            if (ch.initial) continue;
            if (ch.name == byte_var) seen.push_back(static_cast<std::uint8_t>(ch.value));
            if (ch.name == count_var) {
                ++count_changes;
                count = ch.value;
                wrong_counts += count != seen.size();
            }
        }
        EXPECT_TRUE(seen == data) << seen.size() << " bytes traced";
        EXPECT_EQ(count, kBytes);
        EXPECT_EQ(wrong_counts, 0u);
        // Once a load, and now and then as the buffer goes out in mid-load.
        EXPECT_GE(count_changes, kLoads);
        EXPECT_LE(count_changes, kLoads + kLoads / 20);
    }
}

INSTANTIATE_TEST_SUITE_P(SimTrace, SimTraceLongTransfer,
                         ::testing::Values(LongTransferCase{"plain", "", 27, 35}, LongTransferCase{"gz", ".gz", 8, 9.5}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    std::string trace;
    const char* search_path;  // PATH while plugging in; nullptr: as it is
    std::string says;         // in the one-line refusal
};

TEST(SimTrace, ATraceThatCannotBeWrittenIsRefused) {
    // Catches a trace that silently records nothing (a file that cannot be
    // created, a gzip that cannot be started), or a refusal that leaves the end taken.
    const std::string gz = trace_path() + ".gz";
    const Refusal kCases[] = {
        {"unwritable file", "/nonexistent-dir/port.vcd", nullptr, "trace=/nonexistent-dir/port.vcd"},
        {"no gzip", gz, "/nonexistent-dir", "trace=" + gz + ": cannot start gzip"},
    };
    TraceFile left(gz);  // the file made for gzip to write
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const Refusal& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string cable = "cable=" + simtest::cable_name(c.name[0] == 'n' ? "n" : "u");
        Port a;
        if (c.search_path) setenv("PATH", c.search_path, 1);
        EXPECT_FALSE(a.plug(cable + ",trace=" + c.trace));
        setenv("PATH", path.c_str(), 1);
        EXPECT_NE(a.error().find(c.says), std::string::npos) << a.error();
        EXPECT_EQ(a.error().find('\n'), std::string::npos);
        Port b(cable);
        ASSERT_TRUE(b.machine()) << b.error();
        EXPECT_EQ(machine_end(b.machine()), 0) << "the refused program holds no end";
        struct stat st;
        b.unplug();
        EXPECT_NE(stat(simtest::shm_path(cable.substr(6)).c_str(), &st), 0) << "and left no cable behind";
    }
}

// The processes of ours that run `name`.
std::vector<pid_t> children_named(const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        if (!stat) continue;
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && line.substr(open + 1, close - open - 1) == name) found.push_back(std::stoi(pid));
    }
    return found;
}

std::string link_of(const std::string& path) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

TEST(SimTrace, TheGzipOfATraceHasOnlyItsFileAndItsDeathEndsOnlyTheTrace) {
    // Catches a gzip that inherits the program's descriptors or its process
    // group (a Ctrl-C would kill it before the trace is flushed into it),
    // a program killed by SIGPIPE when gzip dies (the platform makes it
    // fatal), SIGPIPE left blocked or pending, and a gzip left unreaped.
    struct sigaction default_action {}, previous {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, &previous);  // a broken pipe ends this test's process
    TraceFile file(trace_path() + ".gz");
    Port p("cable=" + simtest::cable_name() + ",trace=" + file.path);
    ASSERT_TRUE(p.machine()) << p.error();
    const std::vector<pid_t> gzip = children_named("gzip");
    ASSERT_EQ(gzip.size(), 1u);
    const std::string fds = "/proc/" + std::to_string(gzip[0]) + "/fd/";
    std::vector<std::string> open_fds;
    for (int fd = 0; fd < 1024; ++fd)
        if (!link_of(fds + std::to_string(fd)).empty()) open_fds.push_back(std::to_string(fd));
    EXPECT_EQ(open_fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(link_of(fds + "0").rfind("pipe:", 0), 0u) << link_of(fds + "0");
    EXPECT_EQ(link_of(fds + "1"), file.path);
    EXPECT_EQ(link_of(fds + "2"), "/dev/null");
    EXPECT_NE(getpgid(gzip[0]), getpgrp()) << "a process group of its own";

    ASSERT_EQ(kill(gzip[0], SIGKILL), 0);
    for (int i = 0; i < 1000; ++i) {  // until it is dead (a zombie, not yet reaped)
        std::ifstream stat("/proc/" + std::to_string(gzip[0]) + "/stat");
        std::string line;
        std::getline(stat, line);
        if (line.find(") Z") != std::string::npos) break;
        usleep(1000);
    }
    p.out(ECP_REG_ECR, 0x34);
    for (int i = 0; i < 20000; ++i) p.out(ECP_REG_DCR, i % 2 ? 0x0C : 0x08);  // far more than the buffer holds
    sigset_t pending, blocked;
    sigpending(&pending);
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_FALSE(sigismember(&blocked, SIGPIPE));
    p.unplug();
    EXPECT_NE(kill(gzip[0], 0), 0) << "reaped at the close";
    sigaction(SIGPIPE, &previous, nullptr);
}

class SimTraceKilled : public ::testing::TestWithParam<const char*> {};

TEST_P(SimTraceKilled, TraceShowsWhatLedUpToIt) {
    // Catches a trace held in memory until a clean exit: the run one most
    // wants to see (hung, killed) leaves nothing. A .gz trace is finished by
    // its gzip once the program is gone.
    TraceFile file(trace_path() + GetParam());
    simtest::CableCleanup cleanup(simtest::cable_name());
    simtest::ChildMachine child;
    ASSERT_TRUE(child.start("cable=" + cleanup.cable + ",trace=" + file.path,
                            [](Machine* m, std::uint16_t base) {
                                io_write(m, static_cast<std::uint16_t>(base + ECP_REG_ECR), 0x34);
                                io_write(m, static_cast<std::uint16_t>(base + ECP_REG_DCR), 0x0D);
                                io_write(m, static_cast<std::uint16_t>(base + ECP_REG_DCR), 0x0C);
                                // Then it hangs, polling a line that never changes.
                                for (int i = 0; i < 100; ++i) {
                                    io_read(m, static_cast<std::uint16_t>(base + ECP_REG_DSR));
                                    usleep(2000);
                                }
                            }))
        << child.error();
    child.kill_now();
    ASSERT_TRUE(file.whole_soon());
    Vcd v = file.read();
    EXPECT_EQ(v.values("ecr_mode"), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(v.values("nStrobe"), (std::vector<std::uint64_t>{1, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(SimTrace, SimTraceKilled, ::testing::Values("", ".gz"),
                         [](const auto& info) { return std::string(*info.param ? "gz" : "plain"); });

}  // namespace
