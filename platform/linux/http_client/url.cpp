// URL checks through libcurl's URL API, so a URL is judged exactly as the request will read it.
#include <charconv>
#include <memory>
#include <string>

#include "platform/http_client.h"
#include "platform/linux/http_client/curl_library.h"

namespace platform::http {
namespace {

Error invalid(std::string_view why) {
  return Error{ErrorKind::InvalidUrl, std::string(describe(ErrorKind::InvalidUrl)) + ": " + std::string(why)};
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  const Result<const curl::Api*>& loaded = curl::library();
  if (!loaded.ok()) return loaded.error();
  const curl::Api& api = *loaded.value();
  // libcurl reads a C string: a NUL would hide the rest of the text from the check.
  if (text.find('\0') != std::string_view::npos) return invalid("the text holds a NUL byte");

  const auto release = [&api](CURLU* handle) { api.urlCleanup(handle); };
  const std::unique_ptr<CURLU, decltype(release)> handle(api.url(), release);
  if (!handle) return Error{ErrorKind::Protocol, std::string(describe(ErrorKind::Protocol)) + ": out of memory"};
  const CURLUcode set = api.urlSet(handle.get(), CURLUPART_URL, std::string(text).c_str(), 0);
  if (set != CURLUE_OK) return invalid(api.urlStrerror(set));

  const auto part = [&](CURLUPart which, unsigned int flags, std::string& out) {
    char* value = nullptr;
    const CURLUcode code = api.urlGet(handle.get(), which, &value, flags);
    if (code == CURLUE_OK && value != nullptr) out = value;
    api.free(value);
    return code;
  };
  Url url;
  part(CURLUPART_SCHEME, 0, url.scheme);
  if (url.scheme != "http" && url.scheme != "https") return invalid("the scheme is not http or https");
  if (part(CURLUPART_HOST, 0, url.host) != CURLUE_OK || url.host.empty()) return invalid("no host");
  std::string port;
  part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), url.port);
  if (error != std::errc() || end != port.data() + port.size()) return invalid("bad port number");
  part(CURLUPART_PATH, 0, url.path);
  part(CURLUPART_QUERY, 0, url.query);  // CURLUE_NO_QUERY leaves it empty
  part(CURLUPART_URL, 0, url.text);
  return url;
}

bool isValidUrl(std::string_view text) { return parseUrl(text).ok(); }

}  // namespace platform::http
