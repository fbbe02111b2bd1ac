// GET over libcurl's multi interface: a transfer waits in curl_multi_poll, which cancel() can wake
// from another thread (curl_multi_wakeup), so cancelling takes effect at once instead of at the
// next progress callback, which libcurl may call as seldom as once a second on a silent connection.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/linux/http_client/curl_library.h"

namespace platform::http {

struct CancelToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::vector<CURLM*> waiting;  // multi handles of the requests in progress; guarded by mutex
};

CancelToken::CancelToken() : state_(std::make_unique<State>()) {}
CancelToken::~CancelToken() = default;

void CancelToken::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  // A handle is listed only while its request runs, so libcurl is loaded and the handle alive.
  for (CURLM* multi : state_->waiting) curl::library().value()->multiWakeup(multi);
}

bool CancelToken::isCancelled() const { return state_->cancelled; }

// Lists a running request's multi handle with its token for the request's duration.
class CancelScope {
 public:
  CancelScope(const CancelToken* token, CURLM* multi)
      : state_(token != nullptr ? token->state_.get() : nullptr), multi_(multi) {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mutex);
    state_->waiting.push_back(multi_);
  }
  ~CancelScope() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiting, multi_);
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  bool cancelled() const { return state_ != nullptr && state_->cancelled; }

 private:
  CancelToken::State* state_;
  CURLM* multi_;
};

namespace {

// Upper bound of one wait; libcurl shortens it to its own next time-out.
constexpr int kPollMilliseconds = 1000;

// Indexed by ErrorKind.
constexpr std::string_view kNames[] = {
    "invalid URL", "libcurl missing", "host name not resolved", "connection refused", "time-out", "TLS failure",
    "too large",   "cancelled",       "too many redirects",     "transfer failed",
};
static_assert(std::size(kNames) == static_cast<std::size_t>(ErrorKind::Protocol) + 1);

Error makeError(ErrorKind kind, std::string_view detail = {}) {
  std::string message(describe(kind));
  if (!detail.empty()) message.append(": ").append(detail);
  return Error{kind, std::move(message)};
}

ErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorKind::Dns;
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Refused;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::TooLarge;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::TooManyRedirects;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Cancelled;
    default:
      return ErrorKind::Protocol;
  }
}

// The handles of one request, released in the order libcurl asks for.
struct Handles {
  const curl::Api& api;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;

  explicit Handles(const curl::Api& a) : api(a), easy(a.easyInit()), multi(a.multiInit()) {}
  ~Handles() {
    if (added) api.multiRemoveHandle(multi, easy);
    if (easy != nullptr) api.easyCleanup(easy);
    if (multi != nullptr) api.multiCleanup(multi);
    api.slistFreeAll(headers);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
};

struct Body {
  std::string bytes;
  std::size_t cap = 0;
  bool overflow = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t length = size * count;
  if (length > body->cap - body->bytes.size()) {
    body->overflow = true;
    return 0;  // anything but `length` ends the transfer with CURLE_WRITE_ERROR
  }
  body->bytes.append(data, length);
  return length;
}

// The connection's socket, close-on-exec: libcurl makes it with a plain socket(), which a program
// another thread starts meanwhile would inherit. The socket pairs the libcurl of Debian 12 (7.88)
// makes for curl_multi_wakeup and its resolver thread are not close-on-exec, and no option reaches
// them; the platform's launcher closes every descriptor above standard error in the child.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

long milliseconds(std::chrono::milliseconds duration) {
  // 0 means "no time-out" to libcurl.
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(duration.count(), 1));
}

}  // namespace

std::string_view describe(ErrorKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

Result<Reply> get(const std::string& url, const RequestOptions& options) {
  // Checked first, so that libcurl's complaints later (a broken redirect, an HTTP/0.9 answer) are the
  // server's fault, never the caller's.
  const Result<Url> parsed = parseUrl(url);
  if (!parsed.ok()) return parsed.error();
  const curl::Api& api = *curl::library().value();

  Handles handles(api);
  if (handles.easy == nullptr || handles.multi == nullptr) return makeError(ErrorKind::Protocol, "out of memory");
  for (const auto& [name, value] : options.headers) {
    curl_slist* appended = api.slistAppend(handles.headers, (name + ": " + value).c_str());
    if (appended == nullptr) return makeError(ErrorKind::Protocol, "out of memory");
    handles.headers = appended;
  }

  Body body;
  body.cap = options.maxBodyBytes;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* easy = handles.easy;
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption which, auto value) {
    if (set == CURLE_OK) set = api.easySetopt(easy, which, value);
  };
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_HTTPGET, 1L);
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, options.maxRedirects > 0 ? 1L : 0L);
  option(CURLOPT_MAXREDIRS, static_cast<long>(std::max(options.maxRedirects, 0)));
  option(CURLOPT_NOSIGNAL, 1L);  // no SIGALRM around name look-ups: other threads run
  option(CURLOPT_CONNECTTIMEOUT_MS, milliseconds(options.connectTimeout));
  option(CURLOPT_TIMEOUT_MS, milliseconds(options.totalTimeout));
  // A body whose announced length is over the cap is refused before any of it is read.
  option(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::size_t>(options.maxBodyBytes, INT64_MAX)));
  option(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  option(CURLOPT_WRITEFUNCTION, &onBody);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  option(CURLOPT_ERRORBUFFER, static_cast<char*>(detail));
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) {
    option(CURLOPT_CAINFO, options.caFile.c_str());
    option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));  // trust that file alone
  }
  if (handles.headers != nullptr) option(CURLOPT_HTTPHEADER, handles.headers);
  if (set != CURLE_OK) return makeError(ErrorKind::Protocol, api.easyStrerror(set));

  CURLMcode state = api.multiAddHandle(handles.multi, easy);
  if (state != CURLM_OK) return makeError(ErrorKind::Protocol, api.multiStrerror(state));
  handles.added = true;

  const CancelScope scope(options.cancel, handles.multi);
  int running = 1;
  while (!scope.cancelled()) {
    state = api.multiPerform(handles.multi, &running);
    if (state != CURLM_OK || running == 0) break;
    state = api.multiPoll(handles.multi, nullptr, 0, kPollMilliseconds, nullptr);
    if (state != CURLM_OK) break;
  }
  if (running != 0 && scope.cancelled()) return makeError(ErrorKind::Cancelled);
  if (state != CURLM_OK) return makeError(ErrorKind::Protocol, api.multiStrerror(state));

  std::optional<CURLcode> result;
  int left = 0;
  while (CURLMsg* message = api.multiInfoRead(handles.multi, &left)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  if (!result) return makeError(ErrorKind::Protocol, "the transfer ended without a result");
  if (body.overflow || *result == CURLE_FILESIZE_EXCEEDED) {
    return makeError(ErrorKind::TooLarge, "the body is longer than " + std::to_string(options.maxBodyBytes) + " bytes");
  }
  if (*result != CURLE_OK) return makeError(kindOf(*result), detail[0] != '\0' ? detail : api.easyStrerror(*result));

  long status = 0;
  api.easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return Reply{static_cast<int>(status), std::move(body.bytes)};
}

HttpClient& HttpClient::shared() {
  class Live : public HttpClient {
   public:
    Result<Reply> get(const std::string& url, const RequestOptions& options) override { return http::get(url, options); }
  };
  static Live client;
  return client;
}

}  // namespace platform::http
