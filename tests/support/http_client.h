// A real HTTP(S) client for tests (libcurl). Certificates are not verified: the tests' identities
// are self-signed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
  long status = 0;           // 0 when the request failed
  std::string error;         // curl's error text when it failed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& body = {},
                      const std::vector<std::string>& headers = {}, long timeoutSeconds = 10);

}  // namespace testsupport
