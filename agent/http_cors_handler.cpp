#include "agent/http_cors_handler.h"

#include <strings.h>

#include <algorithm>
#include <utility>

namespace wardhost {

HTTPCORSHandler::HTTPCORSHandler(std::optional<std::vector<std::string>> allowedOrigins)
    : allowedOrigins_(std::move(allowedOrigins)) {}

std::optional<platform::http::Response> HTTPCORSHandler::handle(const platform::http::Request& request,
                                                                const platform::http::Next& next) const {
  // Errors thrown by the rest of the chain go on unchanged; no response means nothing to add to.
  std::optional<platform::http::Response> response = next(request);
  if (!response) return response;
  if (request.method == "GET" || request.method == "OPTIONS" || request.method == "POST") {
    if (!allowedOrigins_) {
      response->setHeader("Access-Control-Allow-Origin", "*");
    } else {
      // The origin as the browser sent it: it compares the header with its own spelling.
      const auto origin = request.header("Origin");
      const auto canonical = origin ? platform::http::canonicalOrigin(*origin) : std::nullopt;
      if (canonical && std::find(allowedOrigins_->begin(), allowedOrigins_->end(), *canonical) != allowedOrigins_->end()) {
        response->setHeader("Access-Control-Allow-Origin", *origin);
      } else {
        // No origin is named, whatever the rest of the chain put there.
        std::erase_if(response->headers, [](const auto& header) {
          return ::strcasecmp(header.first.c_str(), "Access-Control-Allow-Origin") == 0;
        });
      }
      // A cache must not hand one origin's answer to another.
      response->setHeader("Vary", "Origin");
    }
    response->setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
    response->setHeader("Access-Control-Allow-Private-Network", "true");
  }
  return response;
}

}  // namespace wardhost
