/*
 * Decides whether a request's host and origin are acceptable by comparing text. Origins are first
 * brought to one canonical form, both when a rule stores them and when it checks one, so plain
 * string equality is enough there. Hosts are compared whole, port included, ignoring case. Each
 * rule has a state that allows everything: an empty host list, or origin checking switched off.
 */
#include "request_admission.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

#include "platform/http_server.h"

namespace platform::http {
namespace {

// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }
// A registered name or an IPv4 address, as a browser serialises it (punycode for other scripts).
bool isNameChar(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_'; }

std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), lower);
  return result;
}

}  // namespace

std::optional<std::string> canonicalOrigin(std::string_view origin) {
  if (origin.empty() || origin.size() > kMaxOriginChars) return std::nullopt;
  const std::size_t separator = origin.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = origin.substr(0, separator);
  if (!isAlpha(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) return std::nullopt;
  std::string_view rest = origin.substr(separator + 3);

  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view address = rest.substr(1, close - 1);
    // Checks characters, not address syntax, and the spelling is kept: "[::1]" and
    // "[0:0:0:0:0:0:0:1]" stay different.
    if (!std::all_of(address.begin(), address.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; }) ||
        address.find(':') == std::string_view::npos) {
      return std::nullopt;
    }
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    // Without a colon the host is all that remains, so a path or user name fails the character
    // check below.
    const std::size_t end = std::min(rest.find(':'), rest.size());
    host = rest.substr(0, end);
    if (host.empty() || !std::all_of(host.begin(), host.end(), isNameChar)) return std::nullopt;
    rest.remove_prefix(end);
  }

  std::string result = lowered(scheme) + "://" + lowered(host);
  if (rest.empty()) return result;
  if (rest.front() != ':') return std::nullopt;
  const std::string_view digits = rest.substr(1);
  // Five digits give at most 99999, which fits `unsigned`, so the conversion below cannot
  // overflow.
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  unsigned port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port == 0 || port > 65535) return std::nullopt;
  // Lowercasing keeps the length, so `separator` still marks the scheme's end. This view points
  // into `result` and must not be used after the append below.
  const std::string_view canonicalScheme = std::string_view(result).substr(0, separator);
  const bool isDefault = (port == 80 && (canonicalScheme == "http" || canonicalScheme == "ws")) ||
                         (port == 443 && (canonicalScheme == "https" || canonicalScheme == "wss"));
  if (!isDefault) result += ":" + std::to_string(port);
  return result;
}

namespace detail {

void HostRule::allowLoopback(std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  allowed_ = {"localhost" + suffix, "127.0.0.1" + suffix, "[::1]" + suffix};
}

// Once the list is filled, a missing host is refused, and so is "localhost" without its port.
// Comparing sizes first keeps "localhost:80" from matching the start of "localhost:8080".
bool HostRule::allows(const std::optional<std::string_view>& host) const {
  if (allowed_.empty()) return true;
  if (!host) return false;
  return std::any_of(allowed_.begin(), allowed_.end(), [&](const std::string& allowed) {
    return allowed.size() == host->size() && ::strncasecmp(allowed.data(), host->data(), allowed.size()) == 0;
  });
}

std::string HostRule::describe() const {
  // The list holds either nothing or the three loopback names, so this check guards the indexing
  // below.
  if (allowed_.size() != 3) return "any host";
  return allowed_[0] + ", " + allowed_[1] + " and " + allowed_[2];
}

// No list at all switches the check off; an empty list keeps it on and leaves just the server's
// own origins. Entries that do not parse are dropped.
void OriginRule::setAllowed(const std::optional<std::vector<std::string>>& origins) {
  enabled_ = origins.has_value();
  allowed_.clear();
  if (!origins) return;
  for (const auto& origin : *origins) {
    if (auto canonical = canonicalOrigin(origin)) allowed_.push_back(std::move(*canonical));
  }
}

void OriginRule::allowOwn(std::string_view scheme, std::uint16_t port) {
  own_.clear();
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (auto canonical = canonicalOrigin(std::string(scheme) + "://" + host + ":" + std::to_string(port))) {
      own_.push_back(std::move(*canonical));
    }
  }
}

bool OriginRule::allows(std::string_view origin) const {
  if (!enabled_) return true;
  const auto canonical = canonicalOrigin(origin);
  if (!canonical) return false;
  return std::find(allowed_.begin(), allowed_.end(), *canonical) != allowed_.end() ||
         std::find(own_.begin(), own_.end(), *canonical) != own_.end();
}

}  // namespace detail
}  // namespace platform::http
