/*
 * Drives a server from the client side at several levels: whole HTTP requests through libcurl, raw
 * bytes over a loopback socket, and WebSocket messages over plain TCP or TLS. Failures come back
 * as values (a curl code, false, an empty optional or an error text), so a test can assert on
 * them. The curl handle, the socket and the WebSocket stream each live as long as their object,
 * and state such as a reusable connection or a seen close carries over between calls. A WebSocket
 * must be connected before it can send or receive.
 */
#include "test_clients.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <variant>

namespace httptest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so it needs a writable buffer, not a literal.
  std::string pattern = (std::filesystem::temp_directory_path() / "httptest-XXXXXX").string();
  path = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string TempDir::file(const std::string& name, const std::string& content) const {
  const auto full = std::filesystem::path(path) / name;
  // A name such as "sub/a.txt" needs its folder first, because ofstream creates none. The
  // temporary stream closes at the end of its statement, so the content is written before the path
  // is returned.
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full.string();
}

namespace {

// libcurl calls this once per piece of the body. Returning anything but the full byte count would
// abort the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
  if (line.rfind("HTTP/", 0) == 0) headers.clear();  // a new response (after 100 Continue)
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // When a header is repeated, the last value wins.
    headers[name] = value;
  }
  return size * count;
}

}  // namespace

Curl::Curl() : handle_(curl_easy_init()) {}
Curl::~Curl() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

// Options stay set on the handle from one call to the next, so what an earlier request switched on
// has to be switched back here. The strings and the body are only read during the call.
CurlResponse Curl::perform(const CurlRequest& request) {
  CURL* curl = static_cast<CURL*>(handle_);
  CurlResponse response;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps "/../" in the path, which libcurl would otherwise resolve before sending.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  // NOBODY stops libcurl from waiting for the body that the Content-Length of a HEAD answer
  // announces.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    // The explicit size lets a body contain NUL bytes; without it libcurl would measure with
    // strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method != "HEAD") {
    // Takes the handle out of POST mode, or a GET after a POST would send a body again.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  curl_slist* list = nullptr;
  for (const auto& header : request.headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  response.curlCode = curl_easy_perform(curl);
  response.curlError = error;
  // Stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // 0 means that the request went over a connection kept from an earlier one.
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &response.newConnections);
  // libcurl keeps only the pointer, so the list must outlive the transfer and be detached before
  // it is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  return response;
}

// A new handle has no kept connection, so nothing is reused between calls.
CurlResponse fetch(const CurlRequest& request) {
  Curl curl;
  return curl.perform(request);
}

RawClient::RawClient(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // The constructor does not throw; connected() tells the failure by this value.
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part: if 4 of 10 bytes go out, the next round sends the other 6
    // from offset 4. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawClient::readUntilClosed(std::chrono::milliseconds deadline, std::size_t limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Checked before each read, so the result can pass the limit by up to 4095 bytes.
  while (out.size() < limit) {
    // Worked out anew each round, so a peer that trickles bytes cannot stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

bool RawClient::waitClosed(std::chrono::milliseconds deadline) {
  // The bytes read on the way are thrown away.
  readUntilClosed(deadline, SIZE_MAX);
  return closed_;
}

std::optional<Identity> makeIdentity(const std::string& dir) {
  Identity identity;
  identity.passphrase = "test-passphrase";
  const std::string key = dir + "/key.pem";
  identity.pem = dir + "/cert.pem";
  identity.p12 = dir + "/identity.p12";
  identity.legacyP12 = dir + "/legacy.p12";
  identity.der = dir + "/cert.der";
  const std::string quiet = " >/dev/null 2>&1";
  // The order matters: the first command writes the key and certificate that the others read. A
  // tool without the -legacy option fails the third, and then there is no identity at all.
  const std::vector<std::string> commands = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + identity.pem +
          " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" + quiet,
      "openssl pkcs12 -export -in " + identity.pem + " -inkey " + key + " -out " + identity.p12 +
          " -passout pass:" + identity.passphrase + quiet,
      "openssl pkcs12 -export -legacy -in " + identity.pem + " -inkey " + key + " -out " + identity.legacyP12 +
          " -passout pass:" + identity.passphrase + quiet,
      "openssl x509 -in " + identity.pem + " -outform der -out " + identity.der + quiet,
  };
  for (const auto& command : commands) {
    if (std::system(command.c_str()) != 0) return std::nullopt;
  }
  return identity;
}

// Members are destroyed in reverse order, so the stream goes before the TLS context and the
// io_context it refers to.
struct WsClient::Impl {
  net::io_context context;
  std::optional<net::ssl::context> tls;
  std::variant<std::monostate, websocket::stream<beast::tcp_stream>,
               websocket::stream<beast::ssl_stream<beast::tcp_stream>>>
      stream;
  beast::flat_buffer buffer;

  template <class F>
  auto with(F&& f) {
    // Both stream types must give the same return type, which is why callers with no result return
    // 0.
    return std::visit(
        [&](auto& s) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            throw std::runtime_error("not connected");
            return f(std::get<1>(stream));  // for the return type only
          } else {
            return f(s);
          }
        },
        stream);
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

std::optional<std::string> WsClient::connect(unsigned short port, const std::string& path,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             const std::string& caFile) {
  try {
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    // Runs inside the WebSocket handshake, when the upgrade request is built, so it must be set
    // before that.
    const auto decorate = [headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    };
    if (caFile.empty()) {
      auto& ws = impl_->stream.emplace<1>(impl_->context);
      beast::get_lowest_layer(ws).connect(endpoint);
      ws.set_option(websocket::stream_base::decorator(decorate));
      ws.handshake("localhost:" + std::to_string(port), path);
    } else {
      impl_->tls.emplace(net::ssl::context::tls_client);
      impl_->tls->load_verify_file(caFile);
      impl_->tls->set_verify_mode(net::ssl::verify_peer);
      auto& ws = impl_->stream.emplace<2>(impl_->context, *impl_->tls);
      // Each handshake runs over the layer below it: TCP, then TLS, then WebSocket.
      beast::get_lowest_layer(ws).connect(endpoint);
      ws.next_layer().handshake(net::ssl::stream_base::client);
      ws.set_option(websocket::stream_base::decorator(decorate));
      ws.handshake("localhost:" + std::to_string(port), path);
    }
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

bool WsClient::send(const WsMessage& message) {
  try {
    impl_->with([&](auto& ws) {
      ws.binary(message.binary);
      ws.write(net::buffer(message.data));
      return 0;
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<WsMessage> WsClient::receive(std::string* error) {
  try {
    return impl_->with([&](auto& ws) {
      bool done = false;
      boost::system::error_code result;
      // An asynchronous read, run by hand below, because a blocking one could not be given up
      // after 20 seconds.
      ws.async_read(impl_->buffer, [&](boost::system::error_code ec, std::size_t) {
        result = ec;
        done = true;
      });
      // A context that ran out of work stays stopped; without this the next run would return at
      // once.
      impl_->context.restart();
      impl_->context.run_for(std::chrono::seconds(20));
      if (!done) {
        // The pending handler refers to locals of this call. Closing the socket cancels the read,
        // and the run below lets the handler finish before they go out of scope.
        beast::get_lowest_layer(ws).close();
        impl_->context.restart();
        impl_->context.run();
        if (error) *error = "timed out";
        return std::optional<WsMessage>();
      }
      if (result) {
        if (error) *error = result.message();
        return std::optional<WsMessage>();
      }
      WsMessage message{!ws.got_text(), beast::buffers_to_string(impl_->buffer.data())};
      // Otherwise the next message would be appended behind this one.
      impl_->buffer.consume(impl_->buffer.size());
      return std::optional<WsMessage>(std::move(message));
    });
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

void WsClient::close() {
  try {
    impl_->with([&](auto& ws) {
      ws.close(websocket::close_code::normal);
      return 0;
    });
  } catch (const std::exception&) {
  }
}

}  // namespace httptest
