// The focused window's client as GNOME Shell knows it, from the package's Shell extension
// (wardhost-focus@kalvori.com) on the session bus. Under GNOME on Wayland it names native Wayland
// windows too, which X11's _NET_ACTIVE_WINDOW cannot.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

namespace platform::x11 {

class ShellFocus {
 public:
  // Watches the extension's service on the session bus; `changed` runs on the main loop whenever
  // the focused pid changes and when the service comes or goes. Null without a session bus.
  static std::unique_ptr<ShellFocus> watch(std::function<void()> changed);
  virtual ~ShellFocus() = default;

  // Whether the extension's service is on the bus now.
  virtual bool available() const = 0;
  // The pid of the focused window's client; 0 while no window has the focus or the service is away.
  virtual pid_t focusedPid() const = 0;
};

}  // namespace platform::x11
