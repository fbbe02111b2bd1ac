#include "platform/linux/x11/x11_screens.h"

#include <glib.h>

#include <X11/extensions/Xrandr.h>

#include "platform/log.h"

namespace platform::x11 {
namespace {

// After a RandR event the server may still be applying a configuration; re-read once it settled.
constexpr unsigned kSettleMs = 300;
// Monitors set by a client are not always announced; a cheap periodic read catches them.
constexpr unsigned kPeriodicCheckMs = 2000;

}  // namespace

X11Screens::X11Screens(X11Connection& connection) : connection_(connection) {
  Display* display = connection_.display();
  int errorBase = 0;
  randr_ = XRRQueryExtension(display, &eventBase_, &errorBase);
  if (randr_) {
    int major = 0, minor = 0;
    XRRQueryVersion(display, &major, &minor);
    // Version 1.4 gives false, 1.5 and 2.0 give true; without monitor support the list is the
    // single root-sized screen.
    monitors_ = major > 1 || (major == 1 && minor >= 5);
    XRRSelectInput(display, connection_.root(),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  screens_ = readScreens();
  handlerId_ = connection_.addEventHandler([this](const XEvent& event) { onEvent(event); });
  periodicSource_ = g_timeout_add(kPeriodicCheckMs, [](gpointer self) -> gboolean {
    static_cast<X11Screens*>(self)->recheck();
    return G_SOURCE_CONTINUE;
  }, this);
}

X11Screens::~X11Screens() {
  // The event handler and both timers hold a raw pointer to this object, so all of them must be
  // gone before its members are.
  connection_.removeEventHandler(handlerId_);
  if (recheckSource_) g_source_remove(recheckSource_);
  if (periodicSource_) g_source_remove(periodicSource_);
}

std::vector<Screen> X11Screens::readScreens() const {
  Display* display = connection_.display();
  std::vector<Screen> result;
  if (monitors_) {
    int count = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* monitors = XRRGetMonitors(display, connection_.root(), True, &count);
    for (int i = 0; monitors && i < count; ++i) {
      Screen screen;
      char* name = monitors[i].name ? XGetAtomName(display, monitors[i].name) : nullptr;
      screen.name = name ? name : "monitor" + std::to_string(i);
      if (name) XFree(name);
      screen.frame = ScreenRect{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
      screen.primary = monitors[i].primary != 0;
      if (screen.frame.width > 0 && screen.frame.height > 0) result.push_back(std::move(screen));
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  // Also reached when the server lists no monitor with an area, so callers get at least one
  // screen.
  if (result.empty()) {
    const int number = connection_.screenNumber();
    result.push_back(Screen{"screen", ScreenRect{0, 0, DisplayWidth(display, number), DisplayHeight(display, number)},
                            true});
  }
  return result;
}

void X11Screens::onEvent(const XEvent& event) {
  if (!randr_) return;
  if (event.type == eventBase_ + RRScreenChangeNotify) {
    // Refreshes the screen size Xlib caches, which DisplayWidth and DisplayHeight return in the
    // fallback of readScreens().
    XRRUpdateConfiguration(const_cast<XEvent*>(&event));
    scheduleRecheck(kSettleMs);
  } else if (event.type == eventBase_ + RRNotify) {
    scheduleRecheck(kSettleMs);
  }
}

void X11Screens::scheduleRecheck(unsigned delayMs) {
  // Each new event restarts the wait: events at 0, 100 and 200 ms lead to one read at about 500
  // ms.
  if (recheckSource_) g_source_remove(recheckSource_);
  recheckSource_ = g_timeout_add(delayMs, [](gpointer self) -> gboolean {
    auto* screens = static_cast<X11Screens*>(self);
    // Returning G_SOURCE_REMOVE destroys this source, so its id is forgotten first; otherwise a
    // later g_source_remove would be given a stale id.
    screens->recheckSource_ = 0;
    screens->recheck();
    return G_SOURCE_REMOVE;
  }, this);
}

void X11Screens::recheck() {
  auto current = readScreens();
  if (current == screens_) return;
  // Stored before the handler runs, so a handler that calls screens() gets the new list.
  screens_ = std::move(current);
  if (handler_) {
    // The copy keeps the callable alive if it replaces itself through setChangeHandler() while
    // running.
    auto handler = handler_;
    handler();
  }
}

}  // namespace platform::x11
