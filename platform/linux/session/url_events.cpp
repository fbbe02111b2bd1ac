// URL events: the handler is kept, and nothing on Linux delivers get-URL events to a running
// program, so it is never called.
#include "platform/url_events.h"

namespace platform {
namespace {

class LinuxUrlEvents : public UrlEvents {
 public:
  void setGetUrlHandler(Handler handler) override { handler_ = std::move(handler); }

 private:
  Handler handler_;
};

}  // namespace

UrlEvents& UrlEvents::shared() {
  static auto* events = new LinuxUrlEvents();
  return *events;
}

}  // namespace platform
