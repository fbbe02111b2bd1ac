// One Xlib connection whose events are dispatched on the main loop: the connection's socket is a
// GLib source, and events Xlib already read into its queue are drained as well, so none waits for
// the next byte on the socket.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

// GLib's source type, declared here so that the header needs no GLib header (GLib stays private to
// the platform's libraries).
struct _GSource;

namespace platform::x11 {

class X11Connection {
 public:
  using EventHandler = std::function<void(const XEvent&)>;

  // Opens the display named by $DISPLAY; null when that fails.
  static std::unique_ptr<X11Connection> open();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return root_; }
  int screenNumber() const { return screen_; }

  // Every event goes to every handler, in the order they were added.
  std::uint64_t addEventHandler(EventHandler handler);
  void removeEventHandler(std::uint64_t id);
  // Adds `mask` to the events this connection selects on the root window.
  void selectRootEvents(long mask);

  // Protocol errors seen so far (they are expected: a window can vanish between two requests).
  static std::uint64_t protocolErrors();

 private:
  explicit X11Connection(Display* display);
  void drainEvents();

  // The GLib source of the connection's socket and its callbacks (x11_connection.cpp).
  struct Source;
  Display* display_ = nullptr;
  Window root_ = 0;
  int screen_ = 0;
  long rootMask_ = 0;
  _GSource* source_ = nullptr;
  void* fdTag_ = nullptr;
  // NextRequest() when the connection was last flushed and read (0: never).
  unsigned long requestsSeen_ = 0;
  std::uint64_t nextHandlerId_ = 1;
  std::map<std::uint64_t, EventHandler> handlers_;
};

}  // namespace platform::x11
