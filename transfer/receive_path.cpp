// Received paths. The sender names the file it sends with the path its user
// typed, drive letter, directories and all; on this side it always lands
// under the current directory, as an archiver extracts its members: "\" and
// "/" both separate, a drive prefix and leading separators are dropped, and
// a path that climbs out with ".." is refused. Missing directories are not
// created, so such a file fails to open.
#include <algorithm>
#include <cstring>

#include "transfer/transfer.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool receive_path(const char field[FILE_PATH_SIZE], char local[FILE_PATH_SIZE]) {
    const std::size_t length = strnlen(field, FILE_PATH_SIZE);
    if (length == FILE_PATH_SIZE) return false;  // no terminating zero in the field

    std::size_t at = 0;
    if (length >= 2 && is_drive_letter(field[0]) && field[1] == ':') at = 2;
    std::size_t out = 0;
    while (at < length) {
        while (at < length && is_separator(field[at])) ++at;
        const std::size_t start = at;
        while (at < length && !is_separator(field[at])) ++at;
        const std::size_t size = at - start;
        if (size == 0) break;
        if (size == 2 && field[start] == '.' && field[start + 1] == '.') return false;
        if (size == 1 && field[start] == '.') continue;
        if (out > 0) local[out++] = '/';
        std::memcpy(local + out, field + start, size);
        out += size;
    }
    local[out] = '\0';
    return out > 0;
}

void printable_text(std::string_view text, std::span<char> shown) {
    const std::size_t length = std::min(text.size(), shown.size() - 1);
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C0 controls and DEL; C1 controls as UTF-8 encodes them (C2 80..9F),
        // which a terminal takes as escape sequences as well.
        if (c == 0xC2 && i + 1 < length && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
            shown[out++] = '?';
            ++i;
        } else {
            shown[out++] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
        }
    }
    shown[out] = '\0';
}

void printable_path(const char field[FILE_PATH_SIZE], char shown[FILE_PATH_SIZE]) {
    printable_text(std::string_view(field, strnlen(field, FILE_PATH_SIZE - 1)), std::span<char>(shown, FILE_PATH_SIZE));
}
