/*
 * Performs blocking HTTP requests for the tests through libcurl. perform() sets up the client's
 * one easy handle, lets the two callbacks fill a reply during the transfer, then adds any error
 * text, the status and the count of new connections. The handle lives as long as its client, so
 * later requests can reuse a connection, while fetch() and httpRequest() make a new client per
 * call. As the handle is shared state, a client must serve one thread at a time.
 */
#include "tests/support/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <mutex>

namespace testsupport {
namespace {

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Gets one header line per call, not NUL-terminated: "X-A: 1\r\n" is stored as "X-A" and "1", and
// the blank line that ends the headers has no colon, so it is skipped.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& headers = static_cast<HttpReply*>(user)->headers;
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) headers.clear();  // a new response (after 100 Continue)
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

}  // namespace

// Names match in any case; of a repeated header only the first value is returned.
std::optional<std::string> HttpReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

HttpClient::HttpClient() {
  // curl_global_init is not thread-safe; tests start clients on several threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpReply HttpClient::perform(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(curl_);
  HttpReply reply;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps "/../" in the path, which libcurl would otherwise resolve before sending.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // The handle keeps options from its previous request: each one is set every time.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    if (request.body) {
      // libcurl doesn't copy these bytes, so the request must outlive the transfer; the explicit
      // size lets a body contain NULs.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    // Changes only the method word: a PUT with a body still travels as libcurl's POST.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  const bool verify = !request.caFile.empty();
  if (verify) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_slist* list = nullptr;
  for (const auto& header : request.headers) list = curl_slist_append(list, header.c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) reply.error = error[0] ? error : curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &reply.newConnections);
  // The list and the error buffer end with this call, so the lasting handle must drop its pointers
  // to them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  return reply;
}

HttpReply fetch(const HttpRequest& request) {
  HttpClient client;
  return client.perform(request);
}

HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers, long timeoutSeconds) {
  HttpRequest request{.url = url, .method = method, .headers = headers, .timeoutSeconds = timeoutSeconds};
  // An empty POST or PUT still gets a body, of length 0, which keeps perform() off its HTTPGET
  // branch.
  if (!body.empty() || method == "POST" || method == "PUT") request.body = body;
  return fetch(request);
}

}  // namespace testsupport
