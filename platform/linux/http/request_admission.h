// Which requests the server takes at all, before any handler runs: the Host a request names and
// the Origin it comes from. Plain code over header values, with no sockets and no Beast, so tests
// drive it with tables of values. Internal to the HTTP server implementation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http::detail {

// The Host values a browser sends for this service: a page's own address names the service's
// port, so a page on another name whose DNS answer was turned to 127.0.0.1 (DNS rebinding) still
// sends its own name and is told apart.
class HostRule {
 public:
  // From now on only localhost, 127.0.0.1 and [::1] (the name in any case) with `port` pass.
  void allowLoopback(std::uint16_t port);
  bool enabled() const { return !allowed_.empty(); }
  // Whether a request with this Host value (none: no Host header) is for this service. Always true
  // while the rule is off.
  bool allows(const std::optional<std::string_view>& host) const;
  // "localhost:52773, 127.0.0.1:52773 and [::1]:52773", for a log line.
  std::string describe() const;

 private:
  std::vector<std::string> allowed_;  // lower case
};

// The origins whose pages may reach the service; off (every origin passes) until set.
class OriginRule {
 public:
  // None: every origin passes. Entries that are no origin (see canonicalOrigin) are left out.
  void setAllowed(const std::optional<std::vector<std::string>>& origins);
  // The service's own origins, allowed besides the list: `scheme` ("http" or "https") with
  // localhost, 127.0.0.1 and [::1] and `port`. The pages the service serves itself send them with
  // their requests (a POST's Origin, a WebSocket's).
  void allowOwn(std::string_view scheme, std::uint16_t port);
  bool enabled() const { return enabled_; }
  // Whether a request whose Origin header holds `origin` may be served.
  bool allows(std::string_view origin) const;

 private:
  bool enabled_ = false;
  std::vector<std::string> allowed_;  // canonical forms
  std::vector<std::string> own_;      // canonical forms
};

}  // namespace platform::http::detail
