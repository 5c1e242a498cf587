// A game that defines a global of its own under the name of the library's
// exported session pointer. The program exports its symbols, as a game that
// loads plugins does, so an interposable definition in the library would be
// replaced by this one: the library would then write the game's variable and
// a second init would pass its assertion.

#include "olv_pirk.h"

#include <gtest/gtest.h>

#include "death_test.h"

namespace {
const char game_text[] = "the game's own value";
}

extern "C" {
// Deliberately the library's exported name, with a type of the game's own.
const char *pirk_session = game_text;
}

namespace {

TEST(CapiNamesakeTest, TheLibraryKeepsToItsOwnSessionPointer)
{
    olv_pirk_init("games/namesake", nullptr, nullptr, nullptr);
    EXPECT_EQ(pirk_session, game_text);
    // The library finds its session: not connected rather than no session.
    EXPECT_EQ(olv_pirk_set_active_layout("grid"), OLV_PIRK_ERROR_NOT_CONNECTED);
    olv_pirk_release();
    EXPECT_EQ(pirk_session, game_text);
    EXPECT_EQ(olv_pirk_set_active_layout("grid"), OLV_PIRK_ERROR_INVALID_HANDLE);
}

void init_twice()
{
    pirk_test::capture_stdout_only();
    olv_pirk_init("games/once", nullptr, nullptr, nullptr);
    olv_pirk_init("games/twice", nullptr, nullptr, nullptr);
}

TEST(CapiNamesakeDeathTest, SecondInitStillStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(init_twice(), "\\[Error\\] [^\n]*main\\.cpp:[0-9]+: !pirk_session\n");
}

}  // namespace
