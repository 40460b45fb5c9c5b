// PECP_SIM as a table: each key with its parser and the values it takes.
#include "sim/settings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/ecp_port.h"
#include "sim/chip.h"

namespace sim {
namespace {

// Compares without regard to case, one byte at a time. The casts matter because std::tolower is
// undefined for a negative char, which a byte above 0x7F becomes where char is signed.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Keeps malformed text apart from a well-formed number that overflows, so parse_whole_number can
// answer "is not a whole number" to one and "is out of range" to the other.
enum class Number { ok, bad, too_big };

// Unsigned integer, decimal or 0x-prefixed hexadecimal, nothing else.
// too_big: digits only, but more than 64 bits of them.
Number parse_u64(std::string_view s, std::uint64_t& out) {
    int radix = 10;
    // from_chars does not take a 0x prefix itself, so it is cut off here. A bare "0x" is too short
    // for this branch: it is read as decimal, stops at the 'x' and comes out bad.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return Number::bad;
    // For an unsigned type from_chars takes neither a sign nor leading blanks, so "-1", "+1" and "
    // 1" are all bad.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, radix);
    // Must come before the overflow test: from_chars runs past all the digits even when they
    // overflow, so twenty nines are too_big, but twenty nines and a 'z' are bad.
    if (end != s.data() + s.size()) return Number::bad;
    if (ec == std::errc::result_out_of_range) return Number::too_big;
    return ec == std::errc() ? Number::ok : Number::bad;
}


// ---------------------------------------------------------------- the keys

template <typename Field>
std::string whole(std::string_view value, std::uint64_t lo, std::uint64_t hi, const char* range, Field& field) {
    // Parses into a local so that a refused value never reaches the field. The cast loses nothing
    // as long as `hi` fits the field's type, and `range` must be kept in step with `lo` and `hi`
    // by hand.
    std::uint64_t n = 0;
    std::string why = parse_whole_number(value, lo, hi, range, n);
    if (why.empty()) field = static_cast<Field>(n);
    return why;
}

std::string flag(std::string_view value, bool& field) {
    if (value == "0") field = false;
    else if (value == "1") field = true;
    else return "must be 0 or 1";
    return {};
}

std::string probability(std::string_view value, double& field) {
    return parse_real_number(value, 0, 1, "0 to 1", field);
}

// The cnfgB field whose line is `value` (a number the table holds), or
// `jumper`; 0 when neither. Field 4 of the DMA table is the 16-bit jumper.
std::uint8_t field_of_line(std::string_view value, const int (&table)[8], int skip) {
    std::uint64_t n = 0;
    if (parse_u64(value, n) != Number::ok) return 0;
    // Starts at 1 because 0 is both the jumper field and the "no match" answer. A skip of -1
    // leaves no field out; skipping 4 for DMA keeps a jumper entry from being matched as a line
    // number. With field 1 being IRQ 7, "7" and "0x7" both give 1.
    for (std::uint8_t i = 1; i < 8; ++i)
        if (i != skip && static_cast<std::uint64_t>(table[i]) == n) return i;
    return 0;
}

using Parse = std::string (*)(std::string_view value, Settings& out);

struct Key {
    std::string_view name;
    Parse parse;  // takes the value into `out`, or says why not
};

// Each entry writes straight into the Settings being built and judges its own value alone; rules
// that join two keys wait until parse_settings has read the last pair. The lambdas capture
// nothing, which is what lets them convert to the plain function pointer in Key.
constexpr Key kKeys[] = {
    {"cable",
     [](std::string_view v, Settings& s) -> std::string {
         if (!valid_cable_name(v)) return "is not a cable name (1 to 64 letters, digits, '-', '_', '.')";
         s.cable = std::string(v);
         return {};
     }},
    {"base",
     [](std::string_view v, Settings& s) -> std::string {
         for (std::uint16_t base : ECP_PORT_BASES) {
             char text[8];
             std::snprintf(text, sizeof text, "0x%X", base);
             // Compared as text, not as a number: "0x3bc" matches, but 888, the decimal form of
             // 0x378, is refused.
             if (iequals(v, text)) return s.base = base, std::string{};
         }
         if (iequals(v, "none")) return s.base = 0, std::string{};
         return "must be 0x378, 0x278, 0x3BC or none";
     }},
    {"fifo", [](std::string_view v, Settings& s) { return whole(v, 1, 1024, "1 to 1024", s.fifo); }},
    {"nofull", [](std::string_view v, Settings& s) { return flag(v, s.nofull); }},
    {"pword", [](std::string_view v, Settings& s) { return whole(v, 0, 2, "0 to 2", s.pword); }},
    {"irq",
     [](std::string_view v, Settings& s) -> std::string {
         std::uint8_t f = v == "jumper" ? 0 : field_of_line(v, ECP_IRQ_OF_FIELD, -1);
         // 0 alone cannot tell a jumper from an unmatched line, so the text is looked at again.
         if (f == 0 && v != "jumper") return "must be 5, 7, 9, 10, 11, 14, 15 or jumper";
         s.irq_field = f;
         return {};
     }},
    {"dma",
     [](std::string_view v, Settings& s) -> std::string {
         std::uint8_t f = v == "jumper" ? 0 : v == "jumper16" ? 4 : field_of_line(v, ECP_DMA_OF_FIELD, 4);
         if (f == 0 && v != "jumper") return "must be 1, 2, 3, 5, 6, 7, jumper or jumper16";
         s.dma_field = f;
         return {};
     }},
    {"intr", [](std::string_view v, Settings& s) { return flag(v, s.intr); }},
    {"bidir", [](std::string_view v, Settings& s) { return flag(v, s.bidir); }},
    // Checked against the FIFO depth once every key is read.
    {"stale", [](std::string_view v, Settings& s) { return whole(v, 0, 1024, "0 to the FIFO depth", s.stale); }},
    {"byte_ns", [](std::string_view v, Settings& s) { return whole(v, 0, 1000000000, "0 to 1000000000", s.byte_ns); }},
    {"io_ns", [](std::string_view v, Settings& s) { return whole(v, 0, 1000000000, "0 to 1000000000", s.io_ns); }},
    {"corrupt", [](std::string_view v, Settings& s) { return probability(v, s.corrupt); }},
    {"drop", [](std::string_view v, Settings& s) { return probability(v, s.drop); }},
    {"stray", [](std::string_view v, Settings& s) { return probability(v, s.stray); }},
    {"seed",
     [](std::string_view v, Settings& s) {
         // Lets an explicit seed=1 be told from the default, which is also 1.
         s.seed_given = true;
         return whole(v, 0, UINT64_MAX, "0 to 2^64-1", s.seed);
     }},
    {"clock",
     [](std::string_view v, Settings& s) -> std::string {
         if (v == "real") s.virtual_clock = false;
         else if (v == "virtual") s.virtual_clock = true;
         else return "must be real or virtual";
         return {};
     }},
    {"world", [](std::string_view v, Settings& s) { return whole(v, 0, UINT64_MAX, "0 to 2^64-1", s.world); }},
    {"stall", [](std::string_view v, Settings& s) { return probability(v, s.stall); }},
    {"join_s", [](std::string_view v, Settings& s) { return whole(v, 0, 31536000, "0 to 31536000", s.join_s); }},
    {"trace",
     [](std::string_view v, Settings& s) -> std::string {
         if (v.empty()) return "needs a file name";
         s.trace = std::string(v);
         return {};
     }},
};

std::string refuse(std::string_view key, std::string_view value, std::string_view why) {
    std::string e = "PECP_SIM: ";
    e.append(shown(key)).append("=").append(shown(value)).append(" ").append(why);
    return e;
}

}  // namespace

bool valid_cable_name(std::string_view s) {
    if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

std::string shown(std::string_view text) {
    std::string out(text);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; without the cast they would
    // count as below 0x20 where char is signed.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// `out` may already hold a number that is then refused for its range, so callers must look at the
// returned text before using it. On overflow nothing was stored, which is why too_big is tested
// before `out` is compared.
std::string parse_whole_number(std::string_view value, std::uint64_t lo, std::uint64_t hi, const char* range,
                               std::uint64_t& out) {
    Number parsed = parse_u64(value, out);
    if (parsed == Number::bad) return std::string("is not a whole number from ") + range;
    if (parsed == Number::too_big || out < lo || out > hi) return std::string("is out of range (") + range + ")";
    return {};
}

std::string parse_real_number(std::string_view value, double lo, double hi, const char* range, double& out) {
    // No leading blanks: strtod would skip them, the whole numbers do not.
    if (value.empty() || std::isspace(static_cast<unsigned char>(value[0]))) return "is not a number";
    // strtod needs a terminated string, which a string_view does not promise.
    std::string copy(value);
    char* end = nullptr;
    double d = std::strtod(copy.c_str(), &end);
    // Refuses trailing text, and also "inf", "nan" and values such as 1e999 that overflow to
    // infinity.
    if (end != copy.c_str() + copy.size() || !std::isfinite(d)) return "is not a number";
    if (!(d >= lo && d <= hi)) return std::string("is out of range (") + range + ")";
    out = d;
    return {};
}

// The mask keeps the index within the table's eight entries for any byte passed in.
int irq_of_field(std::uint8_t field) { return ECP_IRQ_OF_FIELD[field & 7]; }
int dma_of_field(std::uint8_t field) { return ECP_DMA_OF_FIELD[field & 7]; }

// Works in two steps: the loop applies each pair in turn, then the checks that join several keys
// run on the final values, so the order of pairs does not matter to them. "stale=32,fifo=64"
// passes although 32 exceeds the default depth of 16. After a refusal `out` holds whatever was
// applied so far and must not be used.
bool parse_settings(std::string_view text, Settings& out, std::string& error, std::span<const OtherKey> others) {
    out = Settings{};
    bool stale_set = false;
    std::string_view io_ns_given;  // as the last io_ns= wrote it
    // The first of the world's own settings given, key and value: they set
    // up the simulated world, which only clock=virtual makes.
    std::string_view world_key, world_value;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;  // tolerate "a=1,,b=2" and a trailing comma

        std::size_t eq = item.find('=');
        // Splitting at the first '=' lets a value contain more of them: "trace=a=b" names the file
        // "a=b". An empty value goes on to the key's parser, but an empty key is refused here.
        if (eq == std::string_view::npos || eq == 0) {
            error = "PECP_SIM: '" + shown(item) + "' is not key=value";
            return false;
        }
        std::string_view key = item.substr(0, eq);
        std::string_view value = item.substr(eq + 1);
        std::string why;
        bool known = false;
        for (const Key& k : kKeys) {
            if (k.name != key) continue;
            why = k.parse(value, out);
            known = true;
        }
        // A name here must not repeat one in kKeys: both parsers would run, and the second answer
        // would replace the first.
        for (const OtherKey& k : others) {
            if (k.name != key) continue;
            why = k.parse(value);
            known = true;
        }
        if (!known) {
            error = "PECP_SIM: unknown setting '" + shown(key) + "'";
            return false;
        }
        if (!why.empty()) {
            error = refuse(key, value, why);
            return false;
        }
        if (key == "stale") stale_set = true;
        if (key == "io_ns") io_ns_given = value;
        // Remembers the first such pair, so the refusal below can quote it as typed.
        if (world_key.empty() && (key == "world" || key == "stall" || key == "join_s")) {
            world_key = key;
            world_value = value;
        }
    }
    // Tested after the loop because clock= may follow: "world=5,clock=virtual" is accepted.
    if (!out.virtual_clock && !world_key.empty()) {
        error = refuse(world_key, world_value, "is refused without clock=virtual (only the simulated world takes it)");
        return false;
    }
    if (out.virtual_clock) {
        // Empty surely means "not given", since the io_ns parser refuses an empty value. A zero
        // found after this was therefore typed, and the refusal has text to quote.
        if (io_ns_given.empty()) out.io_ns = kVirtualIoNs;
        if (out.io_ns == 0) {
            error = refuse("io_ns", io_ns_given, "is refused under clock=virtual (every access takes time there: 1 to 1000000000)");
            return false;
        }
    }
    // The key's own parser caps stale at 1024; the real bound is the final depth, so
    // "stale=16,fifo=8" is refused here. The message shows the parsed number, so 0x20 appears as
    // 32.
    if (stale_set && out.stale > out.fifo) {
        error = refuse("stale", std::to_string(out.stale),
                       "is out of range (0 to the FIFO depth, " + std::to_string(out.fifo) + ")");
        return false;
    }
    return true;
}

}  // namespace sim
