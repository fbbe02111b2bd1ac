// HTTPCORSHandler: the first handler of the service's chain. It lets the rest of the chain answer,
// then sets the CORS headers on responses to GET, OPTIONS and POST requests, including the header
// that lets public pages reach this private-network address.
//
// Without a list of allowed origins every origin may read the answers ("*"). With one (the
// AllowedOrigins setting) the answer names the request's own origin when it is in the list, and
// no origin otherwise, and says that it varies with the Origin header. The server itself refuses
// requests from other origins before they reach the chain (Server::setAllowedOrigins); this
// handler only tells the browser which origin may read the answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/http_server.h"

namespace wardhost {

class HTTPCORSHandler {
 public:
  // `allowedOrigins`: canonical origins (platform::http::canonicalOrigin); none: every origin.
  explicit HTTPCORSHandler(std::optional<std::vector<std::string>> allowedOrigins = std::nullopt);

  std::optional<platform::http::Response> handle(const platform::http::Request& request,
                                                 const platform::http::Next& next) const;

 private:
  std::optional<std::vector<std::string>> allowedOrigins_;
};

}  // namespace wardhost
