// An overlay window on X11: an override-redirect window with a 32-bit ARGB visual (translucent
// under a compositing manager), an empty input shape so the pointer reaches the windows beneath,
// and a server-side pixmap as its background that holds the content: the server repaints exposed
// parts by itself, and showing new content is a clear of the changed areas.
//
// At the maximum level the window watches the root's children and raises itself when a window
// that is not an overlay maps, moves or is restacked above it and overlaps it. Overlays (marked by
// the _WARDHOST_OVERLAY property) never raise themselves above each other, so two of them cannot
// keep swapping places.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "platform/linux/x11/x11_connection.h"
#include "platform/overlay_window.h"

namespace platform::x11 {

class X11OverlayWindow : public OverlayWindow {
 public:
  X11OverlayWindow(X11Connection& connection, const std::string& name, const ScreenRect& frame, WindowLevel level);
  ~X11OverlayWindow() override;

  void setFrame(const ScreenRect& frame) override;
  ScreenRect frame() const override { return frame_; }
  void setLevel(WindowLevel level) override;
  WindowLevel level() const override { return level_; }
  cairo_surface_t* contentSurface() override { return surface_; }
  void showContent(const std::optional<std::vector<PixelRect>>& areas) override;
  void setContentLostHandler(ContentLostHandler handler) override { contentLost_ = std::move(handler); }

  Window window() const { return window_; }
  // How often the window raised itself above another window.
  std::uint64_t raises() const { return raises_; }

 private:
  void createContent();
  void destroyContent();
  void onEvent(const XEvent& event);
  void raiseIfCovered();
  bool isOverlay(Window window);

  X11Connection& connection_;
  Display* display_;
  ScreenRect frame_;
  WindowLevel level_;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Colormap colormap_ = 0;
  Window window_ = 0;
  Pixmap pixmap_ = 0;
  cairo_surface_t* surface_ = nullptr;
  Atom overlayAtom_ = 0;
  std::uint64_t handlerId_ = 0;
  std::uint64_t raises_ = 0;
  ContentLostHandler contentLost_;
};

}  // namespace platform::x11
