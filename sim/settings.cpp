#include "sim/settings.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sim {
namespace {

// cnfgB IRQ field -> IRQ line, as the port driver decodes it.
constexpr std::array<int, 8> kIrqByField = {0, 7, 9, 10, 11, 14, 15, 5};
// cnfgB DMA field -> channel; 0 and 4 are jumper-set.
constexpr std::array<int, 8> kDmaByField = {0, 1, 2, 3, 0, 5, 6, 7};

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

enum class Number { ok, bad, too_big };

// Unsigned integer, decimal or 0x-prefixed hexadecimal, nothing else.
// too_big: digits only, but more than 64 bits of them.
Number parse_u64(std::string_view s, std::uint64_t& out) {
    int radix = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return Number::bad;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, radix);
    if (end != s.data() + s.size()) return Number::bad;
    if (ec == std::errc::result_out_of_range) return Number::too_big;
    return ec == std::errc() ? Number::ok : Number::bad;
}

// A finite decimal number; no leading blanks (strtod would skip them, the
// integer settings do not).
bool parse_double(std::string_view s, double& out) {
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    std::string copy(s);
    char* end = nullptr;
    out = std::strtod(copy.c_str(), &end);
    return end == copy.c_str() + copy.size() && std::isfinite(out);
}

bool valid_cable_name(std::string_view s) {
    if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// What the user typed, for a message of one line: control bytes show as '?'.
std::string shown(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::string refuse(std::string_view key, std::string_view value, std::string_view why) {
    std::string e = "PECP_SIM: ";
    e.append(shown(key)).append("=").append(shown(value)).append(" ").append(why);
    return e;
}

}  // namespace

int irq_of_field(std::uint8_t field) { return kIrqByField[field & 7]; }
int dma_of_field(std::uint8_t field) { return kDmaByField[field & 7]; }

bool parse_settings(std::string_view text, Settings& out, std::string& error) {
    out = Settings{};
    bool stale_set = false;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;  // tolerate "a=1,,b=2" and a trailing comma

        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            error = "PECP_SIM: '" + shown(item) + "' is not key=value";
            return false;
        }
        std::string_view key = item.substr(0, eq);
        std::string_view value = item.substr(eq + 1);
        std::uint64_t n = 0;
        double d = 0;

        auto flag = [&](bool& field) {
            if (value == "0") field = false;
            else if (value == "1") field = true;
            else return error = refuse(key, value, "must be 0 or 1"), false;
            return true;
        };
        auto integer = [&](std::uint64_t lo, std::uint64_t hi, const char* range) {
            Number parsed = parse_u64(value, n);
            if (parsed == Number::bad) return error = refuse(key, value, "is not a number"), false;
            if (parsed == Number::too_big || n < lo || n > hi)
                return error = refuse(key, value, std::string("is out of range (") + range + ")"), false;
            return true;
        };
        auto probability = [&](double& field) {
            if (!parse_double(value, d)) return error = refuse(key, value, "is not a number"), false;
            if (d < 0 || d > 1) return error = refuse(key, value, "is out of range (0 to 1)"), false;
            field = d;
            return true;
        };

        if (key == "cable") {
            if (!valid_cable_name(value))
                return error = refuse(key, value, "is not a cable name (1 to 64 letters, digits, '-', '_', '.')"), false;
            out.cable = std::string(value);
        } else if (key == "base") {
            if (iequals(value, "none")) out.base = 0;
            else if (iequals(value, "0x378")) out.base = 0x378;
            else if (iequals(value, "0x278")) out.base = 0x278;
            else if (iequals(value, "0x3BC")) out.base = 0x3BC;
            else return error = refuse(key, value, "must be 0x378, 0x278, 0x3BC or none"), false;
        } else if (key == "fifo") {
            if (!integer(1, 1024, "1 to 1024")) return false;
            out.fifo = static_cast<int>(n);
        } else if (key == "nofull") {
            if (!flag(out.nofull)) return false;
        } else if (key == "pword") {
            if (!integer(0, 2, "0 to 2")) return false;
            out.pword = static_cast<int>(n);
        } else if (key == "irq") {
            if (value == "jumper") {
                out.irq_field = 0;
            } else {
                std::uint8_t f = 0;
                if (parse_u64(value, n) == Number::ok)
                    for (std::uint8_t i = 1; i < 8; ++i)
                        if (static_cast<std::uint64_t>(kIrqByField[i]) == n) f = i;
                if (f == 0) return error = refuse(key, value, "must be 5, 7, 9, 10, 11, 14, 15 or jumper"), false;
                out.irq_field = f;
            }
        } else if (key == "dma") {
            if (value == "jumper") {
                out.dma_field = 0;
            } else if (value == "jumper16") {
                out.dma_field = 4;
            } else {
                std::uint8_t f = 0;
                if (parse_u64(value, n) == Number::ok)
                    for (std::uint8_t i = 1; i < 8; ++i)
                        if (i != 4 && static_cast<std::uint64_t>(kDmaByField[i]) == n) f = i;
                if (f == 0) return error = refuse(key, value, "must be 1, 2, 3, 5, 6, 7, jumper or jumper16"), false;
                out.dma_field = f;
            }
        } else if (key == "intr") {
            if (!flag(out.intr)) return false;
        } else if (key == "bidir") {
            if (!flag(out.bidir)) return false;
        } else if (key == "stale") {
            if (!integer(0, 1024, "0 to the FIFO depth")) return false;
            out.stale = static_cast<int>(n);
            stale_set = true;
        } else if (key == "tick_hz") {
            if (!parse_double(value, d)) return error = refuse(key, value, "is not a number"), false;
            if (!(d >= 0.01 && d <= 1e6)) return error = refuse(key, value, "is out of range (0.01 to 1000000)"), false;
            out.tick_hz = d;
        } else if (key == "ticks0") {
            if (!integer(0, 0xFFFFFFFFu, "0 to 0xFFFFFFFF")) return false;
            out.ticks0 = static_cast<std::uint32_t>(n);
        } else if (key == "byte_ns") {
            if (!integer(0, 1000000000, "0 to 1000000000")) return false;
            out.byte_ns = n;
        } else if (key == "io_ns") {
            if (!integer(0, 1000000000, "0 to 1000000000")) return false;
            out.io_ns = n;
        } else if (key == "corrupt") {
            if (!probability(out.corrupt)) return false;
        } else if (key == "drop") {
            if (!probability(out.drop)) return false;
        } else if (key == "stray") {
            if (!probability(out.stray)) return false;
        } else if (key == "seed") {
            if (!integer(0, UINT64_MAX, "0 to 2^64-1")) return false;
            out.seed = n;
        } else if (key == "trace") {
            if (value.empty()) return error = refuse(key, value, "needs a file name"), false;
            out.trace = std::string(value);
        } else {
            error = "PECP_SIM: unknown setting '" + shown(key) + "'";
            return false;
        }
    }
    if (stale_set && out.stale > out.fifo) {
        error = refuse("stale", std::to_string(out.stale),
                       "is out of range (0 to the FIFO depth, " + std::to_string(out.fifo) + ")");
        return false;
    }
    return true;
}

}  // namespace sim
