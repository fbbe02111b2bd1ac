// Screens from XRandR monitors (RandR 1.5), or the whole root window when the server has no
// monitor list. RandR screen-change, CRTC and output events trigger a re-read shortly after the last
// of them (the server may still be applying a configuration), and a slower periodic read catches
// changes that sent no event. The change handler runs only when the list really changed.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/linux/x11/x11_connection.h"
#include "platform/screen.h"

namespace platform::x11 {

class X11Screens : public ScreenList {
 public:
  explicit X11Screens(X11Connection& connection);
  ~X11Screens() override;

  std::vector<Screen> screens() override { return screens_; }
  void setChangeHandler(ChangeHandler handler) override { handler_ = std::move(handler); }

  // Reads the monitor list from the server now.
  std::vector<Screen> readScreens() const;

 private:
  void onEvent(const XEvent& event);
  void scheduleRecheck(unsigned delayMs);
  void recheck();

  X11Connection& connection_;
  bool randr_ = false;
  bool monitors_ = false;  // RandR 1.5 monitor requests available
  int eventBase_ = 0;
  std::uint64_t handlerId_ = 0;
  unsigned recheckSource_ = 0;
  unsigned periodicSource_ = 0;
  std::vector<Screen> screens_;
  ChangeHandler handler_;
};

}  // namespace platform::x11
