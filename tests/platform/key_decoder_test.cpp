// The key decoder against a table of terminal byte sequences: catches a
// function key of one terminal family decoded as another key, a lone Esc lost
// or swallowed into the next sequence, and bytes decoded differently when a
// sequence arrives split over several reads.
#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

using plat_detail::KeyDecoder;

struct Case {
    const char* name;
    std::vector<std::string> reads;  // fed in turn; between two reads the Esc time passes
    std::vector<int> keys;           // what comes out, input not ended
};

// Feeds the reads; between two reads the lone-Esc time passes. `end`: the
// input ends after the last read.
std::vector<int> decode(const std::vector<std::string>& reads, bool end = false) {
    KeyDecoder decoder;
    std::vector<int> keys;
    auto drain = [&] {
        while (decoder.has_key()) keys.push_back(decoder.take_key());
    };
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (i > 0 && decoder.waiting()) decoder.time_passed();
        for (char c : reads[i]) {
            EXPECT_TRUE(decoder.has_room());
            decoder.feed(static_cast<std::uint8_t>(c));
            drain();
        }
    }
    if (end) decoder.end_of_input();
    drain();
    return keys;
}

const Case kCases[] = {
    // xterm
    {"xterm F1", {"\x1bOP"}, {KEY_F1}},
    {"xterm F2", {"\x1bOQ"}, {KEY_F2}},
    {"xterm F3", {"\x1bOR"}, {KEY_F3}},
    {"xterm F4", {"\x1bOS"}, {KEY_F4}},
    // VT220; F5 and F6 are the same on xterm and the Linux console
    {"vt220 F1", {"\x1b[11~"}, {KEY_F1}},
    {"vt220 F2", {"\x1b[12~"}, {KEY_F2}},
    {"vt220 F3", {"\x1b[13~"}, {KEY_F3}},
    {"vt220 F4", {"\x1b[14~"}, {KEY_F4}},
    {"vt220/xterm F5", {"\x1b[15~"}, {KEY_F5}},
    {"vt220/xterm/console F6", {"\x1b[17~"}, {KEY_F6}},
    // Linux console
    {"console F1", {"\x1b[[A"}, {KEY_F1}},
    {"console F2", {"\x1b[[B"}, {KEY_F2}},
    {"console F3", {"\x1b[[C"}, {KEY_F3}},
    {"console F4", {"\x1b[[D"}, {KEY_F4}},
    {"console F5", {"\x1b[[E"}, {KEY_F5}},
    // cursor keys, normal and application mode
    {"up", {"\x1b[A"}, {KEY_UP}},
    {"down", {"\x1b[B"}, {KEY_DOWN}},
    {"right", {"\x1b[C"}, {KEY_RIGHT}},
    {"left", {"\x1b[D"}, {KEY_LEFT}},
    {"app up", {"\x1bOA"}, {KEY_UP}},
    {"app down", {"\x1bOB"}, {KEY_DOWN}},
    {"app right", {"\x1bOC"}, {KEY_RIGHT}},
    {"app left", {"\x1bOD"}, {KEY_LEFT}},
    // editing keys
    {"home csi", {"\x1b[H"}, {KEY_HOME}},
    {"home ss3", {"\x1bOH"}, {KEY_HOME}},
    {"home 1~", {"\x1b[1~"}, {KEY_HOME}},
    {"home 7~", {"\x1b[7~"}, {KEY_HOME}},
    {"end csi", {"\x1b[F"}, {KEY_END}},
    {"end ss3", {"\x1bOF"}, {KEY_END}},
    {"end 4~", {"\x1b[4~"}, {KEY_END}},
    {"end 8~", {"\x1b[8~"}, {KEY_END}},
    {"insert", {"\x1b[2~"}, {KEY_INSERT}},
    {"delete", {"\x1b[3~"}, {KEY_DELETE}},
    {"pgup", {"\x1b[5~"}, {KEY_PGUP}},
    {"pgdn", {"\x1b[6~"}, {KEY_PGDN}},
    // plain bytes
    {"letters", {"qRtS"}, {'q', 'R', 't', 'S'}},
    {"enter cr", {"\r"}, {KEY_ENTER}},
    {"enter lf", {"\n"}, {KEY_ENTER}},
    {"high byte", {"\xe9"}, {0xE9}},
    // Esc on its own and next to other bytes
    {"lone esc, time passes", {"\x1b", ""}, {KEY_ESC}},
    {"lone esc, no time yet", {"\x1b"}, {}},
    {"esc esc", {"\x1b\x1b", ""}, {KEY_ESC, KEY_ESC}},
    {"esc esc, second waits", {"\x1b\x1b"}, {KEY_ESC}},
    {"esc esc starts F1", {"\x1b\x1bOP"}, {KEY_ESC, KEY_F1}},
    {"esc punctuation", {"\x1b,"}, {KEY_ESC, ','}},
    {"esc space", {"\x1b "}, {KEY_ESC, ' '}},
    {"esc enter", {"\x1b\r"}, {KEY_ESC, KEY_ENTER}},
    {"esc then O later", {"\x1b", "OP"}, {KEY_ESC, 'O', 'P'}},
    {"esc then [ later", {"\x1b", "[A"}, {KEY_ESC, '[', 'A'}},
    {"keys around F1", {"a\x1bOPb"}, {'a', KEY_F1, 'b'}},
    // Alt+key: Esc and a letter or digit at once; 0x100 + the PC scan code
    {"alt t", {"\x1bt"}, {0x114}},
    {"alt shift t", {"\x1bT"}, {0x114}},
    {"alt a", {"\x1b" "a"}, {0x11E}},
    {"alt d", {"\x1b" "d"}, {0x120}},
    {"alt s", {"\x1bs"}, {0x11F}},
    {"alt m", {"\x1bm"}, {0x132}},
    {"alt q", {"\x1bq"}, {0x110}},
    {"alt z", {"\x1bz"}, {0x12C}},
    {"alt x then key", {"\x1bxy"}, {0x12D, 'y'}},
    {"alt 1", {"\x1b" "1"}, {0x102}},
    {"alt 9", {"\x1b" "9"}, {0x10A}},
    {"alt 0", {"\x1b" "0"}, {0x10B}},
    {"esc esc alt", {"\x1b\x1bt"}, {KEY_ESC, 0x114}},
    {"esc then letter later", {"\x1b", "t"}, {KEY_ESC, 't'}},
    // sequences that name no key
    {"unknown tilde", {"\x1b[99~"}, {KEY_UNKNOWN}},
    {"unknown csi letter", {"\x1b[Z"}, {KEY_UNKNOWN}},
    {"modified cursor", {"\x1b[1;5A"}, {KEY_UNKNOWN}},
    {"long parameter", {"\x1b[123456~x"}, {KEY_UNKNOWN, 'x'}},
    {"unknown ss3", {"\x1bOz"}, {KEY_UNKNOWN}},
    {"unknown console", {"\x1b[[Z"}, {KEY_UNKNOWN}},
    {"intermediate byte", {"\x1b[1 ~"}, {KEY_UNKNOWN}},
    {"csi cut by esc", {"\x1b[1\x1bOP"}, {KEY_UNKNOWN, KEY_F1}},
    {"ss3 cut by enter", {"\x1bO\r"}, {KEY_UNKNOWN, KEY_ENTER}},
    {"csi cut by time", {"\x1b[1", "a"}, {KEY_UNKNOWN, 'a'}},
    {"ss3 cut by time", {"\x1bO", "P"}, {KEY_UNKNOWN, 'P'}},
};

TEST(KeyDecoder, TableOfSequences) {
    for (const Case& c : kCases) EXPECT_EQ(decode(c.reads), c.keys) << c.name;
}

// Every sequence decodes the same when its bytes come in two reads, split at
// any position, with no time passing between them.
TEST(KeyDecoder, SplitAtEveryPosition) {
    for (const Case& c : kCases) {
        if (c.reads.size() != 1) continue;
        const std::string& bytes = c.reads[0];
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            KeyDecoder decoder;
            std::vector<int> keys;
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (i == cut) {
                    while (decoder.has_key()) keys.push_back(decoder.take_key());
                }
                decoder.feed(static_cast<std::uint8_t>(bytes[i]));
            }
            while (decoder.has_key()) keys.push_back(decoder.take_key());
            EXPECT_EQ(keys, c.keys) << c.name << " cut at " << cut;
        }
    }
}

TEST(KeyDecoder, CompleteSequenceNeedsNoTime) {
    KeyDecoder decoder;
    for (char c : std::string("\x1b[17~")) decoder.feed(static_cast<std::uint8_t>(c));
    EXPECT_FALSE(decoder.waiting());
    ASSERT_TRUE(decoder.has_key());
    EXPECT_EQ(decoder.take_key(), KEY_F6);
    EXPECT_FALSE(decoder.has_key());
}

TEST(KeyDecoder, TimePassingWithoutSequenceGivesNothing) {
    KeyDecoder decoder;
    decoder.feed('a');
    decoder.time_passed();
    decoder.time_passed();
    ASSERT_TRUE(decoder.has_key());
    EXPECT_EQ(decoder.take_key(), 'a');
    EXPECT_FALSE(decoder.has_key());
}

struct EndCase {
    const char* name;
    std::string bytes;
    std::vector<int> keys;
};

TEST(KeyDecoder, EndOfInput) {
    const EndCase cases[] = {
        {"nothing", "", {}},
        {"plain", "ab", {'a', 'b'}},
        {"trailing esc", "t\x1b", {'t', KEY_ESC}},
        {"two trailing escs", "\x1b\x1b", {KEY_ESC, KEY_ESC}},
        {"cut csi", "\x1b[1", {KEY_UNKNOWN}},
        {"cut ss3", "\x1bO", {KEY_UNKNOWN}},
        {"cut console", "\x1b[[", {KEY_UNKNOWN}},
        {"complete F1", "\x1bOP", {KEY_F1}},
    };
    for (const EndCase& c : cases) EXPECT_EQ(decode({c.bytes}, true), c.keys) << c.name;
}

// The queue never loses a key: fed only while it has room, every byte of a
// long burst comes out in order.
TEST(KeyDecoder, LongBurstKeepsOrder) {
    KeyDecoder decoder;
    std::string burst;
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i) {
        burst += "\x1b,";  // two keys from one byte
        expected.push_back(KEY_ESC);
        expected.push_back(',');
    }
    std::vector<int> keys;
    std::size_t pos = 0;
    while (pos < burst.size()) {
        while (pos < burst.size() && decoder.has_room()) decoder.feed(static_cast<std::uint8_t>(burst[pos++]));
        if (decoder.has_key()) keys.push_back(decoder.take_key());
    }
    while (decoder.has_key()) keys.push_back(decoder.take_key());
    EXPECT_EQ(keys, expected);
}

TEST(KeyDecoder, ResetForgetsSequence) {
    KeyDecoder decoder;
    decoder.feed(0x1B);
    decoder.feed('[');
    decoder.reset();
    EXPECT_FALSE(decoder.waiting());
    decoder.feed('A');
    ASSERT_TRUE(decoder.has_key());
    EXPECT_EQ(decoder.take_key(), 'A');
}

// A caller that breaks the decoder's contract, feeding a byte with no room
// for its keys or taking a key when none waits, is stopped in a build with
// assertions instead of losing a key or reading one that was never decoded.
TEST(KeyDecoderDeathTest, BrokenContractsStop) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out of this build";
#else
    EXPECT_DEATH(
        {
            KeyDecoder decoder;
            (void)decoder.take_key();
        },
        "has_key");
    EXPECT_DEATH(
        {
            KeyDecoder decoder;
            for (int i = 0; i < 8; ++i) decoder.feed('a');  // room for 7: the eighth has none
        },
        "has_room");
#endif
}

}  // namespace
