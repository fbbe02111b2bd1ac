// URL events the test sends with send().
#pragma once

#include <string>

#include "platform/url_events.h"

namespace fakes {

class FakeUrlEvents : public platform::UrlEvents {
 public:
  void setGetUrlHandler(Handler h) override { handler = std::move(h); }
  void send(const std::string& url) {
    if (handler) handler(url);
  }
  Handler handler;
};

}  // namespace fakes
