// The screens (monitors) of the display: their frames, the main screen and change notifications.
//
// Frames are in pixels on the whole display area, origin at its top-left corner, y growing
// downwards. The order of screens is the platform's own (the window server's monitor list).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct Screen {
  std::string name;
  ScreenRect frame;
  bool primary = false;  // the window server marks it as the primary monitor
  bool operator==(const Screen&) const = default;
};

// "{{x, y}, {width, height}}"
std::string describe(const ScreenRect& rect);
// "<name> {{x, y}, {width, height}}" with " primary" when marked so.
std::string describe(const Screen& screen);
// "[<screen>, <screen>]"
std::string describe(const std::vector<Screen>& screens);

// The main screen of a list: the primary one; without a primary, the one whose origin is the
// display's origin (0, 0); else the first. None for an empty list.
std::optional<Screen> chooseMainScreen(const std::vector<Screen>& screens);

class ScreenList {
 public:
  using ChangeHandler = std::function<void()>;
  virtual ~ScreenList() = default;

  // The screens as last reported by the window server.
  virtual std::vector<Screen> screens() = 0;
  // chooseMainScreen(screens()).
  virtual std::optional<Screen> mainScreen() { return chooseMainScreen(screens()); }
  // `handler` runs on the main loop after screens were added, removed, moved or resized (once per
  // settled change). One handler; setting another replaces it, an empty one removes it.
  virtual void setChangeHandler(ChangeHandler handler) = 0;
};

}  // namespace platform
