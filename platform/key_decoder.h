// The keyboard's byte decoder: turns the bytes a terminal (or a pipe) sends
// into the PC's key codes of platform.h. Pure: bytes in, key codes out, and
// time enters only as an explicit "a while passed with no byte" input, so it
// can be driven byte by byte from a table.
//
// What it understands:
//   F1-F4   ESC O P..S (xterm), ESC [ 1 1 ~..ESC [ 1 4 ~ (VT220),
//           ESC [ [ A..D (Linux console)
//   F5      ESC [ 1 5 ~, ESC [ [ E          F6   ESC [ 1 7 ~
//   cursor  ESC [ A..D, ESC O A..D
//   Home    ESC [ H, ESC O H, ESC [ 1 ~, ESC [ 7 ~
//   End     ESC [ F, ESC O F, ESC [ 4 ~, ESC [ 8 ~
//   Insert  ESC [ 2 ~   Delete ESC [ 3 ~   PgUp ESC [ 5 ~   PgDn ESC [ 6 ~
//   Alt+key ESC followed by a letter (either case, but O) or a digit:
//           KEY_UNKNOWN + the key's PC scan code (Alt+T is 0x114, Alt+1
//           0x102), as a PC gives Alt+key, with no character
//   Enter   CR, and LF too, so that "\n" from a pipe or from a terminal
//           that turns CR into LF is Enter (13)
//   any other byte is its own code.
//
// Rules at the edges:
//   - Esc followed by a byte other than '[', 'O', a letter or a digit is the
//     Esc key, and that byte is decoded on its own (Esc Esc is two Escs: the second one starts
//     a sequence of its own). Esc followed by nothing for kLoneEscMs is the
//     Esc key.
//   - A complete sequence that names no key gives KEY_UNKNOWN. Sequences
//     after "ESC [" follow the terminal grammar: parameter bytes 0x30-0x3F,
//     intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E.
//   - A sequence cut short (by a control byte in its middle, by time, or by
//     the end of the input) gives KEY_UNKNOWN; a control byte that cut it is
//     then decoded on its own, so ESC [ ESC O P is KEY_UNKNOWN, F1.
//   - At the end of the input a waiting lone Esc is the Esc key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace plat_detail {

// A lone Esc is the Esc key once this long has passed with no byte after it.
constexpr int kLoneEscMs = 50;

class KeyDecoder {
public:
    // One byte as read. Produces at most two keys; call only while
    // has_room() (the keyboard reads bytes lazily, so it always is).
    void feed(std::uint8_t byte);
    // kLoneEscMs passed since the last byte while waiting() was true.
    void time_passed();
    // No byte will ever come again.
    void end_of_input();

    // A sequence is under way: what comes next, or time, decides it.
    bool waiting() const { return state_ != State::kGround; }
    bool has_key() const { return count_ != 0; }
    // Room for the keys of one more byte.
    bool has_room() const { return count_ + 2 <= kQueue; }
    // The oldest decoded key; only when has_key().
    int take_key();

    void reset() { *this = KeyDecoder{}; }

private:
    enum class State : std::uint8_t {
        kGround,   // between keys
        kEsc,      // after ESC
        kSs3,      // after ESC O
        kCsi,      // after ESC [, in parameters / intermediates
        kConsole,  // after ESC [ [
    };
    static constexpr std::size_t kQueue = 8;
    static constexpr std::size_t kParams = 4;  // longer parameters name no key

    void put(int key);
    void finish_csi(std::uint8_t final_byte);
    void ground(std::uint8_t byte);

    State state_ = State::kGround;
    std::array<char, kParams> params_{};
    std::size_t param_len_ = 0;
    bool params_overflow_ = false;
    bool intermediate_ = false;

    std::array<int, kQueue> queue_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace plat_detail
