// The X11 window server: one connection, its screens and the overlay windows made on it.
#include <cstdlib>

#include "platform/linux/x11/x11_connection.h"
#include "platform/linux/x11/x11_overlay_window.h"
#include "platform/linux/x11/x11_screens.h"
#include "platform/log.h"
#include "platform/overlay_window.h"

namespace platform {
namespace {

class X11WindowServer : public WindowServer {
 public:
  explicit X11WindowServer(std::unique_ptr<x11::X11Connection> connection)
      : connection_(std::move(connection)), screens_(*connection_) {}

  ScreenList& screens() override { return screens_; }
  std::unique_ptr<OverlayWindow> createOverlayWindow(const std::string& name, const ScreenRect& frame,
                                                     WindowLevel level) override {
    return std::make_unique<x11::X11OverlayWindow>(*connection_, name, frame, level);
  }

 private:
  std::unique_ptr<x11::X11Connection> connection_;
  x11::X11Screens screens_;
};

}  // namespace

std::unique_ptr<WindowServer> WindowServer::connect() {
  auto connection = x11::X11Connection::open();
  if (!connection) {
    const char* name = std::getenv("DISPLAY");
    platform::log(std::string("cannot open the X display \"") + (name ? name : "") + "\"");
    return nullptr;
  }
  return std::make_unique<X11WindowServer>(std::move(connection));
}

}  // namespace platform
