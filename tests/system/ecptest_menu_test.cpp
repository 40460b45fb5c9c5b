// The menu of ecptest: a smoke test of the program, and the keys that only
// show the menu again. Catches a key taken for a command it does not name,
// Alt+key (Esc and a letter at once) taken for Esc, and an Esc that does not
// end the program cleanly.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/ecptest_texts.h"

namespace {

using namespace ecptest_texts;

TEST(EcptestSmoke, StartsShowsMenuAndEndsOnEsc) {
    auto program = start_ecptest(harness::unique_cable());
    ASSERT_TRUE(program->wait_for(kMenu, kStart)) << program->transcript();
    EXPECT_EQ(program->out().substr(0, kBanner.size()), kBanner);
    program->send_esc();
    const auto status = program->wait_exit(kStart);
    ASSERT_TRUE(status.has_value()) << program->transcript();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(program->out(), start_text() + kTerminated);
    EXPECT_EQ(program->err(), "");
}

// Each of these keys shows the menu once more and does nothing else.
TEST(EcptestMenu, UnlistedAndFunctionKeysOnlyReprintTheMenu) {
    const std::string_view keys[] = {"x", "q", "R", "1", " ", harness::ENTER, harness::F1,
                                     harness::F6, harness::PGUP, "\x1bt", "\x1b" "D", "\x1bs", "\x1bx"};
    auto program = start_ecptest(harness::unique_cable());
    ASSERT_TRUE(program->wait_for(kMenu, kStart)) << program->transcript();

    std::string expected = start_text();
    for (std::string_view key : keys) {
        const std::size_t mark = program->mark();
        program->send(key);
        ASSERT_TRUE(program->wait_for(kMenu, kAnswer, mark))
            << "no menu after key " << ::testing::PrintToString(std::string(key)) << "\n"
            << program->transcript();
        expected += kMenu;
        EXPECT_EQ(program->settle(100ms), expected) << "after key " << ::testing::PrintToString(std::string(key));
    }
    program->send_esc();
    const auto status = program->wait_exit(kStart);
    ASSERT_TRUE(status.has_value()) << program->transcript();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(program->out(), expected + kTerminated);
}

// Standard input at its end: no key ever comes, the program keeps waiting
// at its menu rather than taking the end for a key.
TEST(EcptestMenu, EndOfInputIsNoKey) {
    auto program = start_ecptest(harness::unique_cable());
    ASSERT_TRUE(program->wait_for(kMenu, kStart)) << program->transcript();
    program->close_input();
    EXPECT_FALSE(program->wait_exit(1s).has_value());
    EXPECT_EQ(program->out(), start_text());
}

}  // namespace
