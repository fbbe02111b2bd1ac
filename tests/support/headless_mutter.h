// A headless GNOME compositor for tests: mutter with a virtual monitor on its own session bus, with
// XWayland for the X11 programs, and a native Wayland client as the other application. Ends
// everything it started when it goes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testsupport {

class HeadlessMutter {
 public:
  struct Options {
    int width = 1024;
    int height = 768;
    // Also PipeWire and its session manager, for screenshots through mutter's screen cast.
    bool screenCast = false;
    // GNOME Shell (mutter's library inside it) instead of mutter, with the package's Shell extension
    // enabled, beside a system bus of its own that holds a stand-in login manager
    // (python-dbusmock's logind), which the Shell needs. It starts in its overview: the first
    // window's owner presses Escape (see PeerWindow::leaveOverview).
    bool shell = false;
  };

  // Starts mutter and waits until both its Wayland socket and XWayland's display accept clients.
  // Null with the reason in `whyNot` when a tool is missing or the compositor does not come up.
  static std::unique_ptr<HeadlessMutter> start(const Options& options, std::string& whyNot);
  ~HeadlessMutter();

  // ":<n>", XWayland's public display.
  const std::string& xDisplay() const { return xDisplay_; }
  // What a client of this session needs: DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS and HOME.
  const std::map<std::string, std::string>& environment() const { return environment_; }
  // Sets the same variables in this process, for the platform objects a test builds itself.
  void exportEnvironment() const;
  // The shell prefix that runs a command in this session ("env DISPLAY=... ").
  std::string shellPrefix() const;
  // From the start until both displays accepted clients.
  std::chrono::milliseconds startTime() const { return startTime_; }
  const std::string& folder() const { return dir_.path(); }
  // Writes a PNG of the monitor as mutter composes it (native Wayland windows included, which
  // XWayland's root window never shows) to `path`; needs `screenCast`. False when it failed.
  bool screenshot(const std::string& path) const;

 private:
  HeadlessMutter() = default;
  bool canConnectX(const std::string& authority) const;
  // The stand-in system services GNOME Shell needs, and its extension and settings; adds what the
  // Shell's process needs to `environment`.
  bool startShellServices(std::map<std::string, std::string>& environment, std::string& whyNot);

  TempDir dir_;
  std::string xDisplay_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<Process> systemBus_;
  std::unique_ptr<Process> loginManager_;
  std::unique_ptr<Process> session_;
  std::unique_ptr<Process> pipewire_;
  std::unique_ptr<Process> sessionManager_;
  pid_t mutterPid_ = -1;
  std::chrono::milliseconds startTime_{0};
};

// The other application: a GTK 3 window (tests/support/wayland_peer.py) on Wayland or on XWayland,
// optionally holding mutter's virtual keyboard and pointer, driven by commands and answering with
// events, one a line.
class PeerWindow {
 public:
  enum class Backend { wayland, x11 };
  // Starts the window; `input` makes it also drive the session's virtual input devices.
  struct Options {
    bool input = false;   // also drive the session's virtual input devices
    std::string colour;   // "#rrggbb": the window's background
    pid_t standsFor = 0;  // on X11: the pid its _NET_WM_PID names instead of its own
  };
  PeerWindow(const HeadlessMutter& session, Backend backend, const std::string& title, const Options& options);
  // A window with the virtual input devices or without.
  PeerWindow(const HeadlessMutter& session, Backend backend, bool input, const std::string& title,
             const std::string& colour = "")
      : PeerWindow(session, backend, title, Options{input, colour, 0}) {}
  ~PeerWindow();

  // Sends one command (see the script).
  void send(const std::string& command);
  // Moves the virtual pointer to (`x`, `y`) on the screen and clicks there (needs `input`).
  void clickAt(int x, int y);
  // Presses Escape, which closes GNOME Shell's overview (needs `input`).
  void leaveOverview() { send("key 1"); }
  // Waits for an event line starting with `prefix` that came after the `after`-th line; the line.
  std::string waitFor(const std::string& prefix, std::size_t after = 0,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> events() const;
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }
  std::string errors() const;

 private:
  TempDir dir_;
  std::string fifo_;
  int fifoFd_ = -1;
  std::unique_ptr<Process> process_;
};

// A rectangle on the screen.
struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};
// The window that XWayland's root names in _NET_ACTIVE_WINDOW, in screen coordinates; nullopt when
// none is named (as while a native Wayland window has the focus). Sets this process's XAUTHORITY
// to the session's.
std::optional<ScreenBox> activeX11Window(const HeadlessMutter& session);

}  // namespace testsupport
