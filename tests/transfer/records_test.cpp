// The transfer layer's arithmetic and records, as tables of known answers.
// Catches a rate formula whose operations run in another order (and so
// truncate differently), block counts or last-block lengths off by one at a
// multiple of 4000, a file descriptor whose fields sit at other offsets or
// go most significant byte first, spare bytes left as they were, a received
// path that escapes the current directory or is mangled on its way in, and
// a path shown on the console with control characters that drive the
// terminal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "transfer/extension.h"
#include "transfer/transfer.h"

namespace {

TEST(TransferArithmetic, RateOfPackets) {
    struct Case {
        std::int32_t good, kbps;
    };
    // 50 x 4000 / 1024 = 195, x 182 / 180 = 197; 1 -> 3 -> 546 -> 3.
    const Case cases[] = {{50, 197}, {1, 3}, {0, 0}, {2, 7}, {100, 394}};
    for (const Case& c : cases) EXPECT_EQ(rate_of_packets(c.good), c.kbps) << c.good;
}

TEST(TransferArithmetic, RateOfBytes) {
    struct Case {
        std::int64_t bytes, ticks, kbps;
    };
    const Case cases[] = {
        {100000, 10, 176},  // 97 KB x 182 = 17,654 / 10 ticks = 1,765 / 10
        {1023, 1, 0},       // under 1024 bytes: 0 whatever the time
        {1024, 1, 18},
        {1024000, 1, 18200},
        {5LL << 30, 182, 524288},  // past what 32 bits hold, no overflow
    };
    for (const Case& c : cases) EXPECT_EQ(rate_of_bytes(c.bytes, c.ticks), c.kbps) << c.bytes << " in " << c.ticks;
}

TEST(TransferArithmetic, BlocksOfAFile) {
    struct Case {
        std::int32_t size, blocks, last_length;
    };
    const Case cases[] = {
        {4000, 1, 4000}, {4001, 2, 1}, {3999, 1, 3999}, {8000, 2, 4000}, {1, 1, 1}, {0, 0, 0},
        {1024001, 257, 1},  // 256 full blocks, and one byte in block 256 (number 0 on the wire)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(block_count_of(c.size), c.blocks);
        std::int64_t total = 0;
        for (std::int32_t k = 0; k < c.blocks; ++k) {
            const std::int32_t length = block_length(c.size, k);
            EXPECT_EQ(length, k + 1 < c.blocks ? FILE_BLOCK_SIZE : c.last_length) << "block " << k;
            total += length;
        }
        EXPECT_EQ(total, c.size) << "the blocks add up to the file";
    }
}

// The 64-bit count of an extended file's blocks and the length of its
// last, up to the largest size a header can announce.
TEST(TransferArithmetic, BlocksOfAnExtendedFile) {
    struct Case {
        std::int64_t size, blocks;
        std::int32_t last_length;
    };
    constexpr std::int64_t kMax = INT64_MAX;  // 2305843009213693 whole blocks, and 3807 bytes
    const Case cases[] = {
        {0, 0, 0}, {1, 1, 1}, {4000, 1, 4000}, {4001, 2, 1}, {(1LL << 31) + 1, 536871, 3649},
        {kMax - 3807, kMax / 4000, 4000}, {kMax - 3806, kMax / 4000 + 1, 1}, {kMax, kMax / 4000 + 1, 3807},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(ext_block_count(c.size), c.blocks);
        if (c.blocks > 0) {
            EXPECT_EQ(ext_block_length(c.size, c.blocks - 1), c.last_length);
            EXPECT_EQ((c.blocks - 1) * FILE_BLOCK_SIZE + c.last_length, c.size) << "the blocks add up to the file";
        }
    }
}

// The descriptor on the wire: path at 0, then ctime, mode, mtime and size
// least significant byte first, then 12 zero bytes.
TEST(TransferRecords, FileInfoLayout) {
    file_info info{};
    std::strcpy(info.path, "C:\\DIR\\NAME.TXT");
    info.path[FILE_PATH_SIZE - 1] = 'z';  // the whole field travels, not only up to the zero
    info.ctime = 0x11223344;
    info.mode = 0x000081A4;
    info.mtime = -2;
    info.size = 0x7FFFFFFF;
    std::uint8_t wire[FILE_INFO_SIZE];
    std::memset(wire, 0xAA, sizeof wire);
    file_info_encode(info, wire);

    EXPECT_EQ(std::memcmp(wire, info.path, FILE_PATH_SIZE), 0);
    struct Field {
        int at;
        std::uint8_t bytes[4];
    };
    const Field fields[] = {
        {260, {0x44, 0x33, 0x22, 0x11}},  // ctime
        {264, {0xA4, 0x81, 0x00, 0x00}},  // mode
        {268, {0xFE, 0xFF, 0xFF, 0xFF}},  // mtime -2
        {272, {0xFF, 0xFF, 0xFF, 0x7F}},  // size
    };
    for (const Field& f : fields)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(wire[f.at + i], f.bytes[i]) << "offset " << f.at + i;
    for (int i = 276; i < FILE_INFO_SIZE; ++i) EXPECT_EQ(wire[i], 0) << "spare byte " << i;

    file_info back;
    std::memset(&back, 0x55, sizeof back);
    file_info_decode(&back, wire);
    EXPECT_EQ(std::memcmp(back.path, info.path, FILE_PATH_SIZE), 0);
    EXPECT_EQ(back.ctime, info.ctime);
    EXPECT_EQ(back.mode, info.mode);
    EXPECT_EQ(back.mtime, -2);
    EXPECT_EQ(back.size, 0x7FFFFFFF);
}

// Received paths land under the current directory, or are refused.
TEST(TransferRecords, ReceivePath) {
    struct Case {
        const char* received;
        const char* lands;  // nullptr: refused
    };
    const Case cases[] = {
        {"name.txt", "name.txt"},
        {"dir/sub/name.txt", "dir/sub/name.txt"},
        {"dir\\sub\\name.txt", "dir/sub/name.txt"},
        {"C:\\DOS\\NAME.TXT", "DOS/NAME.TXT"},
        {"c:name.txt", "name.txt"},
        {"/etc/passwd", "etc/passwd"},
        {"\\\\server\\share\\f", "server/share/f"},
        {"//a//b//", "a/b"},
        {"./a/./b/.", "a/b"},
        {"...", "..."},
        {"..a/b..", "..a/b.."},
        {"1:x", "1:x"},  // a digit is no drive letter
        {"a:b:c", "b:c"},
        {"..", nullptr},
        {"../x", nullptr},
        {"..\\x", nullptr},
        {"a/../b", nullptr},
        {"C:..\\x", nullptr},
        {"a/..", nullptr},
        {"", nullptr},
        {"/", nullptr},
        {"C:", nullptr},
        {"C:\\", nullptr},
        {".", nullptr},
        {"./\\.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.received << '"');
        char field[FILE_PATH_SIZE] = {};
        std::strcpy(field, c.received);
        char local[FILE_PATH_SIZE];
        std::memset(local, 'X', sizeof local);
        const bool taken = receive_path(field, local);
        EXPECT_EQ(taken, c.lands != nullptr);
        if (taken && c.lands != nullptr) {
            EXPECT_STREQ(local, c.lands);
        }
    }
}

TEST(TransferRecords, ReceivePathAtTheFieldsEnd) {
    char field[FILE_PATH_SIZE];
    char local[FILE_PATH_SIZE];
    std::memset(field, 'a', sizeof field);  // no zero in all 260 bytes
    EXPECT_FALSE(receive_path(field, local));
    field[FILE_PATH_SIZE - 1] = '\0';  // 259 characters: the longest path there is
    ASSERT_TRUE(receive_path(field, local));
    EXPECT_EQ(std::string(local), std::string(FILE_PATH_SIZE - 1, 'a'));
    field[0] = '/';  // the separator dropped, the rest kept
    ASSERT_TRUE(receive_path(field, local));
    EXPECT_EQ(std::string(local), std::string(FILE_PATH_SIZE - 2, 'a'));
}

TEST(TransferRecords, PrintablePath) {
    struct Case {
        const char* received;
        const char* shown;
    };
    const Case cases[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"a\x1b[2Jb", "a?[2Jb"},        // ESC
        {"\t\r\n\x01\x1f", "?????"},    // C0
        {"del\x7f", "del?"},             // DEL
        {"x\xC2\x9By", "x?y"},           // C1 CSI as UTF-8: one '?'
        {"\xC2\x80\xC2\x9F", "??"},      // the ends of the C1 range
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // ordinary UTF-8 kept
        {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},  // C2 A0 is no control
        {"end\xC2", "end\xC2"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.received << '"');
        char field[FILE_PATH_SIZE] = {};
        std::strcpy(field, c.received);
        char shown[FILE_PATH_SIZE];
        printable_path(field, shown);
        EXPECT_STREQ(shown, c.shown);
    }
    char field[FILE_PATH_SIZE];
    std::memset(field, 'p', sizeof field);  // no zero: at most 259 bytes shown
    field[5] = '\x1b';
    char shown[FILE_PATH_SIZE];
    printable_path(field, shown);
    std::string expected(FILE_PATH_SIZE - 1, 'p');
    expected[5] = '?';
    EXPECT_EQ(std::string(shown), expected);
}

// A name typed on the sender's command line may be longer than the field:
// the same rule over all of it, cut only where the console line is.
TEST(TransferRecords, PrintableTextOfAnyLength) {
    std::string typed(600, 'n');
    typed[100] = '\x1b';
    typed[300] = '\xC2';  // C1 CSI as UTF-8: one '?'
    typed[301] = '\x9B';
    typed[510] = '\xC2';  // the same cut in two by the end: no control left to show
    typed[511] = '\x9B';
    char shown[512];
    printable_text(typed, shown);
    std::string expected = typed.substr(0, 511);
    expected[100] = '?';
    expected.replace(300, 2, "?");
    EXPECT_EQ(std::string(shown), expected);

    char one[1];
    printable_text("\x1b", one);
    EXPECT_STREQ(one, "");
}

}  // namespace
