// Screens described for the logs, and the main screen of a list: the same on every window server.
#include "platform/screen.h"

#include <algorithm>

namespace platform {

std::string describe(const ScreenRect& rect) {
  return "{{" + std::to_string(rect.x) + ", " + std::to_string(rect.y) + "}, {" + std::to_string(rect.width) + ", " +
         std::to_string(rect.height) + "}}";
}

std::string describe(const Screen& screen) {
  return screen.name + " " + describe(screen.frame) + (screen.primary ? " primary" : "");
}

std::string describe(const std::vector<Screen>& screens) {
  std::string text = "[";
  for (const auto& screen : screens) {
    // The text is just the opening bracket until a screen is added, so a size above 1 means a
    // separator is due; an empty list gives "[]".
    if (text.size() > 1) text += ", ";
    text += describe(screen);
  }
  return text + "]";
}

std::optional<Screen> chooseMainScreen(const std::vector<Screen>& screens) {
  if (screens.empty()) return std::nullopt;
  // When several screens are marked primary, the first in list order wins.
  auto primary = std::find_if(screens.begin(), screens.end(), [](const Screen& s) { return s.primary; });
  if (primary != screens.end()) return *primary;
  // With no primary, origins (-1920, 0) and (0, 0) give the second screen, although it is not
  // first.
  auto atOrigin = std::find_if(screens.begin(), screens.end(),
                               [](const Screen& s) { return s.frame.x == 0 && s.frame.y == 0; });
  if (atOrigin != screens.end()) return *atOrigin;
  // The empty-list return above keeps front() valid here.
  return screens.front();
}

}  // namespace platform
