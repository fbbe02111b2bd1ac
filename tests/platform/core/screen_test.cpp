// The main screen of a screen list, and the texts screens are logged with.
#include "platform/screen.h"

#include <gtest/gtest.h>

namespace {

using platform::Screen;

// A screen is its name, its frame as x, y, width and height, and whether it is primary. kSecond
// begins at x = 1280, where kMain ends, and kThird lies to the left at negative x.
const Screen kMain{"main", {0, 0, 1280, 800}, true};
const Screen kSecond{"second", {1280, 0, 1024, 768}, false};
const Screen kThird{"third", {-1024, 0, 1024, 768}, false};

TEST(ChooseMainScreen, PrimaryThenOriginThenFirst) {
  const Screen noPrimaryA{"a", {640, 0, 640, 800}, false};
  const Screen noPrimaryB{"b", {0, 0, 640, 800}, false};
  const Screen secondPrimary{"p", {1280, 0, 1024, 768}, true};
  // Each row takes away the reason that decided the one before. In the second, kMain is primary
  // and at the origin, yet secondPrimary wins because it comes earlier in the list.
  const struct {
    std::vector<Screen> screens;
    std::optional<Screen> main;
  } cases[] = {
      {{kSecond, kMain}, kMain},
      {{kSecond, secondPrimary, kMain}, secondPrimary},  // the first primary one
      {{noPrimaryA, noPrimaryB}, noPrimaryB},            // the screen at the origin
      {{kSecond, kThird}, kSecond},                      // else the first
      {{kThird}, kThird},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::chooseMainScreen(c.screens), c.main) << platform::describe(c.screens);
  }
}

TEST(DescribeScreens, FramesNamesAndLists) {
  // A frame is written as origin, then size, and a negative coordinate keeps its sign.
  EXPECT_EQ(platform::describe(kThird.frame), "{{-1024, 0}, {1024, 768}}");
  EXPECT_EQ(platform::describe(kMain), "main {{0, 0}, {1280, 800}} primary");
  EXPECT_EQ(platform::describe(kSecond), "second {{1280, 0}, {1024, 768}}");
  EXPECT_EQ(platform::describe(std::vector<Screen>{kMain, kSecond}),
            "[main {{0, 0}, {1280, 800}} primary, second {{1280, 0}, {1024, 768}}]");
  EXPECT_EQ(platform::describe(std::vector<Screen>{}), "[]");
}

}  // namespace
