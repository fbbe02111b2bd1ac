// A real HTTP(S) client for tests (libcurl). Paths are sent as written (no dot-segment clean-up),
// so tests can send traversal attempts. Over HTTPS the server is verified against `caFile` when
// one is given, else not at all (the tests' identities are self-signed).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::optional<std::string> body;   // sent with its Content-Length when given, even when empty
  std::vector<std::string> headers;  // "Name: value"
  std::string caFile;                // PEM trust anchors for https
  long timeoutSeconds = 30;
};

struct HttpReply {
  long status = 0;    // the final response's status; 0 when none arrived
  std::string error;  // curl's error text when the exchange failed
  std::vector<std::pair<std::string, std::string>> headers;  // the final response's, as received
  std::string body;
  long newConnections = 0;  // connections opened for this request: 0 when a kept-alive one served it
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive, the first
};

// One client that keeps its connection alive from one request to the next where the server lets it.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpReply perform(const HttpRequest& request);

 private:
  void* curl_;
};

// One request on a connection of its own.
HttpReply fetch(const HttpRequest& request);

// The same, in short: `body` is sent when it is not empty and always for POST and PUT.
HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& body = {},
                      const std::vector<std::string>& headers = {}, long timeoutSeconds = 10);

}  // namespace testsupport
