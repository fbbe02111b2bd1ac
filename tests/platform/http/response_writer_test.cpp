// The bytes of a response, from what a handler returned and what the request allows.
#include "platform/linux/http/response_writer.h"

#include <gtest/gtest.h>

namespace {

using platform::http::Headers;
using platform::http::Response;
using platform::http::detail::serializeResponse;

Response response(int status, std::string reason, Headers headers, std::string body) {
  Response r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Each case compares the exact bytes, so header order and the blank line count as well. The
// handler's headers come first, then the server's own Content-Length, then Connection.
TEST(ResponseWriter, FramingIsTheServersAndHandlersCannotSplitTheResponse) {
  struct Case {
    std::string name;
    Response response;
    bool head = false;
    // Goes in as the connection's state and may come out changed: a handler's "connection: Close",
    // matched without regard to case, turns true into false.
    bool keepAlive = true;
    // Major times ten plus minor. For 10 with keepAlive true the bytes must say "Connection:
    // keep-alive", since HTTP/1.0 closes by default; for 11 no such line is written.
    int requestVersion = 11;
    std::string bytes;
    bool keepAliveAfter = true;
  };
  // The response's version only changes the status line: the request is still 11, so no Connection
  // line is expected.
  Response http10 = response(200, "OK", {}, "x");
  http10.version = 10;
  // In the injection case the whole reason goes, which leaves "200 " with its space, and of five
  // headers only X-Good stays. The explicit length 3 keeps the NUL inside "a\0b". Status 42
  // becomes 500 but keeps its reason.
  const std::vector<Case> cases = {
      {"plain", response(200, "OK", {{"X-One", "1"}}, "abc"), false, true, 11,
       "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 3\r\n\r\nabc"},
      {"head keeps the length, drops the body", response(200, "OK", {}, "abc"), true, true, 11,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
      {"bodiless status", response(204, "No Content", {}, "ignored"), false, true, 11,
       "HTTP/1.1 204 No Content\r\n\r\n"},
      {"304 is bodiless too", response(304, "Not Modified", {}, "ignored"), false, true, 11,
       "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"handler's framing headers are replaced",
       response(200, "OK", {{"Content-Length", "999"}, {"transfer-encoding", "chunked"}, {"Connection", "keep-alive"}},
                "ab"),
       false, true, 11, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"},
      {"injected lines are dropped",
       response(200, "OK\r\nX-Evil: 1", {{"X-Bad\r\nInjected", "v"}, {"X-Value", "a\r\nX-Evil: 1"},
                                         {"X-Nul", std::string("a\0b", 3)}, {"", "empty name"}, {"X-Good", "g"}},
                ""),
       false, true, 11, "HTTP/1.1 200 \r\nX-Good: g\r\nContent-Length: 0\r\n\r\n"},
      {"handler closes the connection", response(200, "OK", {{"connection", "Close"}}, ""), false, true, 11,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"connection already closing", response(413, "Payload Too Large", {}, ""), false, false, 11,
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.0 client kept alive", response(200, "OK", {}, ""), false, true, 10,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"HTTP/1.0 response", http10, false, true, 11, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"},
      {"status out of range", response(42, "Odd", {}, ""), false, true, 11,
       "HTTP/1.1 500 Odd\r\nContent-Length: 0\r\n\r\n"},
  };
  // Shared by all cases and not empty at the start, so a serializer that appended instead of
  // replacing would fail the first comparison.
  std::string out = "left over from the previous response";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the case is const and the call writes the new state back through this
    // argument.
    bool keepAlive = c.keepAlive;
    serializeResponse(c.response, c.head, keepAlive, c.requestVersion, out);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(keepAlive, c.keepAliveAfter);
  }
}

}  // namespace
