// Overlay windows: borderless, transparent, click-through windows above the others, whose content
// the program draws with Cairo; and the connection to the window server that makes them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cairo.h>

#include "platform/screen.h"

namespace platform {

// Stacking levels an overlay uses.
enum class WindowLevel {
  Normal,   // stacked like ordinary windows; others may cover it
  Maximum,  // kept above every ordinary window, also those mapped later
};

// A rectangle of the window's content in pixels, origin at the window's top-left corner.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

class OverlayWindow {
 public:
  using ContentLostHandler = std::function<void()>;
  virtual ~OverlayWindow() = default;

  // Moves and resizes the window. A new size replaces the content surface by an empty one and
  // calls the content-lost handler before returning.
  virtual void setFrame(const ScreenRect& frame) = 0;
  virtual ScreenRect frame() const = 0;
  virtual void setLevel(WindowLevel level) = 0;
  virtual WindowLevel level() const = 0;

  // The window's retained content: a surface of the window's size (premultiplied ARGB, fully
  // transparent until drawn on) that keeps what is drawn into it until drawn over. Valid until the
  // next size change.
  virtual cairo_surface_t* contentSurface() = 0;
  // Puts what was drawn into the content surface on screen: only `areas`, or all of it when absent.
  virtual void showContent(const std::optional<std::vector<PixelRect>>& areas) = 0;
  virtual void setContentLostHandler(ContentLostHandler handler) = 0;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;

  // Connects to the display the environment names ($DISPLAY); null, with a log line, when there is
  // none. Window-server events are handled on the main loop (RunLoop).
  static std::unique_ptr<WindowServer> connect();

  virtual ScreenList& screens() = 0;
  // A new overlay window, shown at once, transparent and ignoring the pointer: clicks reach the
  // windows beneath it. `name` titles it for tools that list windows.
  virtual std::unique_ptr<OverlayWindow> createOverlayWindow(const std::string& name, const ScreenRect& frame,
                                                             WindowLevel level) = 0;
};

}  // namespace platform
