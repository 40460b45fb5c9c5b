// A received file descriptor, any 288 bytes of it: decoded and encoded
// again it gives back the same fields; the received-path rule either
// refuses the path or gives one that stays under the receiving directory
// (relative, no "..", no "\", a zero in its 260 bytes); the path shown on the
// console holds no control character.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "transfer/transfer.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t wire[FILE_INFO_SIZE] = {};
    std::memcpy(wire, data, std::min<std::size_t>(size, FILE_INFO_SIZE));
    file_info info;
    file_info_decode(&info, wire);
    std::uint8_t again[FILE_INFO_SIZE];
    file_info_encode(info, again);
    check(std::memcmp(wire, again, FILE_INFO_SIZE - 12) == 0);  // all but the spare bytes, sent as zeros

    char local[FILE_PATH_SIZE];
    std::memset(local, 0x55, sizeof local);
    if (receive_path(info.path, local)) {
        const std::size_t n = strnlen(local, FILE_PATH_SIZE);
        check(n > 0 && n < FILE_PATH_SIZE);
        check(local[0] != '/');
        check(std::strchr(local, '\\') == nullptr);
        const std::filesystem::path root = "/receiving/dir";
        const std::filesystem::path landed = (root / local).lexically_normal();
        const auto [end, ignored] = std::mismatch(root.begin(), root.end(), landed.begin(), landed.end());
        check(end == root.end() && landed != root);
        for (const auto& part : std::filesystem::path(local)) check(part != ".." && part != ".");
    }
    char shown[FILE_PATH_SIZE];
    printable_path(info.path, shown);
    const std::size_t n = strnlen(shown, FILE_PATH_SIZE);
    check(n < FILE_PATH_SIZE);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        check(c >= 0x20 && c != 0x7F);
        if (c == 0xC2 && i + 1 < n) check((static_cast<unsigned char>(shown[i + 1]) & 0xE0) != 0x80);
    }
    return 0;
}
