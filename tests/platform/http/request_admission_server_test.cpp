// The Host and Origin checks on a real listening server: raw sockets, libcurl and a Beast
// WebSocket client send the values a browser, a rebinding page or a stray client would. A refused
// request reaches no chain handler, route or served file, and its connection closes after the
// answer; the refusals are logged once a second at most.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_fixtures.h"
#include "platform/http_server.h"
#include "tests/support/http_client.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace {

using namespace platform::http;
using namespace httptest;
using testsupport::eventually;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Starts a server on a free loopback port, sends it hand-written requests, and judges them by the
// answers and by counters that tell how far each request got. A test calls makeServer, sets the
// checks it wants, then calls start, which records the port that valid Host and Origin values must
// carry. The helpers twice and upgrade each open a connection of their own and return the answer
// with whether the server closed. The counters are atomic because the server's thread raises them
// while the test reads them.
const bool kLogsCaptured = testsupport::captureLogLines("request_admission_server_test");

// Carries neither Host nor Origin, which are what the cases vary, and ends after its last header:
// upgrade() adds the blank line.
constexpr const char* kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

// Counts the answers in a connection's byte stream. The search resumes one byte after each hit, so
// a reply holding two "HTTP/1.1 200 OK" status lines gives 2.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

class CountingSockets : public WebSocketDelegate {
 public:
  // Counts only; the socket is not kept here.
  void webSocketDidConnect(const std::shared_ptr<WebSocket>&, const Request&) override { ++connects; }
  std::atomic<int> connects{0};
};

// A server whose chain handler, route and served folder count what reaches them.
class Admission : public ::testing::Test {
 protected:
  // The handlers capture `this` and the delegate is a fixture member, so the server must not
  // outlive the fixture. The tests keep it in a local variable, which is destroyed before the
  // fixture's members.
  std::unique_ptr<Server> makeServer(TlsIdentityPtr identity = nullptr) {
    testsupport::writeFile(files_.path() + "/index.html", "<p>page</p>");
    auto server = Server::create(std::move(identity));
    server->setWebSocketDelegate(&sockets_);
    server->addRoute("GET", "hello", [this](const Request&) -> std::optional<Response> {
      ++routed_;
      return Response::text(200, "OK", "hello");
    });
    server->addRoute("POST", "hello", [this](const Request&) -> std::optional<Response> {
      ++routed_;
      return Response::text(200, "OK", "hello");
    });
    server->serveDirectory(files_.path(), "/files", "index.html");
    // Placed at the front, it counts the request and passes it on unchanged, so the answer still
    // comes from whatever follows in the chain.
    server->insertHandler(0, [this](const Request& request, const Next& next) {
      ++chained_;
      return next(request);
    });
    return server;
  }
  void start(Server& server) {
    // Port 0 lets the system choose, so the number is known only afterwards. A result that tests
    // true means the start failed.
    ASSERT_FALSE(server.start(0, "localhost"));
    port_ = std::to_string(server.port());
  }
  // `head` (request line and headers, without the blank line) sent twice on one connection, the
  // second time asking to close: every answer that came, and whether the server closed.
  std::pair<std::string, bool> twice(const std::string& head, Server& server) {
    // `head` must end with the line break of its last header. The first request leaves the
    // connection open, as HTTP/1.1 does by default, and the second ends it, so reading stops at
    // the close without waiting the 20 seconds out.
    RawClient client(server.port());
    // EXPECT and not ASSERT, because an ASSERT macro returns without a value, which a function
    // returning a pair cannot do.
    EXPECT_TRUE(client.send(head + "\r\n" + head + "Connection: close\r\n\r\n"));
    const std::string reply = client.readUntilClosed(20s);
    return {reply, client.closedByPeer()};
  }
  // A WebSocket upgrade: the answer's first bytes, or all of it and whether the server closed.
  std::pair<std::string, bool> upgrade(const std::string& headers, Server& server) {
    RawClient client(server.port());
    EXPECT_TRUE(client.send("GET /socket HTTP/1.1\r\n" + headers + kUpgrade + "\r\n"));
    // "HTTP/1.1 101" is 12 bytes long. An accepted upgrade stays open, so reading on for the close
    // would take the whole deadline; any other answer is read to its end below and appended to
    // these bytes.
    std::string reply = client.readUntilClosed(20s, 12);
    if (reply.rfind("HTTP/1.1 101", 0) == 0) return {reply, false};
    reply += client.readUntilClosed(20s);
    return {reply, client.closedByPeer()};
  }

  TempDir files_;
  CountingSockets sockets_;
  // Raised by the GET and the POST route alike; served files and upgrades do not touch it.
  std::atomic<int> routed_{0};
  std::atomic<int> chained_{0};
  // Set by start(), as text for building headers. Strings that contain it must be put together
  // after that call.
  std::string port_;
};

TEST_F(Admission, HostsOtherThanTheServicesOwnGet421AndTheConnectionCloses) {
  auto server = makeServer();
  server->setRequireServiceHost(true);
  start(*server);
  // A neighbouring port that is surely not this server's: 40000 gives 40001, and 65535, which has
  // no successor, gives 1.
  const std::string other = std::to_string(server->port() == 65535 ? 1 : server->port() + 1);
  const struct {
    std::optional<std::string> host;  // none: no Host header
    bool allowed;
  } cases[] = {
      {"localhost:" + port_, true},
      {"127.0.0.1:" + port_, true},
      {"[::1]:" + port_, true},
      {"LOCALHOST:" + port_, true},
      {"LocalHost:" + port_, true},
      {"localhost", false},
      {"127.0.0.1", false},
      {"[::1]", false},
      {"localhost:" + other, false},
      {"evil.example:" + port_, false},
      {"evil.example", false},
      {"localhost.evil.example:" + port_, false},
      {"127.0.0.1.evil.example:" + port_, false},
      {"[0:0:0:0:0:0:0:1]:" + port_, false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? "Host: " + *c.host : "no Host");
    const std::string hostLine = c.host ? "Host: " + *c.host + "\r\n" : "";
    // The counters run on through the whole table, so each case compares with their values at its
    // own beginning.
    const int chainedBefore = chained_, routedBefore = routed_, connectsBefore = sockets_.connects;

    const auto [plain, plainClosed] = twice("GET /hello HTTP/1.1\r\n" + hostLine, *server);
    const auto [file, fileClosed] = twice("GET /files/index.html HTTP/1.1\r\n" + hostLine, *server);
    const auto [socket, socketClosed] = upgrade(hostLine, *server);
    if (c.allowed) {
      // Two, because an allowed request leaves the connection open and the second one is answered
      // as well.
      EXPECT_EQ(count(plain, "HTTP/1.1 200 OK"), 2u) << plain;
      EXPECT_EQ(count(file, "<p>page</p>"), 2u) << file;
      EXPECT_EQ(socket.rfind("HTTP/1.1 101", 0), 0u) << socket;
      EXPECT_TRUE(eventually([&] { return sockets_.connects == connectsBefore + 1; }));
      continue;
    }
    for (const auto& reply : {plain, file, socket}) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0u) << reply;
      EXPECT_EQ(count(reply, "HTTP/1.1 "), 1u) << "the second request must not be read: " << reply;
    }
    // The client's "Connection: close" stands only in the second request, which goes unanswered,
    // so the close seen here follows from the refusal itself.
    EXPECT_TRUE(plainClosed && fileClosed && socketClosed);
    EXPECT_EQ(chained_, chainedBefore);
    EXPECT_EQ(routed_, routedBefore);
    EXPECT_EQ(sockets_.connects, connectsBefore);
  }

  // HTTP/1.0 needs no Host by its own rules, but a browser always sends one: none is refused too.
  RawClient old(server->port());
  ASSERT_TRUE(old.send("GET /hello HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.readUntilClosed(20s).rfind("HTTP/1.1 421", 0), 0u);
  // Two Hosts stay a framing error.
  RawClient doubled(server->port());
  // The first Host would pass on its own, so a check that looked at just one of them would miss
  // this.
  ASSERT_TRUE(doubled.send("GET /hello HTTP/1.1\r\nHost: localhost:" + port_ + "\r\nHost: evil.example\r\n\r\n"));
  EXPECT_EQ(doubled.readUntilClosed(20s).rfind("HTTP/1.1 400", 0), 0u);
}

TEST_F(Admission, WithoutTheHostCheckAnyHostIsServed) {
  auto server = makeServer();
  start(*server);
  // With the check on, both would be refused: the first for its name, the second for its missing
  // port.
  for (const std::string host : {"Host: evil.example\r\n", "Host: localhost\r\n"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(count(twice("GET /hello HTTP/1.1\r\n" + host, *server).first, "HTTP/1.1 200 OK"), 2u);
  }
}

TEST_F(Admission, RefusalsAreLoggedOnceASecondWithTheCountLeftOut) {
  auto server = makeServer();
  server->setRequireServiceHost(true);
  start(*server);
  testsupport::LogReader log;
  // Filters the captured lines afresh on each call. The comparison with burst.size() + 1 below
  // relies on earlier lines staying in the list.
  const auto refusals = [&] {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.find("with 421") != std::string::npos) found.push_back(line);
    }
    return found;
  };
  // A long name: the line names its start only. (Control characters never get this far: the
  // parser refuses them with 400.)
  const std::string name = "evil." + std::string(4000, 'x') + ".example:" + port_;
  const auto started = std::chrono::steady_clock::now();
  // Each refusal closes its connection, so every round needs a new client.
  for (int i = 0; i < 5; ++i) {
    RawClient client(server->port());
    ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost: " + name + "\r\n\r\n"));
    ASSERT_EQ(client.readUntilClosed(20s).rfind("HTTP/1.1 421", 0), 0u);
  }
  // On a slow machine the five requests may spread over more than one logging interval, and then
  // the number of lines is not fixed. The exact counts are checked only when all five fit, with
  // 100 ms to spare.
  const bool withinASecond = std::chrono::steady_clock::now() - started < 900ms;
  ASSERT_TRUE(eventually([&] { return !refusals().empty(); }));
  const auto burst = refusals();
  if (withinASecond) {
    EXPECT_EQ(burst.size(), 1u);
  }
  EXPECT_NE(burst.front().find("GET /hello for host \"evil.xxx"), std::string::npos) << burst.front();
  EXPECT_NE(burst.front().find("localhost:" + port_ + ", 127.0.0.1:" + port_ + " and [::1]:" + port_),
            std::string::npos)
      << burst.front();
  // The host name alone is over 4000 bytes, so this bound holds only if it was cut.
  EXPECT_LT(burst.front().size(), 600u);

  // Moves past the one-second interval, so that the next refusal is logged again and brings the
  // count of those left out.
  std::this_thread::sleep_for(1100ms);
  RawClient late(server->port());
  // Sent without a Host, which the log shows as "(none)"; its own path tells this line from the
  // burst's.
  ASSERT_TRUE(late.send("GET /late HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(late.readUntilClosed(20s).rfind("HTTP/1.1 421", 0), 0u);
  ASSERT_TRUE(eventually([&] { return refusals().size() == burst.size() + 1; }));
  const std::string last = refusals().back();
  EXPECT_NE(last.find("GET /late for host (none)"), std::string::npos) << last;
  if (withinASecond) {
    // Five refusals came in the burst and one was logged, which leaves four.
    EXPECT_NE(last.find("(4 more since the last such line)"), std::string::npos) << last;
  }
}

TEST_F(Admission, AllowedOriginsRefuseOtherOriginsWith403BeforeAnyHandler) {
  auto server = makeServer();
  server->setRequireServiceHost(true);
  server->setAllowedOrigins(std::vector<std::string>{"https://portal.example.com", "https://bad.example/path"});
  start(*server);
  // Valid in every case, so that a refusal here can only come from the Origin.
  const std::string host = "Host: 127.0.0.1:" + port_ + "\r\n";
  const struct {
    const char* method;
    // A list, because none, one and two headers are different cases: an empty list sends no Origin
    // and is allowed, while a single empty string sends an Origin without a value and is refused.
    std::vector<std::string> origins;  // one Origin header each
    bool allowed;
  } cases[] = {
      {"GET", {}, true},
      {"POST", {}, true},
      {"GET", {"https://portal.example.com"}, true},
      {"POST", {"HTTPS://Portal.Example.COM"}, true},
      {"OPTIONS", {"https://portal.example.com"}, true},
      {"POST", {"http://localhost:" + port_}, true},  // the service's own pages
      {"POST", {"http://127.0.0.1:" + port_}, true},
      {"GET", {"https://evil.example"}, false},
      {"POST", {"https://evil.example"}, false},
      {"OPTIONS", {"https://evil.example"}, false},
      {"POST", {"null"}, false},
      {"POST", {""}, false},
      {"POST", {"http://portal.example.com"}, false},
      {"POST", {"https://portal.example.com.evil.example"}, false},
      {"POST", {"https://portal.example.com:8443"}, false},
      {"POST", {"https://bad.example"}, false},  // its entry was no origin and is left out
      {"POST", {"https://localhost:" + port_}, false},  // not this plain service's own scheme
      {"POST", {"https://portal.example.com", "https://evil.example"}, false},
  };
  for (const auto& c : cases) {
    std::string origins;
    for (const auto& origin : c.origins) origins += "Origin: " + origin + "\r\n";
    SCOPED_TRACE(std::string(c.method) + " " + origins);
    const int chainedBefore = chained_, connectsBefore = sockets_.connects;
    // The zero length states that there is no body, so the next request on the connection begins
    // right after the blank line.
    const auto [reply, closed] = twice(std::string(c.method) + " /hello HTTP/1.1\r\n" + host + origins +
                                           "Content-Length: 0\r\n", *server);
    // The upgrade is always a GET; the case's method applies to the plain requests only.
    const auto [socket, socketClosed] = upgrade(host + origins, *server);
    if (c.allowed) {
      // OPTIONS has no route: the server's own 204 answers it.
      EXPECT_EQ(count(reply, std::string(c.method) == "OPTIONS" ? "HTTP/1.1 204" : "HTTP/1.1 200"), 2u) << reply;
      EXPECT_EQ(socket.rfind("HTTP/1.1 101", 0), 0u) << socket;
      // The delegate hears of the upgrade on the server's thread, possibly after the client has
      // its answer: waited for here, so that it is not counted against the next case.
      EXPECT_TRUE(eventually([&] { return sockets_.connects == connectsBefore + 1; }));
      continue;
    }
    for (const auto& answer : {reply, socket}) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
      EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u) << answer;
    }
    EXPECT_TRUE(closed && socketClosed);
    EXPECT_EQ(chained_, chainedBefore);
    EXPECT_EQ(sockets_.connects, connectsBefore);
  }
}

TEST_F(Admission, WithoutAllowedOriginsEveryOriginIsServed) {
  auto server = makeServer();
  start(*server);
  const std::string host = "Host: localhost:" + port_ + "\r\n";
  // "null" is what browsers send for a page without an origin of its own. It is refused once a
  // list is set, and served here.
  for (const std::string origin : {"https://evil.example", "null"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(count(twice("POST /hello HTTP/1.1\r\n" + host + "Origin: " + origin + "\r\nContent-Length: 0\r\n",
                          *server).first,
                    "HTTP/1.1 200"),
              2u);
    EXPECT_EQ(upgrade(host + "Origin: " + origin + "\r\n", *server).first.rfind("HTTP/1.1 101", 0), 0u);
  }
}

TEST_F(Admission, OverHttpsTheSameChecksHold) {
  // Separate from files_, which keeps the identity's files out of the folder that the server hands
  // out under /files.
  TempDir dir;
  const auto identity = makeIdentity(dir.path());
  if (!identity) GTEST_SKIP() << "the openssl tool could not make a test identity";
  auto server = makeServer(loadIdentityP12(identity->p12, identity->passphrase));
  server->setRequireServiceHost(true);
  server->setAllowedOrigins(std::vector<std::string>{"https://portal.example.com"});
  start(*server);
  // Curl derives its Host from this address, port included, so the first case passes without any
  // header of its own.
  const std::string base = "https://127.0.0.1:" + port_ + "/hello";
  const struct {
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {{}, 200},
      {{"Host: LOCALHOST:" + port_}, 200},
      {{"Origin: https://portal.example.com"}, 200},
      {{"Origin: https://localhost:" + port_}, 200},  // this secure service's own pages
      {{"Host: evil.example:" + port_}, 421},
      {{"Host: localhost"}, 421},
      {{"Origin: https://evil.example"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "as sent by curl" : c.headers.front());
    const auto reply = testsupport::fetch({.url = base, .headers = c.headers});
    EXPECT_EQ(reply.status, c.status) << reply.error;
  }
  // Four of the seven cases expect 200 and each is sent once; the three refused ones must add
  // nothing.
  EXPECT_EQ(routed_, 4);

  testsupport::WsClient allowed;
  // connect() gives a result that tests true on failure, so EXPECT_FALSE means connected and
  // EXPECT_TRUE below means turned away.
  EXPECT_FALSE(allowed.connect({.port = server->port(), .tls = true, .caFile = identity->pem}));
  testsupport::WsClient rebound;
  EXPECT_TRUE(rebound.connect({.port = server->port(), .headers = {{"Host", "evil.example:" + port_}}, .tls = true}));
  testsupport::WsClient foreign;
  EXPECT_TRUE(foreign.connect({.port = server->port(), .headers = {{"Origin", "https://evil.example"}}, .tls = true}));
  EXPECT_TRUE(eventually([&] { return sockets_.connects == 1; }));
  // The wait above ends at the first connect. This pause gives a second, wrongly admitted one time
  // to be counted before the final check.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sockets_.connects, 1);
}

}  // namespace
