// The bytes of an HTTP/1.x response as the server sends them. Plain code over Response, no Beast.
// Internal to the HTTP server implementation.
#pragma once

#include <string>

#include "platform/http_server.h"

namespace platform::http::detail {

// Writes the status line, the headers and (unless `head` or a bodiless status) the body into
// `out`. The framing headers are the server's: Content-Length is computed, Transfer-Encoding
// dropped, and Connection follows `keepAlive` (a handler's "Connection: close" clears it). Header
// names that are not tokens and values with CR, LF or NUL are dropped, so a handler cannot split
// the response; a status outside 100..999 becomes 500.
void serializeResponse(const Response& response, bool head, bool& keepAlive, int requestVersion, std::string& out);

}  // namespace platform::http::detail
