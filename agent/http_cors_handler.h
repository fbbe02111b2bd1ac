// HTTPCORSHandler: the first handler of the service's chain. It lets the rest of the chain answer,
// then sets the permissive CORS headers on responses to GET, OPTIONS and POST requests, including
// the header that lets public pages reach this private-network address.
#pragma once

#include <optional>

#include "platform/http_server.h"

namespace wardhost {

class HTTPCORSHandler {
 public:
  std::optional<platform::http::Response> handle(const platform::http::Request& request,
                                                 const platform::http::Next& next) const;
};

}  // namespace wardhost
