// What an alert program asks of the user-interface toolkit: a window that hosts the extension-setup
// view, or a modal message alert. The window's wishes are stated as the window server's raw values
// (style mask, level, collection behaviour); window_hints.h maps them onto X11 window-manager hints.
// The GTK toolkit (alerts/gtk/) implements this; unit tests use a recording fake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace alerts {

// Style-mask bits of a window.
inline constexpr unsigned kStyleTitled = 1;
inline constexpr unsigned kStyleClosable = 2;
inline constexpr unsigned kStyleMiniaturizable = 4;
inline constexpr unsigned kStyleResizable = 8;

// Backing-store types.
inline constexpr int kBackingBuffered = 2;

// Window levels.
inline constexpr int kLevelNormal = 0;
inline constexpr int kLevelFloating = 3;
inline constexpr int kLevelModalPanel = 8;

// Collection-behaviour bits.
inline constexpr unsigned kCollectionCanJoinAllSpaces = 1;
inline constexpr unsigned kCollectionFullScreenAuxiliary = 256;

struct WindowLook {
  std::string title;
  int contentWidth = 0;   // points, which are pixels at scale 1
  int contentHeight = 0;
  unsigned styleMask = kStyleTitled;
  int backing = kBackingBuffered;
  bool opaque = true;
  int level = kLevelNormal;
  unsigned collectionBehavior = 0;
};

// A colour with components from 0 to 1.
struct Colour {
  double red = 0, green = 0, blue = 0;
};

// The extension-setup view `ESAlert`, the window's whole content, top to bottom. Lengths in points.
struct ESAlertView {
  // The bundle's image resource "logo", scaled to the frame; a missing file leaves the place empty.
  std::string logoPath;
  int logoWidth = 140;
  int logoHeight = 70;
  int logoTop = 5;
  int logoLeading = -6;  // the picture starts slightly left of the window's edge

  std::string heading;
  int headingSize = 24;  // bold
  int headingTop = 10;
  int headingBottom = 20;
  int headingLeading = 25;

  std::string instructions;  // several lines, shown as they are (no wrapping, blanks kept)
  int instructionsSize = 14;  // regular weight
  int instructionsLeading = 25;

  // The only control, at the bottom right.
  std::string buttonLabel;
  int buttonTextSize = 13;  // the system's regular control size
  int buttonWidth = 70;
  int buttonHeight = 30;
  int buttonTrailing = 25;
  int buttonBottom = 20;
  double buttonCornerRadius = 5;
  Colour buttonColour{0.0, 122.0 / 255, 1.0};  // the system blue
  Colour buttonTextColour{1.0, 1.0, 1.0};
};

// A modal message alert with buttons; its answer is kFirstButtonReturn for the first button, one
// more for each further button.
inline constexpr int kFirstButtonReturn = 1000;
inline constexpr int kAlertStyleCritical = 2;

struct MessageAlert {
  std::string messageText;
  std::string informativeText;
  int style = kAlertStyleCritical;
  int level = kLevelModalPanel;
  std::vector<std::string> buttons;
};

// A window on screen, closed when the object goes.
class AlertWindow {
 public:
  virtual ~AlertWindow() = default;
  // Places the window in the middle of the main screen's usable area.
  virtual void center() = 0;
  // Shows the window in front of the others and gives it the keyboard focus.
  virtual void makeKeyAndOrderFront() = 0;
};

class AlertToolkit {
 public:
  virtual ~AlertToolkit() = default;
  // A window (not shown yet) whose content is `view`. `onButton` runs on the main loop when the
  // view's button is pressed. Close requests are refused unless the style mask has kStyleClosable.
  virtual std::unique_ptr<AlertWindow> createWindow(const WindowLook& window, const ESAlertView& view,
                                                    std::function<void()> onButton) = 0;
  // Shows `alert` at once, modally. `onResponse` runs on the main loop with the pressed button's
  // answer. The alert stays until a button is pressed: close requests and Escape are refused.
  virtual std::unique_ptr<AlertWindow> runModal(const MessageAlert& alert, std::function<void(int)> onResponse) = 0;
};

}  // namespace alerts
