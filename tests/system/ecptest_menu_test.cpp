// The menu of ecptest: a smoke test of the program, and the keys that only
// show the menu again. Catches a key taken for a command it does not name,
// Alt+key taken for the command of its letter or for Esc, and an Esc that
// does not end the program cleanly.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "tests/system/ecptest_texts.h"

namespace {

using namespace ecptest_texts;

TEST(EcptestSmoke, StartsShowsMenuAndEndsOnEsc) {
    auto program = start_ecptest(harness::unique_cable());
    ASSERT_TRUE(program->wait_for(kMenu, kWallStart)) << program->transcript();
    EXPECT_EQ(program->out().substr(0, kBanner.size()), kBanner);
    program->send_esc();
    const auto status = program->wait_exit(kWallStart);
    ASSERT_TRUE(status.has_value()) << program->transcript();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(program->out(), start_text() + kTerminated);
    EXPECT_EQ(program->err(), "");
}

// Each of these keys shows the menu once more and does nothing else. Alt+key
// comes as a PC gives it: 0x100 + the key's scan code, no character.
TEST(EcptestMenu, UnlistedAndFunctionKeysOnlyReprintTheMenu) {
    const int keys[] = {'x', 'q', 'R', '1', ' ', KEY_ENTER, KEY_F1, KEY_F6, KEY_PGUP,
                        KEY_UNKNOWN + 0x14,   // Alt+T
                        KEY_UNKNOWN + 0x20,   // Alt+D
                        KEY_UNKNOWN + 0x1F,   // Alt+S
                        KEY_UNKNOWN + 0x2D};  // Alt+X
    harness::WorldRunner world;
    harness::Program& program = world.start(ECPTEST_PATH);
    ASSERT_TRUE(world.wait_for(program, kMenu, kWorldStart));

    std::string expected = start_text();
    for (int key : keys) {
        const std::size_t mark = program.mark();
        world.key(program, key);
        ASSERT_TRUE(world.wait_for(program, kMenu, kKeyAnswer, mark)) << "no menu after key " << key_name(key);
        expected += kMenu;
        // Nothing after the menu: no command started by the key (T with no
        // peer, the slowest to show itself, would fail within this span).
        world.run_for(kNoAcknowledge);
        EXPECT_EQ(program.out(), expected) << "after key " << key_name(key);
    }
    world.key(program, KEY_ESC);
    const auto status = world.wait_exit(program, kKeyAnswer);
    ASSERT_TRUE(status.has_value()) << program.transcript();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(program.out(), expected + kTerminated);
}

// Standard input at its end: no key ever comes, the program keeps waiting
// at its menu rather than taking the end for a key.
TEST(EcptestMenu, EndOfInputIsNoKey) {
    auto program = start_ecptest(harness::unique_cable());
    ASSERT_TRUE(program->wait_for(kMenu, kWallStart)) << program->transcript();
    program->close_input();
    EXPECT_FALSE(program->wait_exit(1s).has_value());
    EXPECT_EQ(program->out(), start_text());
}

}  // namespace
