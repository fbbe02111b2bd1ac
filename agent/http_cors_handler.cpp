#include "agent/http_cors_handler.h"

namespace wardhost {

std::optional<platform::http::Response> HTTPCORSHandler::handle(const platform::http::Request& request,
                                                                const platform::http::Next& next) const {
  // Errors thrown by the rest of the chain go on unchanged; no response means nothing to add to.
  std::optional<platform::http::Response> response = next(request);
  if (!response) return response;
  if (request.method == "GET" || request.method == "OPTIONS" || request.method == "POST") {
    response->setHeader("Access-Control-Allow-Origin", "*");
    response->setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
    response->setHeader("Access-Control-Allow-Private-Network", "true");
  }
  return response;
}

}  // namespace wardhost
