// URL events sent to the application by other programs (the get-URL event of the Internet event
// class). On Linux nothing delivers such events: a handler can be registered and is never called.
#pragma once

#include <functional>
#include <string>

namespace platform {

class UrlEvents {
 public:
  using Handler = std::function<void(const std::string& url)>;
  static UrlEvents& shared();
  virtual ~UrlEvents() = default;

  // Sets the one handler of get-URL events (an empty one removes it); it runs on the main loop.
  virtual void setGetUrlHandler(Handler handler) = 0;
};

}  // namespace platform
