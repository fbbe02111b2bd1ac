// What the capture guards' tests on a virtual X server do as the desktop would: windows that stand
// for an application's process, activation as a window manager sets it, and the clipboard through
// xclip. Include after GoogleTest: Xlib's macros (None, Bool, Status) clash with its names.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>

#include "tests/support/test_support.h"

namespace guardtest {

// A window of the caller's client carrying `pid` in _NET_WM_PID.
inline Window windowFor(Display* x, pid_t pid) {
  const Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
  const unsigned long value = static_cast<unsigned long>(pid);
  XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XFlush(x);
  return w;
}

// Sets the root window's _NET_ACTIVE_WINDOW to `w`, as a window manager would.
inline void activate(Display* x, Window w) {
  XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
  XSync(x, False);
}

// What the clipboard of `display` holds; empty when nothing answers within 10 s.
inline std::string pasteFromClipboard(const std::string& display) {
  std::string out;
  testsupport::runShell("timeout 10 xclip -o -selection clipboard -display " + display + " 2>/dev/null", &out);
  return out;
}

// Copies `text` (no single quotes) to the clipboard of `display` as another client; the shell's
// status. xclip leaves a child behind that serves the clipboard, and that child's claim reaches
// the server a moment after the command has returned, so the copy is waited for (up to 5 s; a
// guard that wipes the clipboard at once may never let it be seen).
inline int copyToClipboard(const std::string& display, const std::string& text) {
  using namespace std::chrono_literals;
  const int status = testsupport::runShell("printf '%s' '" + text + "' | xclip -selection clipboard -display " +
                                           display + " >/dev/null 2>&1");
  if (status == 0) testsupport::eventually([&] { return pasteFromClipboard(display) == text; }, 5s, 20ms);
  return status;
}

}  // namespace guardtest
