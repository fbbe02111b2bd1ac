// The HTTP client against real servers on 127.0.0.1: the project's own server (plain and TLS) for
// well-formed answers, a raw socket server for silence and broken answers.
#include "platform/http_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_server.h"
#include "platform/linux/http_client/curl_library.h"
#include "tests/platform/http_client/raw_server.h"

namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httpclienttest::RawServer;
using Clock = std::chrono::steady_clock;

// Serves failure messages for both outcomes: an unexpected success shows its status, an unexpected
// failure its error message.
std::string text(const http::Result<http::Reply>& result) {
  return result.ok() ? "status " + std::to_string(result->status) : result.error().message;
}

// The project's server on 127.0.0.1 with the routes the tests ask for.
class LocalServer {
 public:
  // Without an identity the server speaks plain HTTP. The routes are added before the start, so no
  // request can arrive ahead of its handler.
  explicit LocalServer(http::TlsIdentityPtr identity = nullptr) : server_(http::Server::create(std::move(identity))) {
    // The handler records what it received for lastRequest(). The lock is needed because the test
    // reads these fields from its own thread while the server runs handlers.
    route("picture", [this](const http::Request& request) {
      std::lock_guard lock(mutex_);
      lastTarget_ = request.target;
      lastContentType_ = request.header("Content-Type").value_or("");
      return http::Response::text(200, "OK", "picture bytes");
    });
    route("missing", [](const http::Request&) { return http::Response::text(404, "Not Found", "no such policy"); });
    route("broken", [](const http::Request&) { return http::Response::text(500, "Internal Server Error", "oops"); });
    route("empty", [](const http::Request&) { return http::Response::text(204, "No Content"); });
    route("hop", [](const http::Request&) { return redirect("/picture"); });
    route("loop", [](const http::Request&) { return redirect("/loop"); });
    // The body length is the number after "=": "/big?size=1001" gives 1001 bytes. Without an "="
    // the search result plus one wraps to 0, stoul gets the whole target and throws, so callers
    // must pass a size.
    route("big", [](const http::Request& request) {
      const auto size = std::stoul(request.target.substr(request.target.find('=') + 1));
      return http::Response::text(200, "OK", std::string(size, 'b'));
    });
    // Port 0 lets the system pick a free port, which url() reads back from the server. A
    // constructor cannot return the error, so it is thrown.
    const auto error = server_->start(0, "127.0.0.1");
    if (error) throw std::runtime_error("the local server did not start: " + *error);
  }
  // The server is stopped while all members still exist. server_ is declared first and therefore
  // destroyed last, after the mutex and strings that the picture handler uses.
  ~LocalServer() { server_->stop(); }

  std::string url(const std::string& path) const {
    return std::string(server_->isSecure() ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port()) +
           path;
  }
  // Both values are copied under one lock, so they belong to the same request.
  std::pair<std::string, std::string> lastRequest() {
    std::lock_guard lock(mutex_);
    return {lastTarget_, lastContentType_};
  }

 private:
  // The location is only a path, so the client has to resolve it against the URL it asked for;
  // that keeps the scheme and the port chosen at start.
  static http::Response redirect(const std::string& location) {
    http::Response response = http::Response::text(302, "Found", "moved");
    response.setHeader("Location", location);
    return response;
  }
  // Wraps a handler that always answers into the optional form the server takes. The lambda holds
  // its own copy of the handler, because the argument is gone when route() returns.
  void route(const std::string& path, std::function<http::Response(const http::Request&)> handler) {
    server_->addRoute("GET", path, [handler](const http::Request& request) -> std::optional<http::Response> {
      return handler(request);
    });
  }

  std::unique_ptr<http::Server> server_;
  std::mutex mutex_;
  std::string lastTarget_;
  std::string lastContentType_;
};

// --- Answers of a well-behaved server ---

class HttpClientGet : public ::testing::Test {
 protected:
  // One server serves the whole suite, so what it recorded survives from test to test;
  // lastRequest() means something only after a /picture request of the same test.
  static void SetUpTestSuite() { server = new LocalServer; }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static inline LocalServer* server = nullptr;
};

TEST_F(HttpClientGet, StatusAndBodyArePassedThrough) {
  const struct {
    const char* path;
    int status;
    // No value leaves the body unchecked: /nowhere has no route, and only the status of the
    // server's own 404 matters here.
    std::optional<std::string> body;
  } cases[] = {
      {"/picture", 200, "picture bytes"}, {"/missing", 404, "no such policy"}, {"/broken", 500, "oops"},
      {"/empty", 204, ""},                {"/nowhere", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = http::get(server->url(c.path));
    // A 404 or 500 is still an ok result, as ok() speaks of the transfer and not of the status.
    // The assertion also has to come before result-> is used.
    ASSERT_TRUE(result.ok()) << c.path << ": " << text(result);
    EXPECT_EQ(result->status, c.status) << c.path;
    if (c.body) {
      EXPECT_EQ(result->body, *c.body) << c.path;
    }
  }
}

TEST_F(HttpClientGet, QueryAndHeadersReachTheServerAsGiven) {
  http::RequestOptions options;
  options.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The query mixes upper and lower case and digits, so any re-encoding or change of case on the
  // way would show in the recorded target.
  const auto result = http::get(server->url("/picture?encData=ABC0123abcdef"), options);
  ASSERT_TRUE(result.ok()) << text(result);
  EXPECT_EQ(server->lastRequest(),
            std::make_pair(std::string("/picture?encData=ABC0123abcdef"), std::string("application/x-www-form-urlencoded")));
}

TEST_F(HttpClientGet, RedirectsAreFollowedWithinTheBound) {
  // /hop needs exactly one redirect, so a bound of 1 is enough. With 0 the 302 itself is the reply
  // and not an error, whereas /loop goes past its bound of 3 and fails.
  const struct {
    const char* path;
    int maxRedirects;
    std::optional<int> status;  // none: fails with too many redirects
  } cases[] = {{"/hop", 5, 200}, {"/hop", 1, 200}, {"/hop", 0, 302}, {"/loop", 3, std::nullopt}};
  for (const auto& c : cases) {
    http::RequestOptions options;
    options.maxRedirects = c.maxRedirects;
    const auto result = http::get(server->url(c.path), options);
    const std::string label = std::string(c.path) + " with " + std::to_string(c.maxRedirects);
    if (c.status) {
      ASSERT_TRUE(result.ok()) << label << ": " << text(result);
      EXPECT_EQ(result->status, *c.status) << label;
    } else {
      ASSERT_FALSE(result.ok()) << label;
      EXPECT_EQ(result.error().kind, http::ErrorKind::TooManyRedirects) << label;
    }
  }
}

// The cap holds whether the server announces the length (refused up front) or not (cut off while
// reading), at one byte under, at and over it, and for a body that never ends.
TEST_F(HttpClientGet, BodiesOverTheCapAreRefused) {
  constexpr std::size_t kCap = 1000;
  // The answer has no Content-Length, so the body ends where the connection closes and the client
  // cannot know the size beforehand.
  const auto unannounced = [](std::size_t size) {
    return RawServer::reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(size, 'u'));
  };
  const struct {
    const char* label;
    std::size_t size;  // body length; 0: endless
    bool announced;
    bool fits;
  } cases[] = {
      {"announced, under", kCap - 1, true, true},    {"announced, at", kCap, true, true},
      {"announced, over", kCap + 1, true, false},    {"unannounced, under", kCap - 1, false, true},
      {"unannounced, at", kCap, false, true},        {"unannounced, over", kCap + 1, false, false},
      {"endless", 0, false, false},
  };
  for (const auto& c : cases) {
    // Declared outside the if so that the raw server is still alive during the request below. It
    // stays empty for announced rows, which use the shared server's /big route.
    std::optional<RawServer> raw;
    std::string url = server->url("/big?size=" + std::to_string(c.size));
    if (!c.announced) {
      raw.emplace(c.size > 0 ? unannounced(c.size) : RawServer::endless("HTTP/1.1 200 OK\r\n\r\n"));
      url = raw->url("/big");
    }
    http::RequestOptions options;
    // The cap is inclusive: 999 and 1000 bytes pass, 1001 fail. In the endless row it is the cap
    // that has to end the transfer with TooLarge, since the body never does.
    options.maxBodyBytes = kCap;
    const auto result = http::get(url, options);
    if (c.fits) {
      ASSERT_TRUE(result.ok()) << c.label << ": " << text(result);
      EXPECT_EQ(result->body.size(), c.size) << c.label;
    } else {
      ASSERT_FALSE(result.ok()) << c.label;
      EXPECT_EQ(result.error().kind, http::ErrorKind::TooLarge) << c.label << ": " << text(result);
    }
  }
}

// --- The connection's socket ---

// Whether this process's socket whose local port is `port` is close-on-exec; none when there is none.
std::optional<bool> ownSocketIsCloseOnExec(int port) {
  // The entries are this process's open descriptors, named by number. Those that are no sockets
  // make getsockname fail and are passed over.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The port is stored in network byte order, hence ntohs. Comparing the local port finds the
    // client's end only: the server's end of the same connection has the server's port as its
    // local one.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
  }
  return std::nullopt;
}

TEST(HttpClientSocket, TheConnectionIsCloseOnExec) {
  // A program another thread starts while a request runs must not hold the connection. Looked at
  // by the server while the request waits for its answer: 1 close-on-exec, 0 not, -1 not found.
  std::atomic<int> closeOnExec{-1};
  // The handler runs in the same process as the client, so the client's descriptor is visible to
  // it. The peer's port, seen from here, is the local port of the client's socket.
  RawServer server([&](int socket, const std::atomic<bool>& stopping) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      if (const auto flag = ownSocketIsCloseOnExec(ntohs(peer.sin_port))) closeOnExec = *flag ? 1 : 0;
    }
    // reply() returns a handler, which is called here with this connection. It must come after the
    // check, because once answered the client may close the socket and the lookup would find
    // nothing.
    RawServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")(socket, stopping);
  });
  const auto result = http::get(server.url("/"));
  ASSERT_TRUE(result.ok()) << text(result);
  EXPECT_EQ(closeOnExec, 1) << "-1: the client's end of the connection was not found";
}

// --- Servers that misbehave, and no server at all ---

TEST(HttpClientFailure, BrokenAnswersFailAsValues) {
  // Each answer breaks HTTP at a different point. "2OO" is spelled with letters, the short body
  // brings 9 of its 100 announced bytes, and the endless header runs to 512 KiB without a line
  // end.
  const struct {
    const char* label;
    std::string answer;
  } cases[] = {
      {"no word", ""},
      {"not HTTP", "hello there\r\n\r\n"},
      {"bad status line", "HTTP/1.1 2OO OK\r\n\r\n"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"endless header", "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(512 * 1024, 'h')},
  };
  for (const auto& c : cases) {
    RawServer raw(RawServer::reply(c.answer));
    const auto result = http::get(raw.url("/"));
    ASSERT_FALSE(result.ok()) << c.label << ": " << text(result);
    EXPECT_EQ(result.error().kind, http::ErrorKind::Protocol) << c.label << ": " << text(result);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(result.error().message.rfind("transfer failed: ", 0), 0u) << c.label << ": " << text(result);
  }
}

TEST(HttpClientFailure, ClosedPortIsRefused) {
  // Bound but not listening: the port stays ours and every connect gets a reset.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so bind picks a free one and getsockname below reports which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto result = http::get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  ::close(socket);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, http::ErrorKind::Refused) << text(result);
}

TEST(HttpClientFailure, SilentServerTimesOut) {
  RawServer silent(RawServer::silence());
  http::RequestOptions options;
  // The server never answers, so only this limit can end the request. The lower bound of 250 ms
  // shows that the client really waited; the upper one leaves ample room for a slow machine.
  options.totalTimeout = 300ms;
  const auto start = Clock::now();
  const auto result = http::get(silent.url("/"), options);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, http::ErrorKind::Timeout) << text(result);
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 10s) << "the time-out was not honoured";
}

TEST(HttpClientFailure, WhatIsNoHttpUrlIsNotFetched) {
  for (const std::string& url : {std::string("ftp://127.0.0.1/x"), std::string("file:///etc/hostname"),
                                 std::string("127.0.0.1/x"), std::string("http://127.0.0.1/\0x", 19)}) {
    const auto result = http::get(url);
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error().kind, http::ErrorKind::InvalidUrl) << url << ": " << text(result);
  }
}

// --- Cancelling ---

TEST(HttpClientCancel, CancelFromAnotherThreadEndsEveryRequestOfTheToken) {
  RawServer silent(RawServer::silence());
  http::CancelToken token;
  http::RequestOptions options;
  // Far longer than the 10 s allowed below, so a request that ends in time was ended by the cancel
  // and not by its time-out.
  options.totalTimeout = 60s;
  options.cancel = &token;
  // Each thread writes only its own slot, and the slots are read after both joins, so no lock is
  // needed.
  std::optional<http::Result<http::Reply>> results[2];
  std::thread first([&] { results[0] = http::get(silent.url("/a"), options); });
  std::thread second([&] { results[1] = http::get(silent.url("/b"), options); });
  const auto deadline = Clock::now() + 10s;
  while (silent.connections() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // One connection is enough to go on. If the second request has not started yet, it meets a token
  // that is already cancelled and must fail in the same way.
  const auto start = Clock::now();
  token.cancel();
  first.join();
  second.join();
  EXPECT_LT(Clock::now() - start, 10s) << "the cancel was not noticed";
  EXPECT_TRUE(token.isCancelled());
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().kind, http::ErrorKind::Cancelled) << text(*result);
  }
}

TEST(HttpClientCancel, CancelledTokenFailsAtOnceWithoutConnecting) {
  // This server would answer properly, so the failure can come only from the token; the count of 0
  // connections at the end shows it was checked before connecting.
  RawServer server(RawServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"));
  http::CancelToken token;
  token.cancel();
  http::RequestOptions options;
  options.cancel = &token;
  const auto result = http::get(server.url("/"), options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, http::ErrorKind::Cancelled);
  EXPECT_EQ(result.error().message, "cancelled");
  EXPECT_EQ(server.connections(), 0);
}

// --- TLS ---

// Self-signed identities made with the openssl tool: "trusted" names 127.0.0.1 and localhost,
// "misnamed" only another host.
class HttpClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a literal.
    char pattern[] = "/tmp/http-client-tls-XXXXXX";
    dir = ::mkdtemp(pattern);
    // Both identities must exist before either server is made. SetUp can therefore look at trusted
    // alone to decide for both.
    if (makeIdentity("trusted", "DNS:localhost,IP:127.0.0.1") && makeIdentity("misnamed", "DNS:elsewhere.invalid")) {
      trusted = new LocalServer(http::loadIdentityP12(dir / "trusted.p12", "secret"));
      misnamed = new LocalServer(http::loadIdentityP12(dir / "misnamed.p12", "secret"));
    }
  }
  // Also runs when the tests were skipped; deleting the null pointers then does nothing.
  static void TearDownTestSuite() {
    delete trusted;
    delete misnamed;
    trusted = misnamed = nullptr;
    fs::remove_all(dir);
  }
  void SetUp() override {
    if (trusted == nullptr) GTEST_SKIP() << "the openssl tool could not make the test identities";
  }

  // Makes a key and a self-signed certificate, then packs both into the .p12 a server loads. The
  // .pem stays behind for the tests to use as CA file. The && makes the result 0 only when both
  // steps succeed, so a missing tool gives false.
  static bool makeIdentity(const std::string& name, const std::string& names) {
    const std::string base = (dir / name).string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
        " -addext subjectAltName=" + names + " -keyout '" + base + ".key' -out '" + base +
        ".pem' 2>/dev/null && openssl pkcs12 -export -inkey '" + base + ".key' -in '" + base +
        ".pem' -passout pass:secret -out '" + base + ".p12'";
    return std::system(command.c_str()) == 0;
  }

  static inline fs::path dir;
  static inline LocalServer* trusted = nullptr;
  static inline LocalServer* misnamed = nullptr;
};

TEST_F(HttpClientTls, OnlyATrustedCertificateForTheHostIsAccepted) {
  // Each refused row fails for its own reason. The misnamed server is the telling one: its
  // certificate is given as trusted, so only the host name check can refuse it. A missing CA file
  // must fail too, not fall back to other trust.
  const struct {
    const char* label;
    LocalServer* server;
    std::string caFile;
    bool accepted;
  } cases[] = {
      {"system trust store", trusted, "", false},
      {"another certificate trusted", trusted, (dir / "misnamed.pem").string(), false},
      {"CA file missing", trusted, (dir / "absent.pem").string(), false},
      {"certificate for another host", misnamed, (dir / "misnamed.pem").string(), false},
      {"trusted and named", trusted, (dir / "trusted.pem").string(), true},
  };
  for (const auto& c : cases) {
    http::RequestOptions options;
    options.caFile = c.caFile;
    const auto result = http::get(c.server->url("/picture"), options);
    if (c.accepted) {
      ASSERT_TRUE(result.ok()) << c.label << ": " << text(result);
      EXPECT_EQ(result->body, "picture bytes");
    } else {
      ASSERT_FALSE(result.ok()) << c.label;
      EXPECT_EQ(result.error().kind, http::ErrorKind::Tls) << c.label << ": " << text(result);
    }
  }
}

// --- The library ---

bool libcurlLoaded() {
  // RTLD_NOLOAD gives a handle only when the library is already in the process, so asking does not
  // load it. A handle obtained this way adds a reference, which dlclose gives back.
  void* library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  if (library != nullptr) dlclose(library);
  return library != nullptr;
}

// Exits with 0 when libcurl comes into the process with the first URL check, not before.
[[noreturn]] void checkFirstUseLoading() {
  // Has to be read before the URL check, which is the call expected to load the library.
  const bool before = libcurlLoaded();
  const bool valid = http::isValidUrl("http://127.0.0.1/");
  // Leaves at once, without exit handlers or static destructors; the code is 0 only when all three
  // conditions hold.
  std::_Exit(!before && valid && libcurlLoaded() ? 0 : 1);
}

TEST(HttpClientLibrary, LibcurlIsLoadedOnFirstUseOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the check runs in a fresh process
  // A child that was merely forked would inherit a libcurl loaded by earlier tests, and the "not
  // before" half of the check would fail.
  EXPECT_EXIT(checkFirstUseLoading(), ::testing::ExitedWithCode(0), "");
}

TEST(HttpClientLibrary, MissingLibraryIsAnErrorThatNamesIt) {
  // Loading a name that does not exist has to come back as a value, with the name in the message.
  // The message is searched and not compared whole, so other text may surround that part.
  const auto result = http::curl::load("libwardhost-absent.so.4");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, http::ErrorKind::LibraryMissing);
  EXPECT_NE(result.error().message.find("libcurl missing: libwardhost-absent.so.4"), std::string::npos)
      << result.error().message;
}

}  // namespace
