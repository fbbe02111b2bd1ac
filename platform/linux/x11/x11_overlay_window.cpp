/*
 * Draws nothing itself: callers paint into a cairo surface over a server-side pixmap, and the
 * server copies that pixmap into the window as its background. The constructor creates the window
 * and its first content, then registers for events on the root's children. A resize replaces
 * pixmap and surface, so a surface pointer obtained earlier is dead afterwards and the content
 * must be painted again. At the maximum level, events lead to a scan of the stacking order, and
 * the window is raised if a visible window that is not an overlay overlaps it from above.
 */
#include "platform/linux/x11/x11_overlay_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <unistd.h>

#include <algorithm>

#include "platform/log.h"

namespace platform::x11 {
namespace {

constexpr const char* kOverlayProperty = "_WARDHOST_OVERLAY";

// X refuses windows and pixmaps without area.
ScreenRect usable(ScreenRect frame) {
  // The upper bound keeps sizes within what the 16-bit X protocol can carry: a width of 0 becomes
  // 1, and 40000 becomes 32767.
  frame.width = std::clamp(frame.width, 1, 32767);
  frame.height = std::clamp(frame.height, 1, 32767);
  return frame;
}

// Strict comparisons mean touching edges do not count: a frame at x 0 with width 100 does not
// overlap a window starting at x 100.
bool overlaps(const ScreenRect& a, int x, int y, int width, int height) {
  return a.x < x + width && x < a.x + a.width && a.y < y + height && y < a.y + a.height;
}

}  // namespace

X11OverlayWindow::X11OverlayWindow(X11Connection& connection, const std::string& name, const ScreenRect& frame,
                                   WindowLevel level)
    : connection_(connection), display_(connection.display()), frame_(usable(frame)), level_(level) {
  XVisualInfo info;
  const bool argb = XMatchVisualInfo(display_, connection_.screenNumber(), 32, TrueColor, &info) != 0;
  if (argb) {
    visual_ = info.visual;
    depth_ = 32;
  } else {
    // Without an alpha channel the window would hide everything beneath it; it is then created
    // but never shown.
    visual_ = DefaultVisual(display_, connection_.screenNumber());
    depth_ = DefaultDepth(display_, connection_.screenNumber());
    platform::log("overlay window: the display has no 32-bit visual; the watermark stays hidden");
  }
  // A window needs a colormap made for its own visual, and the 32-bit visual usually differs from
  // the root's.
  colormap_ = XCreateColormap(display_, connection_.root(), visual_, AllocNone);

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0;
  // With a depth other than the root's, the default border, copied from the parent, makes
  // XCreateWindow fail with BadMatch, so border and colormap are both given explicitly.
  attributes.border_pixel = 0;
  attributes.colormap = colormap_;
  window_ = XCreateWindow(display_, connection_.root(), frame_.x, frame_.y, static_cast<unsigned>(frame_.width),
                          static_cast<unsigned>(frame_.height), 0, depth_, InputOutput, visual_,
                          CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWColormap, &attributes);
  XStoreName(display_, window_, name.c_str());
  overlayAtom_ = XInternAtom(display_, kOverlayProperty, False);
  // Xlib takes format 32 property data as an array of long, even where long has 64 bits.
  const long one = 1;
  XChangeProperty(display_, window_, overlayAtom_, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&one), 1);
  const long pid = ::getpid();
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // An empty input shape: the window takes no pointer events at all.
  XShapeCombineRectangles(display_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);

  createContent();
  // The handler captures this, so the destructor removes it before anything else is torn down.
  handlerId_ = connection_.addEventHandler([this](const XEvent& event) { onEvent(event); });
  connection_.selectRootEvents(SubstructureNotifyMask);
  if (argb) XMapRaised(display_, window_);
  XFlush(display_);
}

X11OverlayWindow::~X11OverlayWindow() {
  connection_.removeEventHandler(handlerId_);
  destroyContent();
  XDestroyWindow(display_, window_);
  XFreeColormap(display_, colormap_);
  XFlush(display_);
}

// Expects no current pixmap or surface, since it overwrites both handles. A new pixmap has
// undefined contents, so it is cleared to transparent before it becomes the background;
// XClearWindow then makes it visible, because setting a background alone repaints nothing.
void X11OverlayWindow::createContent() {
  pixmap_ = XCreatePixmap(display_, window_, static_cast<unsigned>(frame_.width), static_cast<unsigned>(frame_.height),
                          static_cast<unsigned>(depth_));
  surface_ = cairo_xlib_surface_create(display_, pixmap_, visual_, frame_.width, frame_.height);
  cairo_t* cr = cairo_create(surface_);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface_);
  XSetWindowBackgroundPixmap(display_, window_, pixmap_);
  XClearWindow(display_, window_);
}

void X11OverlayWindow::destroyContent() {
  if (surface_) {
    // Finishing ends cairo's use of the pixmap, so this has to come before the pixmap is freed.
    cairo_surface_finish(surface_);
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
  }
  if (pixmap_) {
    // The server keeps a freed pixmap's storage while a window background still refers to it, so
    // the background goes back to plain pixel 0 first.
    XSetWindowBackground(display_, window_, 0);
    XFreePixmap(display_, pixmap_);
    pixmap_ = 0;
  }
}

void X11OverlayWindow::setFrame(const ScreenRect& frame) {
  const ScreenRect next = usable(frame);
  // The clamped frame is compared, so asking for width 0 when the window is already 1 wide changes
  // nothing.
  if (next == frame_) return;
  const bool resized = next.width != frame_.width || next.height != frame_.height;
  frame_ = next;
  XMoveResizeWindow(display_, window_, frame_.x, frame_.y, static_cast<unsigned>(frame_.width),
                    static_cast<unsigned>(frame_.height));
  if (resized) {
    destroyContent();
    createContent();
  }
  if (level_ == WindowLevel::Maximum) XRaiseWindow(display_, window_);
  XFlush(display_);
  // Called last, when the new surface exists and the handler can paint into it. A plain move keeps
  // the pixmap and needs no repainting.
  if (resized && contentLost_) contentLost_();
}

void X11OverlayWindow::setLevel(WindowLevel level) {
  level_ = level;
  // Events were ignored at the lower level, so a window may already be on top; this check catches
  // up.
  if (level_ == WindowLevel::Maximum) raiseIfCovered();
  XFlush(display_);
}

void X11OverlayWindow::showContent(const std::optional<std::vector<PixelRect>>& areas) {
  // Drawing that cairo still holds back must reach the pixmap before the clear copies it to the
  // window. No value for areas means the whole window, while an empty list copies nothing.
  cairo_surface_flush(surface_);
  if (!areas) {
    XClearWindow(display_, window_);
  } else {
    for (const auto& area : *areas) {
      // Clip to the window: XClearArea reads a width or height of 0 as "to the edge".
      const int left = std::max(area.x, 0);
      const int top = std::max(area.y, 0);
      const int right = std::min(area.x + area.width, frame_.width);
      const int bottom = std::min(area.y + area.height, frame_.height);
      if (right <= left || bottom <= top) continue;
      XClearArea(display_, window_, left, top, static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top),
                 False);
    }
  }
  XFlush(display_);
}

void X11OverlayWindow::onEvent(const XEvent& event) {
  if (level_ != WindowLevel::Maximum) return;
  Window other = 0;
  switch (event.type) {
    case MapNotify: other = event.xmap.window; break;
    case ConfigureNotify: other = event.xconfigure.window; break;
    case CirculateNotify: other = event.xcirculate.window; break;
    default: return;
  }
  // The window's own raise is reported here too and must not start another scan. The second test
  // accepts only events delivered through the root's selection.
  if (other == window_ || event.xany.window != connection_.root()) return;
  raiseIfCovered();
}

bool X11OverlayWindow::isOverlay(Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  // Only the property's existence counts: a missing one comes back as Success with type None, and
  // its value is not looked at.
  const int status = XGetWindowProperty(display_, window, overlayAtom_, 0, 1, False, AnyPropertyType, &type, &format,
                                        &items, &remaining, &data);
  if (data) XFree(data);
  return status == Success && type != None;
}

void X11OverlayWindow::raiseIfCovered() {
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, connection_.root(), &rootReturn, &parent, &children, &count)) return;
  // Children come bottom to top: look at those above this window.
  bool covered = false;
  bool above = false;
  for (unsigned i = 0; i < count && !covered; ++i) {
    if (children[i] == window_) {
      above = true;
      continue;
    }
    if (!above) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable) continue;
    // The reported position is the outer corner of the border, so both borders add to the size:
    // width 200 with border 2 covers 204.
    if (!overlaps(frame_, attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                  attributes.height + 2 * attributes.border_width)) {
      continue;
    }
    // Asked last because it costs another round trip to the server. The first window that is not
    // an overlay ends the loop.
    covered = !isOverlay(children[i]);
  }
  if (children) XFree(children);
  if (covered) {
    XRaiseWindow(display_, window_);
    ++raises_;
  }
}

}  // namespace platform::x11
