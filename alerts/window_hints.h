// How a window's wishes (style mask, level, collection behaviour) map onto what an X11 window
// manager understands: Motif decoration and function hints, the EWMH states keep-above, sticky and
// modal, and a fixed size. A window manager that ignores a hint leaves that wish unmet (see README).
// The alerts keep their taskbar entry: each is its application's only window and waits for the
// user, who finds it there again after losing it behind a full-screen window. Full-screen
// auxiliary has no X11 counterpart: a focused full-screen window stays above every other layer.
#pragma once

#include "alerts/alert_window.h"

namespace alerts {

struct WindowManagerHints {
  // Decorations: a title bar (with the title) and a border; the buttons follow the functions.
  bool titleBar = true;
  // Functions the window manager may offer (and show buttons for). Without canClose, close requests
  // (WM_DELETE_WINDOW) are refused as well.
  bool canClose = false;
  bool canMinimize = false;
  bool canMaximize = false;
  bool canResize = false;
  bool keepAbove = false;   // _NET_WM_STATE_ABOVE: above normal windows, also those mapped later
  bool sticky = false;      // _NET_WM_STATE_STICKY: on every workspace
  bool modal = false;       // _NET_WM_STATE_MODAL
};

WindowManagerHints windowManagerHints(unsigned styleMask, int level, unsigned collectionBehavior);
inline WindowManagerHints windowManagerHints(const WindowLook& window) {
  return windowManagerHints(window.styleMask, window.level, window.collectionBehavior);
}

}  // namespace alerts
