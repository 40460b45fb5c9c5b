// PECP_SIM, key by key, as the platform reads it (the simulated machine's
// keys and the clock's): every setting of DESIGN.md's table taken with good
// values, refused with bad or out-of-range ones by a one-line message that
// names the setting, and its default when unset. (That a program refuses a
// bad PECP_SIM on standard error with status 2 before printing anything is
// tests/platform/program_test.cpp, RefusalsGoToStandardErrorWithStatus2.)
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <string>

#include "platform/internal.h"
#include "platform/port_sim.h"
#include "sim/settings.h"

namespace {

// Both records that PECP_SIM fills, seen as one.
struct Settings : sim::Settings, plat_detail::ClockSettings {};

// Fills one record from a PECP_SIM text by way of read_settings and hands back its verdict
// unchanged. The tests below go through here, directly or by parsed(), so the two halves of the
// settings can be checked as fields of one object.
bool parse(const std::string& text, Settings& s, std::string& error) {
    // s goes in twice because it is both a sim::Settings and a ClockSettings: each parameter takes
    // its own base part of the same object. A field of the same name in both bases would make
    // s.name ambiguous, and the tests that read it would no longer compile.
    return plat_detail::read_settings(text, s, s, error);
}

// For texts that must be accepted. A refusal is recorded as a failure of the calling test, but the
// record still comes back, so the caller's own checks run on whatever the parse left in it.
Settings parsed(const std::string& text) {
    Settings s;
    std::string error;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns Settings.
    EXPECT_TRUE(parse(text, s, error)) << text << ": " << error;
    // Success must also leave no message behind, or a caller that looks at the text instead of the
    // result would see a refusal.
    EXPECT_EQ(error, "") << text;
    return s;
}

// Runs the same checks on texts without a single key=value pair. Commas with nothing between them
// must add no setting and must not be refused as a malformed pair.
TEST(SimSettings, DefaultsWhenUnset) {
    // Catches a default that differs from DESIGN.md's table: an unset PECP_SIM must be the documented machine.
    for (const char* text : {"", ",", ",,,"}) {
        Settings s = parsed(text);
        EXPECT_EQ(s.cable, "default");
        EXPECT_EQ(s.base, 0x378);
        EXPECT_EQ(s.fifo, 16);
        EXPECT_FALSE(s.nofull);
        EXPECT_EQ(s.pword, 1);
        // The record holds the coded field, not the IRQ number: 1 stands for IRQ 7, while irq=5 is
        // stored as 7. The next check turns the code back into the number, so a slip in either
        // direction of the table shows.
        EXPECT_EQ(s.irq_field, 1) << "IRQ 7";
        EXPECT_EQ(sim::irq_of_field(s.irq_field), 7);
        EXPECT_EQ(s.dma_field, 3) << "DMA 3";
        EXPECT_EQ(sim::dma_of_field(s.dma_field), 3);
        EXPECT_TRUE(s.intr);
        EXPECT_TRUE(s.bidir);
        EXPECT_EQ(s.stale, 0);
        // Allows a few units in the last place, since 18.2065 has no exact binary form; the rates
        // below are exactly zero and can be compared as they are.
        EXPECT_DOUBLE_EQ(s.tick_hz, 18.2065);
        // Unset is a state of its own and not the value 0: ticks0=0 fills the optional with zero,
        // and that must stay distinguishable from no ticks0 at all.
        EXPECT_FALSE(s.ticks0.has_value()) << "ticks since local midnight";
        EXPECT_EQ(s.byte_ns, 0u);
        // Zero holds for the real clock, which is the default. With clock=virtual and no io_ns in
        // the text the value becomes 1000 instead.
        EXPECT_EQ(s.io_ns, 0u);
        EXPECT_EQ(s.corrupt, 0.0);
        EXPECT_EQ(s.drop, 0.0);
        EXPECT_EQ(s.stray, 0.0);
        // The number alone cannot tell a default seed from seed=1 typed by the user; seed_given
        // carries that difference and is checked among the good values.
        EXPECT_EQ(s.seed, 1u);
        EXPECT_EQ(s.trace, "");
    }
}

// One record is parsed into twice, on purpose without a fresh Settings in between, since leftovers
// can only show in a record that was used before.
TEST(SimSettings, ParsingStartsFromTheDefaults) {
    // Catches a parse that keeps what the record held before (a second plat_start with a shorter PECP_SIM).
    Settings s;
    std::string error;
    // Each value differs from its default, so a leftover would be visible: fifo 64 against 16,
    // irq=5 stored as field 7 against 1, ticks0 set against unset. ASSERT, because the checks
    // below prove nothing if this text was never taken.
    ASSERT_TRUE(parse("fifo=64,irq=5,trace=x.vcd,ticks0=3", s, error)) << error;
    ASSERT_TRUE(parse("cable=other", s, error)) << error;
    EXPECT_EQ(s.fifo, 16);
    EXPECT_EQ(s.irq_field, 1);
    EXPECT_EQ(s.trace, "");
    EXPECT_FALSE(s.ticks0.has_value());
    // Shows that the second text was really read: a parse that merely reset the record would pass
    // the four checks above but fail here.
    EXPECT_EQ(s.cable, "other");
}

// The longest cable name that is taken; the refusal test adds one character to reach 65. At
// namespace scope, the lambdas in the table can use it without a capture.
const std::string k64(64, 'c');

// One accepted text with a check of the record it must give.
struct Good {
    // Only points at the characters and does not own them, so a text built at run time has to
    // outlive the table.
    const char* text;
    // Looks at just the fields the row is about. The type lets every row bring its own lambda
    // although all rows share one array.
    std::function<bool(const Settings&)> holds;
};

TEST(SimSettings, GoodValuesAreTaken) {
    // Catches a documented value refused, or taken as something else.
    const std::string long_name = "cable=" + k64;
    // long_name is a named variable declared before the table because its row keeps the c_str()
    // pointer; a temporary string would be gone before the loop reads it. Decimal rows compare
    // with ==, so the text must convert to the very double the compiler makes of the literal, as
    // with 0.01 or 1e-3.
    const Good cases[] = {
        {"cable=a", [](const Settings& s) { return s.cable == "a"; }},
        {"cable=Lab-2_pc.1", [](const Settings& s) { return s.cable == "Lab-2_pc.1"; }},
        {long_name.c_str(), [](const Settings& s) { return s.cable == k64; }},
        {"base=0x378", [](const Settings& s) { return s.base == 0x378; }},
        {"base=0x278", [](const Settings& s) { return s.base == 0x278; }},
        {"base=0x3BC", [](const Settings& s) { return s.base == 0x3BC; }},
        {"base=0x3bc", [](const Settings& s) { return s.base == 0x3BC; }},
        {"base=none", [](const Settings& s) { return s.base == 0; }},
        {"fifo=1", [](const Settings& s) { return s.fifo == 1; }},
        {"fifo=16", [](const Settings& s) { return s.fifo == 16; }},
        {"fifo=1024", [](const Settings& s) { return s.fifo == 1024; }},
        {"fifo=0x20", [](const Settings& s) { return s.fifo == 32; }},
        {"nofull=0", [](const Settings& s) { return !s.nofull; }},
        {"nofull=1", [](const Settings& s) { return s.nofull; }},
        {"pword=0", [](const Settings& s) { return s.pword == 0; }},
        {"pword=1", [](const Settings& s) { return s.pword == 1; }},
        {"pword=2", [](const Settings& s) { return s.pword == 2; }},
        // cnfgB IRQ field by the port driver's table: 001 7, 010 9, 011 10, 100 11, 101 14, 110 15, 111 5.
        {"irq=7", [](const Settings& s) { return s.irq_field == 1; }},
        {"irq=9", [](const Settings& s) { return s.irq_field == 2; }},
        {"irq=10", [](const Settings& s) { return s.irq_field == 3; }},
        {"irq=11", [](const Settings& s) { return s.irq_field == 4; }},
        {"irq=14", [](const Settings& s) { return s.irq_field == 5; }},
        {"irq=15", [](const Settings& s) { return s.irq_field == 6; }},
        {"irq=5", [](const Settings& s) { return s.irq_field == 7; }},
        {"irq=jumper", [](const Settings& s) { return s.irq_field == 0; }},
        // DMA field: the channel itself, 000 and 100 jumper-set.
        {"dma=1", [](const Settings& s) { return s.dma_field == 1; }},
        {"dma=2", [](const Settings& s) { return s.dma_field == 2; }},
        {"dma=3", [](const Settings& s) { return s.dma_field == 3; }},
        {"dma=5", [](const Settings& s) { return s.dma_field == 5; }},
        {"dma=6", [](const Settings& s) { return s.dma_field == 6; }},
        {"dma=7", [](const Settings& s) { return s.dma_field == 7; }},
        {"dma=jumper", [](const Settings& s) { return s.dma_field == 0; }},
        {"dma=jumper16", [](const Settings& s) { return s.dma_field == 4; }},
        {"intr=0", [](const Settings& s) { return !s.intr; }},
        {"intr=1", [](const Settings& s) { return s.intr; }},
        {"bidir=0", [](const Settings& s) { return !s.bidir; }},
        {"bidir=1", [](const Settings& s) { return s.bidir; }},
        {"stale=0", [](const Settings& s) { return s.stale == 0; }},
        {"stale=16", [](const Settings& s) { return s.stale == 16; }},
        {"fifo=32,stale=32", [](const Settings& s) { return s.fifo == 32 && s.stale == 32; }},
        {"stale=1024,fifo=1024", [](const Settings& s) { return s.stale == 1024; }},
        {"stale=20,fifo=8,fifo=64", [](const Settings& s) { return s.stale == 20 && s.fifo == 64; }},
        {"tick_hz=18.2065", [](const Settings& s) { return s.tick_hz == 18.2065; }},
        {"tick_hz=0.01", [](const Settings& s) { return s.tick_hz == 0.01; }},
        {"tick_hz=1000", [](const Settings& s) { return s.tick_hz == 1000; }},
        {"tick_hz=1000000", [](const Settings& s) { return s.tick_hz == 1e6; }},
        {"tick_hz=1e3", [](const Settings& s) { return s.tick_hz == 1000; }},
        {"ticks0=0", [](const Settings& s) { return s.ticks0 == 0u; }},
        {"ticks0=4294967295", [](const Settings& s) { return s.ticks0 == 0xFFFFFFFFu; }},
        {"ticks0=0xFFFFFFF0", [](const Settings& s) { return s.ticks0 == 0xFFFFFFF0u; }},
        {"byte_ns=0", [](const Settings& s) { return s.byte_ns == 0; }},
        {"byte_ns=20000", [](const Settings& s) { return s.byte_ns == 20000; }},
        {"byte_ns=1000000000", [](const Settings& s) { return s.byte_ns == 1'000'000'000; }},
        {"io_ns=0", [](const Settings& s) { return s.io_ns == 0; }},
        {"io_ns=1000", [](const Settings& s) { return s.io_ns == 1000; }},
        {"io_ns=1000000000", [](const Settings& s) { return s.io_ns == 1'000'000'000; }},
        {"corrupt=0", [](const Settings& s) { return s.corrupt == 0; }},
        {"corrupt=0.25", [](const Settings& s) { return s.corrupt == 0.25; }},
        {"corrupt=1", [](const Settings& s) { return s.corrupt == 1; }},
        {"drop=0", [](const Settings& s) { return s.drop == 0; }},
        {"drop=.5", [](const Settings& s) { return s.drop == 0.5; }},
        {"drop=1", [](const Settings& s) { return s.drop == 1; }},
        {"stray=0", [](const Settings& s) { return s.stray == 0; }},
        {"stray=1e-3", [](const Settings& s) { return s.stray == 0.001; }},
        {"stray=1.0", [](const Settings& s) { return s.stray == 1; }},
        {"seed=0", [](const Settings& s) { return s.seed == 0; }},
        {"seed=42", [](const Settings& s) { return s.seed == 42; }},
        {"seed=18446744073709551615", [](const Settings& s) { return s.seed == UINT64_MAX; }},
        {"seed=0xDEADBEEF", [](const Settings& s) { return s.seed == 0xDEADBEEF; }},
        {"trace=/tmp/port.vcd", [](const Settings& s) { return s.trace == "/tmp/port.vcd"; }},
        // The clock: real by default; virtual makes every access cost an ISA bus cycle unless io_ns says otherwise.
        {"clock=real", [](const Settings& s) { return !s.virtual_clock && s.io_ns == 0; }},
        {"clock=virtual", [](const Settings& s) { return s.virtual_clock && s.io_ns == 1000 && s.world == 1; }},
        {"io_ns=250,clock=virtual", [](const Settings& s) { return s.virtual_clock && s.io_ns == 250; }},
        {"clock=virtual,io_ns=0,io_ns=7", [](const Settings& s) { return s.io_ns == 7; }},
        {"clock=virtual,clock=real", [](const Settings& s) { return !s.virtual_clock && s.io_ns == 0; }},
        {"clock=virtual,world=0xFFFFFFFFFFFFFFFF", [](const Settings& s) { return s.world == UINT64_MAX; }},
        {"stall=0.25,clock=virtual", [](const Settings& s) { return s.stall == 0.25; }},
        {"clock=virtual,join_s=86400", [](const Settings& s) { return s.join_s == 86400; }},
        {"seed=5", [](const Settings& s) { return s.seed_given; }},
        {"fifo=5", [](const Settings& s) { return !s.seed_given; }},
        {"trace=port a.vcd", [](const Settings& s) { return s.trace == "port a.vcd"; }},
        // The pairs together, in any order; a later one overrides an earlier one.
        {"fifo=8,fifo=32", [](const Settings& s) { return s.fifo == 32; }},
        {"cable=x,base=0x278,fifo=32,irq=5,dma=jumper16,seed=9,,",
         [](const Settings& s) {
             // Here irq=5 gives field 7 and dma=jumper16 gives field 4, and the two commas at the
             // end of the text add nothing.
             return s.cable == "x" && s.base == 0x278 && s.fifo == 32 && s.irq_field == 7 && s.dma_field == 4 &&
                    s.seed == 9;
         }},
    };
    // Each row gets a fresh record, so no row can pass on values that an earlier one left.
    for (const Good& c : cases) {
        Settings s;
        std::string error;
        // A refused row ends the whole test, since its record is not worth checking; a row that is
        // taken but holds the wrong value is reported below and the loop goes on.
        ASSERT_TRUE(parse(c.text, s, error)) << c.text << ": " << error;
        EXPECT_TRUE(c.holds(s)) << c.text;
    }
}

// One refused text with the part of the message that must point at the culprit.
struct Bad {
    const char* text;
    // Compared as a substring. Where the text holds a control byte this is the shown form, with
    // '?' in its place; for the overlong name and the non-ASCII one only the key is required.
    const char* names;  // the message must contain this: the setting, usually as key=value
};

TEST(SimSettings, BadValuesAreRefusedNamingTheSetting) {
    // Catches a bad value taken (the machine would not be the one asked for) or a message that does not say which.
    const std::string long_name = "cable=" + k64 + "x";
    // Limits that depend on another setting are judged on the final values, not pair by pair.
    // stale=9,fifo=8 is refused in either order, while stale=20,fifo=8,fifo=64 is taken above
    // because the last depth is 64; stale=17 alone fails against the default depth of 16. The
    // clock works alike: in clock=virtual,stall=0.1,clock=real the last clock counts, so stall is
    // refused.
    const Bad cases[] = {
        {"frobnicate=1", "frobnicate"},
        {"fifo=16,Fifo=16", "Fifo"},
        {"fifo", "fifo"},
        {"fifo=16,irq", "irq"},
        {"=5", "=5"},
        {"cable=", "cable="},
        {"cable=a/b", "cable=a/b"},
        {"cable=..", "cable=.."},
        {"cable=.", "cable=."},
        {"cable=a b", "cable=a b"},
        {"cable=\xC3\xA9t\xC3\xA9", "cable="},
        {long_name.c_str(), "cable="},
        {"base=0x379", "base=0x379"},
        {"base=888", "base=888"},
        {"base=0x3BCx", "base=0x3BCx"},
        {"base=", "base="},
        {"fifo=0", "fifo=0"},
        {"fifo=1025", "fifo=1025"},
        {"fifo=-1", "fifo=-1"},
        {"fifo=16.0", "fifo=16.0"},
        // Control bytes in what was typed show as '?': the message stays one line.
        {"cable=a\nb", "cable=a?b"},
        {"fi\nfo=16", "unknown setting 'fi?fo'"},
        {"\x1b[2J", "'?[2J' is not key=value"},
        {"fifo= 16", "fifo= 16"},
        {"fifo=+16", "fifo=+16"},
        {"fifo=abc", "fifo=abc"},
        {"fifo=", "fifo="},
        {"fifo=0x", "fifo=0x"},
        {"fifo=99999999999999999999999", "fifo=99999999999999999999999 is out of range"},
        {"nofull=2", "nofull=2"},
        {"nofull=yes", "nofull=yes"},
        {"nofull=", "nofull="},
        {"pword=3", "pword=3"},
        {"pword=-1", "pword=-1"},
        {"pword=x", "pword=x"},
        {"irq=0", "irq=0"},
        {"irq=3", "irq=3"},
        {"irq=6", "irq=6"},
        {"irq=16", "irq=16"},
        {"irq=jumpers", "irq=jumpers"},
        {"irq=", "irq="},
        {"dma=0", "dma=0"},
        {"dma=4", "dma=4"},
        {"dma=8", "dma=8"},
        {"dma=jumper32", "dma=jumper32"},
        {"intr=2", "intr=2"},
        {"intr=", "intr="},
        {"bidir=true", "bidir=true"},
        {"stale=17", "stale=17"},
        {"stale=1025", "stale=1025"},
        {"stale=-1", "stale=-1"},
        {"fifo=8,stale=9", "stale=9"},
        {"stale=9,fifo=8", "stale=9"},
        {"tick_hz=0", "tick_hz=0"},
        {"tick_hz=0.001", "tick_hz=0.001"},
        {"tick_hz=1000001", "tick_hz=1000001"},
        {"tick_hz=-5", "tick_hz=-5"},
        {"tick_hz=fast", "tick_hz=fast"},
        {"tick_hz=nan", "tick_hz=nan"},
        {"tick_hz=inf", "tick_hz=inf"},
        {"tick_hz= 18", "tick_hz= 18"},
        {"tick_hz=18hz", "tick_hz=18hz"},
        {"tick_hz=", "tick_hz="},
        {"ticks0=-1", "ticks0=-1"},
        {"ticks0=4294967296", "ticks0=4294967296"},
        {"ticks0=x", "ticks0=x"},
        {"byte_ns=-1", "byte_ns=-1"},
        {"byte_ns=1000000001", "byte_ns=1000000001"},
        {"byte_ns=1.5", "byte_ns=1.5"},
        {"byte_ns=slow", "byte_ns=slow"},
        {"io_ns=-1", "io_ns=-1"},
        {"io_ns=1000000001", "io_ns=1000000001"},
        {"io_ns=", "io_ns="},
        {"corrupt=1.5", "corrupt=1.5"},
        {"corrupt=-0.1", "corrupt=-0.1"},
        {"corrupt=nan", "corrupt=nan"},
        {"corrupt=half", "corrupt=half"},
        {"drop=2", "drop=2"},
        {"drop=", "drop="},
        {"stray=1.01", "stray=1.01"},
        {"stray=x", "stray=x"},
        {"seed=-1", "seed=-1"},
        {"seed=18446744073709551616", "seed=18446744073709551616 is out of range"},
        {"seed=x", "seed=x"},
        {"trace=", "trace="},
        {"clock=", "clock="},
        {"clock=Virtual", "clock=Virtual"},
        {"world=-1", "world=-1"},
        {"stall=1.5", "stall=1.5"},
        {"join_s=31536001", "join_s=31536001"},
        {"join_s=1.5", "join_s=1.5"},
        // The world's settings do nothing on the real clock: a mistake the user hears of.
        {"world=7", "world=7 is refused without clock=virtual"},
        {"stall=0", "stall=0 is refused without clock=virtual"},
        {"join_s=60,clock=real", "join_s=60 is refused without clock=virtual"},
        {"clock=virtual,stall=0.1,clock=real", "stall=0.1 is refused without clock=virtual"},
        {"stall=0.1,world=3", "stall=0.1 is refused without clock=virtual"},
        // A free access under the virtual clock would let a poll run for ever at one instant.
        {"clock=virtual,io_ns=0", "io_ns=0 is refused under clock=virtual"},
        {"io_ns=0,clock=virtual", "io_ns=0 is refused under clock=virtual"},
    };
    for (const Bad& c : cases) {
        Settings s;
        std::string error;
        // EXPECT throughout the loop, so one wrong row does not hide the ones after it.
        EXPECT_FALSE(parse(c.text, s, error)) << c.text;
        // rfind with start position 0 can match only at index 0, which makes this a test for the
        // prefix: a message with PECP_SIM: further along fails.
        EXPECT_EQ(error.rfind("PECP_SIM: ", 0), 0u) << c.text << ": " << error;
        EXPECT_NE(error.find(c.names), std::string::npos) << c.text << ": " << error;
        // Not even a newline at the end is allowed, so whoever prints the message has to end the
        // line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
        // A refusal after good settings still names the bad one, not the first.
        std::string after = std::string("cable=ok,seed=3,") + c.text;
        // A string of its own: with the first one reused, a parse that wrote no message could pass
        // on the text left from the call above.
        std::string error2;
        // The record may be reused, as a parse starts from the defaults. For the row cable=a/b the
        // text becomes cable=ok,seed=3,cable=a/b, so a good value earlier for the same key must
        // not excuse the bad one.
        EXPECT_FALSE(parse(after, s, error2)) << after;
        EXPECT_NE(error2.find(c.names), std::string::npos) << after << ": " << error2;
    }
}

// Pins whole messages where the table above asks for a fragment. For whole numbers there are two
// wordings: a minus sign, a fraction or letters give "is not a whole number from", digits past the
// limit give "is out of range". tick_hz takes fractions and signs as numbers, so -5 is out of
// range there and only fast is not a number.
TEST(SimSettings, RefusalsOfWholeNumbersSayWhatIsWanted) {
    // Catches "is not a number" for a negative number, which is a number: the message must name the values taken.
    const std::pair<const char*, const char*> cases[] = {
        {"byte_ns=-1", "PECP_SIM: byte_ns=-1 is not a whole number from 0 to 1000000000"},
        {"io_ns=-5", "PECP_SIM: io_ns=-5 is not a whole number from 0 to 1000000000"},
        {"seed=-1", "PECP_SIM: seed=-1 is not a whole number from 0 to 2^64-1"},
        {"fifo=-1", "PECP_SIM: fifo=-1 is not a whole number from 1 to 1024"},
        {"fifo=16.0", "PECP_SIM: fifo=16.0 is not a whole number from 1 to 1024"},
        {"pword=x", "PECP_SIM: pword=x is not a whole number from 0 to 2"},
        {"stale=-1", "PECP_SIM: stale=-1 is not a whole number from 0 to the FIFO depth"},
        {"ticks0=-1", "PECP_SIM: ticks0=-1 is not a whole number from 0 to 0xFFFFFFFF"},
        {"byte_ns=1000000001", "PECP_SIM: byte_ns=1000000001 is out of range (0 to 1000000000)"},
        {"tick_hz=-5", "PECP_SIM: tick_hz=-5 is out of range (0.01 to 1000000)"},
        {"tick_hz=fast", "PECP_SIM: tick_hz=fast is not a number"},
    };
    for (const auto& [text, message] : cases) {
        Settings s;
        std::string error;
        EXPECT_FALSE(parse(text, s, error)) << text;
        // Exact equality: a change to the wording or to a limit in the parser has to be made in
        // this table too. The limit for stale is given in words because it follows the fifo
        // setting.
        EXPECT_EQ(error, message);
    }
}

// Sorts settings into those that make a different port and those that do not, by changing one at a
// time against the default record. A setting added to same_port_as belongs in the first list, one
// left out of it in the second.
TEST(SimSettings, SamePortComparesThePortSettingsOnly) {
    // Catches a returning program found "the same machine" with other hardware, or a fresh chip for a clock change.
    const Settings base = parsed("");
    // Every value here must differ from its default, such as fifo=32 against 16 or intr=0 against
    // 1; a row that repeated the default would compare equal and fail.
    for (const char* port : {"base=0x278", "fifo=32", "nofull=1", "pword=2", "irq=5", "dma=1", "intr=0", "bidir=0",
                             "stale=3"})
        EXPECT_FALSE(parsed(port).same_port_as(base)) << port;
    // These also differ from the defaults, which is what gives the check its force: the records
    // are unequal, yet they must count as the same port.
    for (const char* other : {"cable=x", "tick_hz=100", "ticks0=5", "byte_ns=100", "io_ns=100", "corrupt=0.5",
                              "drop=0.5", "stray=0.5", "seed=7", "trace=t.vcd"})
        EXPECT_TRUE(parsed(other).same_port_as(base)) << other;
}

}  // namespace
