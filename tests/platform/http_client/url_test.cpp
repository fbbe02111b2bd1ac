// URL checks: what an administration-server address or a picture URL may look like.
#include <gtest/gtest.h>

#include "platform/http_client.h"

namespace {

namespace http = platform::http;

TEST(HttpClientUrl, WellFormedHttpUrlsAreSplitIntoTheirParts) {
  const struct {
    std::string text;
    std::string scheme, host;
    std::uint16_t port;
    std::string path, query;
  } cases[] = {
      {"http://127.0.0.1:8080/getPCPolicyList?encData=ABC0a1f", "http", "127.0.0.1", 8080, "/getPCPolicyList",
       "encData=ABC0a1f"},
      {"https://admin.example.com", "https", "admin.example.com", 443, "/", ""},
      {"HTTP://Admin.Example.COM/a/b", "http", "Admin.Example.COM", 80, "/a/b", ""},
      {"https://[::1]:9443/x?y", "https", "[::1]", 9443, "/x", "y"},
      {"http://h/%20a.png#top", "http", "h", 80, "/%20a.png", ""},
  };
  for (const auto& c : cases) {
    const auto url = http::parseUrl(c.text);
    // Stops here on failure, because the checks below dereference the result.
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().message;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_TRUE(http::isValidUrl(c.text)) << c.text;
  }
}

TEST(HttpClientUrl, AnythingElseIsInvalidWithAReason) {
  const std::string cases[] = {
      "",
      "not a url",
      "/getPCPolicyList?encData=ABC",  // no scheme, no host
      "127.0.0.1:8080/getPCPolicyList",
      "ftp://host/file",
      "mailto:admin@example.com",
      "http://",
      "http://host:99999/",
      "http://host:port/",
      "https://[::1",
      "http://ho st/",
      "http://host/a b",
      "http://host/\x01",
      std::string("http://host/\0trailing", 21),
  };
  for (const auto& text : cases) {
    const auto url = http::parseUrl(text);
    ASSERT_FALSE(url.ok()) << '"' << text << "\" gave " << url->text;
    EXPECT_EQ(url.error().kind, http::ErrorKind::InvalidUrl) << text;
    // Must be longer than the bare prefix, so that a reason follows it.
    EXPECT_GT(url.error().message.size(), std::string("invalid URL: ").size()) << text;
    EXPECT_FALSE(http::isValidUrl(text)) << text;
  }
}

}  // namespace
