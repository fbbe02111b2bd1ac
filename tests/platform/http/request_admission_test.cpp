// The Host and Origin rules on their own: header values in, a verdict out, no sockets.
#include "platform/linux/http/request_admission.h"

#include <gtest/gtest.h>

#include "platform/http_server.h"

namespace {

using platform::http::canonicalOrigin;
using platform::http::kMaxOriginChars;
using platform::http::detail::HostRule;
using platform::http::detail::OriginRule;

TEST(CanonicalOrigin, OriginsAreLowerCasedWithoutDefaultPortsAndAnythingElseIsRefused) {
  const struct {
    std::string origin;
    std::optional<std::string> canonical;
  } cases[] = {
      {"https://portal.example.com", "https://portal.example.com"},
      {"HTTPS://Portal.EXAMPLE.com", "https://portal.example.com"},
      {"https://portal.example.com:443", "https://portal.example.com"},
      {"http://portal.example.com:80", "http://portal.example.com"},
      {"http://portal.example.com:443", "http://portal.example.com:443"},
      {"https://portal.example.com:8443", "https://portal.example.com:8443"},
      {"https://portal.example.com:08443", "https://portal.example.com:8443"},
      {"http://127.0.0.1:52773", "http://127.0.0.1:52773"},
      {"http://[::1]:52773", "http://[::1]:52773"},
      {"http://[FE80::1]", "http://[fe80::1]"},
      {"chrome-extension://abcdefghijklmnop", "chrome-extension://abcdefghijklmnop"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      // Not origins.
      {"", std::nullopt},
      {"null", std::nullopt},
      {"portal.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"://portal.example.com", std::nullopt},
      {"1http://portal.example.com", std::nullopt},
      {"https://portal.example.com/", std::nullopt},
      {"https://portal.example.com/path", std::nullopt},
      {"https://portal.example.com?x=1", std::nullopt},
      {"https://portal.example.com#x", std::nullopt},
      {"https://user@portal.example.com", std::nullopt},
      {"https://portal.example.com:", std::nullopt},
      {"https://portal.example.com:0", std::nullopt},
      {"https://portal.example.com:65536", std::nullopt},
      {"https://portal.example.com:123456", std::nullopt},
      {"https://portal.example.com:84a3", std::nullopt},
      {"https://portal.example.com:1:2", std::nullopt},
      {" https://portal.example.com", std::nullopt},
      {"https://portal.example.com ", std::nullopt},
      {"https://portal\r\n.example.com", std::nullopt},
      {"https://b\xc3\xbc" "cher.example", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[]", std::nullopt},
      {"http://[evil.example]", std::nullopt},
      {"http://[::1]evil", std::nullopt},
      {"https://" + std::string(kMaxOriginChars, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(canonicalOrigin(c.origin), c.canonical);
  }
}

// The rule starts switched off and then lets everything through, even a request without a Host.
// After allowLoopback the name is matched without regard to case, but the port is matched as text:
// "localhost:052773" fails although the number is the same, unlike the origins above, where a
// leading zero is dropped.
TEST(HostRule, OnlyTheLoopbackNamesWithTheServicePortPass) {
  HostRule rule;
  EXPECT_FALSE(rule.enabled());
  EXPECT_TRUE(rule.allows(std::nullopt));
  EXPECT_TRUE(rule.allows("evil.example"));

  rule.allowLoopback(52773);
  EXPECT_TRUE(rule.enabled());
  const struct {
    // An optional keeps a missing header apart from an empty one; both are refused once the rule
    // is on. The last row gives its length, 16, because the 15 visible characters are followed by
    // a NUL that a plain literal would lose.
    std::optional<std::string> host;
    bool allowed;
  } cases[] = {
      {"localhost:52773", true},
      {"127.0.0.1:52773", true},
      {"[::1]:52773", true},
      {"LOCALHOST:52773", true},
      {"LocalHost:52773", true},
      {std::nullopt, false},
      {"", false},
      {"localhost", false},
      {"127.0.0.1", false},
      {"[::1]", false},
      {"localhost:52774", false},
      {"localhost:052773", false},
      {"localhost:", false},
      {"localhost.:52773", false},
      {"evil.example:52773", false},
      {"localhost.evil.example:52773", false},
      {"127.0.0.2:52773", false},
      {"[::1]:52773x", false},
      {"::1:52773", false},
      {"[0:0:0:0:0:0:0:1]:52773", false},
      {"localhost:52773 ", false},
      {std::string("localhost:52773\0", 16), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)"));
    // The view points into the row's own string, which outlives the call, and it carries the
    // length, so the NUL row reaches the rule with all 16 bytes.
    EXPECT_EQ(rule.allows(c.host ? std::optional<std::string_view>(*c.host) : std::nullopt), c.allowed);
  }
  EXPECT_EQ(rule.describe(), "localhost:52773, 127.0.0.1:52773 and [::1]:52773");
}

// The rule is taken through its states in order: no list, a list, an empty list, no list again.
// The steps share one object, so each expectation depends on the calls before it.
TEST(OriginRule, ListedAndOwnOriginsPassWhenAListIsSet) {
  OriginRule rule;
  EXPECT_TRUE(rule.allows("https://anything.example"));
  rule.allowOwn("https", 52773);
  EXPECT_TRUE(rule.allows("null")) << "without a list every origin passes";

  rule.setAllowed(std::vector<std::string>{"https://Portal.example.com:443", "not an origin", "http://admin.example:8080"});
  EXPECT_TRUE(rule.enabled());
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://portal.example.com", true},
      {"HTTPS://PORTAL.EXAMPLE.COM", true},
      {"http://admin.example:8080", true},
      {"https://localhost:52773", true},
      {"https://127.0.0.1:52773", true},
      {"https://[::1]:52773", true},
      {"http://portal.example.com", false},
      {"https://portal.example.com:8443", false},
      {"https://portal.example.com.evil.example", false},
      {"https://evil.example", false},
      {"http://localhost:52773", false},
      {"https://localhost:52774", false},
      {"not an origin", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(rule.allows(c.origin), c.allowed);
  }

  // Setting a list replaces the earlier one but leaves the own origins in place, so the portal
  // that passed above is now refused and localhost still passes.
  rule.setAllowed(std::vector<std::string>{});
  EXPECT_FALSE(rule.allows("https://portal.example.com")) << "an empty list allows no other origin";
  EXPECT_TRUE(rule.allows("https://localhost:52773"));
  // No list and an empty list are opposites: nullopt turns the check off, an empty vector refuses
  // all but the own origins.
  rule.setAllowed(std::nullopt);
  EXPECT_TRUE(rule.allows("https://evil.example"));
}

}  // namespace
