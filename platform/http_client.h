// An HTTP(S) client for single requests: the administration-server request and the watermark's
// picture. The Linux backend (platform/linux/http_client/) drives libcurl, which it loads on first
// use; nothing of libcurl shows here.
//
// Every call blocks its thread until the exchange has ended: with a reply (any status), or with a
// failure value that says what went wrong. Nothing throws, nothing is logged here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::http {

enum class ErrorKind {
  InvalidUrl,        // the URL given fails parseUrl()
  LibraryMissing,    // libcurl could not be loaded
  Dns,               // the host name did not resolve
  Refused,           // no connection: refused, or the host is unreachable
  Timeout,           // the connect or the total time-out passed
  Tls,               // handshake failed or the certificate was not trusted
  TooLarge,          // the body grew past the size cap
  Cancelled,         // cancel() was called on the request's CancelToken
  TooManyRedirects,  // more redirects than allowed
  Protocol,          // anything else: a broken answer or redirect, a dropped connection, no memory
};

// A short name for the kind: "time-out", "too large", ...
std::string_view describe(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string message;  // describe(kind), then libcurl's detail when it has one
};

// A value or the reason there is none.
template <typename T>
class Result {
 public:
  // Implicit, so a function returns either a value or an Error as it is.
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : value_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(value_); }
  explicit operator bool() const { return ok(); }
  // Preconditions: ok() for value(), !ok() for error().
  const T& value() const { return std::get<T>(value_); }
  T& value() { return std::get<T>(value_); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<Error>(value_); }

 private:
  std::variant<T, Error> value_;
};

// Cancels the requests it is passed to, from any thread. Cancelling is final: a request started
// with a cancelled token fails at once with ErrorKind::Cancelled. A running request notices within
// milliseconds. The token must outlive the requests that use it.
class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel();
  bool isCancelled() const;

 private:
  friend class CancelScope;  // the backend's: ties a running request to the token
  struct State;
  std::unique_ptr<State> state_;
};

// Bounds and trust of one request. The defaults suit a request to a server on the internet.
struct RequestOptions {
  // Time-outs count from the call; values under 1 ms count as 1 ms.
  std::chrono::milliseconds totalTimeout{10000};   // the whole exchange, redirects included
  std::chrono::milliseconds connectTimeout{5000};  // each connection: name look-up, TCP, TLS handshake
  std::size_t maxBodyBytes = 4u << 20;             // a longer body fails as TooLarge
  int maxRedirects = 5;                            // 0: a redirect is returned as it is, unfollowed
  // PEM file of the certificates to trust instead of the system's; empty: the system's. The peer's
  // certificate and host name are always verified.
  std::string caFile;
  // Extra request headers; names and values are ours, never from outside, and hold no line breaks.
  std::vector<std::pair<std::string, std::string>> headers;
  const CancelToken* cancel = nullptr;                        // not owned
};

struct Reply {
  int status = 0;    // of the last response, after redirects
  std::string body;  // at most maxBodyBytes
};

// GET `url`, which must pass parseUrl(); redirects may lead to http and https URLs only.
Result<Reply> get(const std::string& url, const RequestOptions& options = {});

// The same request through an object, for the programs' services structs (tests give a fake).
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<Reply> get(const std::string& url, const RequestOptions& options) = 0;

  // The live client: http::get().
  static HttpClient& shared();
};

// A URL as libcurl's URL parser reads it.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as given; IPv6 addresses in brackets
  std::uint16_t port = 0;  // the given one, else the scheme's default
  std::string path;    // "/" at least
  std::string query;   // without "?"; empty when none
  std::string text;    // the whole URL in libcurl's normal form
};

// Parses an absolute http or https URL with a host. Nothing is percent-encoded or guessed: a
// space, a missing scheme or a port over 65535 make the text invalid.
Result<Url> parseUrl(std::string_view text);
bool isValidUrl(std::string_view text);

}  // namespace platform::http
