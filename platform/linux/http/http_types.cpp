// Request, response and message helpers of the HTTP server interface (no Beast here).
#include "platform/http_server.h"

#include <strings.h>

#include "platform/text.h"

namespace platform::http {
namespace {

// The sizes are compared first because the views need not end in a NUL; equal sizes keep
// strncasecmp within both.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The first match in list order wins, and the caller gets a copy. An absent header gives nullopt,
// while one present with no value gives an empty string.
std::optional<std::string> find(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const { return find(headers, name); }

std::optional<std::string> Response::header(std::string_view name) const { return find(headers, name); }

// Leaves exactly one header of this name: the first match takes the value, keeping its place and
// spelling, and later matches are erased. Setting "a" to 9 in A:1, B:2, a:3 gives A:9, B:2.
void Response::setHeader(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (!sameName(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second.assign(value);
      placed = true;
      ++it;
    } else {
      // erase returns the element after the removed one, so advancing here would skip it.
      it = headers.erase(it);
    }
  }
  if (placed) return;
  // Responses usually carry a few headers; one allocation instead of one per doubling.
  if (headers.capacity() == 0) headers.reserve(4);
  headers.emplace_back(std::string(name), std::string(value));
}

Response Response::text(int status, std::string reason, std::string body) {
  Response response;
  response.status = status;
  response.reason = std::move(reason);
  response.body = std::move(body);
  if (!response.body.empty()) response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return response;
}

std::string WebSocketMessage::description() const {
  // Binary data appears only as its size; text is escaped before it goes into the description.
  if (binary) return "binary(" + std::to_string(data.size()) + " bytes)";
  return "text(" + platform::escapedForLog(data) + ")";
}

}  // namespace platform::http
