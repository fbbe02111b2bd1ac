/*
 * Turns a handler's Response into the bytes sent to the client, appended front to back to one
 * caller-owned string that is cleared first. Handler headers pass through a filter before the
 * server writes its own framing headers. That order matters: a handler's Connection header can
 * still change `keepAlive`, which decides the Connection line written later and tells the caller
 * whether the connection goes on.
 */
#include "response_writer.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace platform::http::detail {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The characters of an HTTP token (a header name).
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  // The cast keeps the index within 0..255 where plain char is signed.
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool validName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

bool validValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

void appendNumber(std::string& out, std::size_t value) {
  // The largest 64-bit size has 20 digits, so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

void serializeResponse(const Response& response, bool head, bool& keepAlive, int requestVersion, std::string& out) {
  using namespace std::string_view_literals;
  out.clear();
  const int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  out.append(response.version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  // A reason with CR, LF or NUL is left out, but the space before it stays: "HTTP/1.1 200 " is
  // still a well-formed status line.
  if (validValue(response.reason)) out.append(response.reason);
  out.append("\r\n"sv);
  for (const auto& [name, value] : response.headers) {
    if (!validName(name) || !validValue(value)) continue;
    if (sameName(name, "Connection"sv)) {
      if (sameName(value, "close"sv)) keepAlive = false;
      continue;
    }
    if (sameName(name, "Content-Length"sv) || sameName(name, "Transfer-Encoding"sv)) continue;
    out.append(name).append(": "sv).append(value).append("\r\n"sv);
  }
  // 1xx, 204 and 304 end at the blank line, so they get neither a length nor a body. HEAD differs:
  // a 5-byte body still yields "Content-Length: 5", with the bytes themselves withheld.
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) {
    out.append("Content-Length: "sv);
    appendNumber(out, response.body.size());
    out.append("\r\n"sv);
  }
  if (!keepAlive) {
    out.append("Connection: close\r\n"sv);
  } else if (requestVersion == 10) {
    // HTTP/1.0 closes by default, so staying open must be announced; HTTP/1.1 stays open unless
    // told otherwise.
    out.append("Connection: keep-alive\r\n"sv);
  }
  out.append("\r\n"sv);
  if (!bodiless && !head) out.append(response.body);
}

}  // namespace platform::http::detail
