// Terminal byte sequences to PC key codes; the rules are in key_decoder.h.
#include "platform/key_decoder.h"

#include <cassert>
#include <string_view>

#include "platform/platform.h"

namespace plat_detail {

namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;

// ESC [ <parameter> ~ (VT220 editing and function keys).
struct TildeKey {
    std::string_view params;
    int key;
};
constexpr TildeKey kTildeKeys[] = {
    {"1", KEY_HOME},   {"2", KEY_INSERT}, {"3", KEY_DELETE}, {"4", KEY_END},
    {"5", KEY_PGUP},   {"6", KEY_PGDN},   {"7", KEY_HOME},   {"8", KEY_END},
    {"11", KEY_F1},    {"12", KEY_F2},    {"13", KEY_F3},    {"14", KEY_F4},
    {"15", KEY_F5},    {"17", KEY_F6},
};

// The final letter of ESC [ <letter> and ESC O <letter>.
int cursor_key(std::uint8_t final_byte) {
    switch (final_byte) {
        case 'A': return KEY_UP;
        case 'B': return KEY_DOWN;
        case 'C': return KEY_RIGHT;
        case 'D': return KEY_LEFT;
        case 'H': return KEY_HOME;
        case 'F': return KEY_END;
        default: return KEY_UNKNOWN;
    }
}

int ss3_key(std::uint8_t final_byte) {
    switch (final_byte) {
        case 'P': return KEY_F1;
        case 'Q': return KEY_F2;
        case 'R': return KEY_F3;
        case 'S': return KEY_F4;
        default: return cursor_key(final_byte);
    }
}

int console_key(std::uint8_t final_byte) {
    if (final_byte >= 'A' && final_byte <= 'E') return KEY_F1 + (final_byte - 'A');
    return KEY_UNKNOWN;
}

// PC scan codes of the letter and digit keys, as a PC gives Alt+key: the
// scan code with no character (KEY_UNKNOWN + code).
constexpr std::uint8_t kLetterScanCodes[26] = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,  // A..M
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,  // N..Z
};
constexpr std::uint8_t kDigitScanCodes[10] = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};  // 0..9

// The Alt key code of a letter (either case) or digit; 0 for any other byte.
int alt_key(std::uint8_t byte) {
    if (byte >= 'a' && byte <= 'z') return KEY_UNKNOWN + kLetterScanCodes[byte - 'a'];
    if (byte >= 'A' && byte <= 'Z') return KEY_UNKNOWN + kLetterScanCodes[byte - 'A'];
    if (byte >= '0' && byte <= '9') return KEY_UNKNOWN + kDigitScanCodes[byte - '0'];
    return 0;
}

bool is_control(std::uint8_t byte) { return byte < 0x20 || byte >= 0x7F; }

}  // namespace

void KeyDecoder::put(int key) {
    if (count_ == kQueue) return;  // callers keep room; never overwrite a key
    queue_[(head_ + count_) % kQueue] = key;
    ++count_;
}

int KeyDecoder::take_key() {
    assert(has_key());
    int key = queue_[head_];
    head_ = (head_ + 1) % kQueue;
    --count_;
    return key;
}

void KeyDecoder::ground(std::uint8_t byte) {
    if (byte == kEsc) {
        state_ = State::kEsc;
    } else if (byte == kLf || byte == kCr) {
        put(KEY_ENTER);
    } else {
        put(byte);
    }
}

void KeyDecoder::finish_csi(std::uint8_t final_byte) {
    state_ = State::kGround;
    std::string_view params(params_.data(), param_len_);
    if (params_overflow_ || intermediate_) return put(KEY_UNKNOWN);
    if (final_byte == '~') {
        for (const TildeKey& t : kTildeKeys)
            if (t.params == params) return put(t.key);
        return put(KEY_UNKNOWN);
    }
    put(params.empty() ? cursor_key(final_byte) : KEY_UNKNOWN);
}

void KeyDecoder::feed(std::uint8_t byte) {
    assert(has_room());
    switch (state_) {
        case State::kGround:
            ground(byte);
            return;
        case State::kEsc:
            if (byte == '[') {
                state_ = State::kCsi;
                param_len_ = 0;
                params_overflow_ = false;
                intermediate_ = false;
            } else if (byte == 'O') {
                state_ = State::kSs3;
            } else if (int alt = alt_key(byte); alt != 0) {
                put(alt);  // Alt+key, as terminals send it
                state_ = State::kGround;
            } else {
                put(KEY_ESC);
                state_ = State::kGround;
                ground(byte);
            }
            return;
        case State::kSs3:
        case State::kConsole: {
            // one final byte: ESC O x, ESC [ [ x
            bool ss3 = state_ == State::kSs3;
            state_ = State::kGround;
            if (is_control(byte)) {
                put(KEY_UNKNOWN);
                ground(byte);
            } else {
                put(ss3 ? ss3_key(byte) : console_key(byte));
            }
            return;
        }
        case State::kCsi:
            if (is_control(byte)) {
                state_ = State::kGround;
                put(KEY_UNKNOWN);
                ground(byte);
            } else if (byte == '[' && param_len_ == 0 && !params_overflow_ && !intermediate_) {
                state_ = State::kConsole;  // ESC [ [ : the Linux console's F1-F5
            } else if (byte >= 0x30 && byte <= 0x3F) {
                if (intermediate_) {
                    // a parameter after an intermediate breaks the grammar
                    params_overflow_ = true;
                } else if (param_len_ < kParams) {
                    params_[param_len_++] = static_cast<char>(byte);
                } else {
                    params_overflow_ = true;
                }
            } else if (byte >= 0x20 && byte <= 0x2F) {
                intermediate_ = true;
            } else {
                finish_csi(byte);
            }
            return;
    }
}

void KeyDecoder::time_passed() {
    if (state_ == State::kGround) return;
    put(state_ == State::kEsc ? KEY_ESC : KEY_UNKNOWN);
    state_ = State::kGround;
}

void KeyDecoder::end_of_input() { time_passed(); }

}  // namespace plat_detail
