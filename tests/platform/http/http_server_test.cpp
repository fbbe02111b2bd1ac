// The HTTP(S)/WebSocket server driven by real clients: libcurl, raw sockets and a Beast WebSocket
// client, on a real listening socket.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "http_fixtures.h"
#include "platform/http_server.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace {

using namespace platform::http;
using namespace httptest;
using testsupport::eventually;
using testsupport::fetch;
using testsupport::HttpClient;
using testsupport::TempDir;
using testsupport::WsClient;
using namespace std::chrono_literals;

std::string url(const Server& server, const std::string& path) {
  return std::string(server.isSecure() ? "https" : "http") + "://localhost:" + std::to_string(server.port()) + path;
}

// Takes ownership, starts the server on loopback and hands it back. Port 0 lets the system choose
// a free port, so tests can run side by side; url() then asks the server which one it got. Routes,
// limits and delegates are set before this call. `*error` is evaluated only when the check fails,
// so an empty optional is not read.
std::unique_ptr<Server> started(std::unique_ptr<Server> server) {
  const auto error = server->start(0, "localhost");
  EXPECT_FALSE(error) << *error;
  EXPECT_NE(server->port(), 0);
  return server;
}

// Writes `content` to `name` below `dir`; returns the file's path.
std::string put(const TempDir& dir, const std::string& name, const std::string& content) {
  // `name` may contain folders, as in "web/sub/index.html". Nothing here creates them, so callers
  // rely on writeFile to do so.
  const std::string path = dir.path() + "/" + name;
  testsupport::writeFile(path, content);
  return path;
}

// The handler keeps its own copy of `body`, so it stays valid after answer() returns and for as
// long as the server holds the route.
RouteHandler answer(std::string body) {
  return [body](const Request&) -> std::optional<Response> { return Response::text(200, "OK", body); };
}

// --- Routing and the handler chain ---

TEST(HttpRouting, RoutesMatchByMethodAndPathInOrder) {
  auto server = Server::create();
  // The reply joins four request fields so that one string comparison covers them all. For
  // "/echo?x=1" with body "data" it is "POST /echo /echo?x=1 data": `path` has lost the query,
  // `target` still has it.
  server->addRoute("POST", "echo", [](const Request& request) -> std::optional<Response> {
    return Response::text(200, "OK", request.method + " " + request.path + " " + request.target + " " + request.body);
  });
  // Same method and path as the route above. The cases expect the echo text, so the first
  // registration has to win and this one must never answer.
  server->addRoute("POST", "echo", answer("second"));
  server->addRoute("GET", "/slashed", answer("slashed"));
  server->addRoute("GET", "none", [](const Request&) -> std::optional<Response> { return std::nullopt; });
  // An exception leaving a handler has to become a 500 for that request; the cases after it in the
  // table show that the server goes on answering.
  server->addRoute("GET", "throws", [](const Request&) -> std::optional<Response> { throw std::runtime_error("x"); });
  server->addRoute("GET", "custom", [](const Request&) -> std::optional<Response> {
    Response response;
    response.status = 299;
    response.reason = "Fine";
    // Three kinds of header from a handler: an ordinary one that must reach the client, a name
    // with a line break that must not, and a false length that the server has to replace with the
    // real size of "abc", 3.
    response.headers = {{"X-One", "1"}, {"X-Bad\r\nInjected", "v"}, {"Content-Length", "999"}};
    response.body = "abc";
    return response;
  });
  server = started(std::move(server));

  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    long status;
    std::string responseBody;
  };
  // An empty body string and std::nullopt differ: "" is still a body. The second row therefore
  // ends in a space, the separator followed by nothing.
  const std::vector<Case> cases = {
      {"POST", "/echo?x=1", "data", 200, "POST /echo /echo?x=1 data"},
      {"POST", "/echo", "", 200, "POST /echo /echo "},
      {"GET", "/echo", std::nullopt, 404, "Not Found"},    // route exists with another method
      {"PUT", "/echo", "data", 404, "Not Found"},
      {"GET", "/slashed", std::nullopt, 200, "slashed"},  // registered with a leading "/"
      {"GET", "/none", std::nullopt, 404, "Not Found"},   // the handler declined
      {"GET", "/throws", std::nullopt, 500, "Internal Server Error"},
      {"GET", "/missing", std::nullopt, 404, "Not Found"},
      {"GET", "/custom", std::nullopt, 299, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto response = fetch({.url = url(*server, c.path), .method = c.method, .body = c.body});
    // A transport error stops the test here, so the checks below compare a real HTTP answer and
    // not the defaults of a failed transfer.
    ASSERT_EQ(response.error, "");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.responseBody);
  }
  const auto custom = fetch({.url = url(*server, "/custom")});
  EXPECT_EQ(custom.header("X-One"), "1");
  EXPECT_FALSE(custom.header("X-Bad"));
  EXPECT_EQ(custom.header("Content-Length"), "3");
}

TEST(HttpRouting, ChainHandlersSeeEveryRequestAndTheServersOwnAnswers) {
  auto server = Server::create();
  // Atomic because the handler increments it on the server's side while the test thread reads it
  // at the end.
  std::atomic<int> seen{0};
  // Added first, then pushed to position 1 by the next insert at 0.
  server->insertHandler(0, [](const Request& request, const Next& next) -> std::optional<Response> {
    // Returning without calling `next` ends the chain here. The outer handler still gets this
    // response back and adds its header, which is why the 418 row expects CORS.
    if (request.path == "/replaced") return Response::text(418, "I'm a teapot", "replaced");
    return next(request);
  });
  server->insertHandler(0, [&seen](const Request& request, const Next& next) -> std::optional<Response> {
    // Counted before `next` runs, so a request is included whatever the inner stages do with it: a
    // route, a preflight answer or a 404.
    ++seen;
    auto response = next(request);
    // DELETE is left out on purpose of the table's last row: that answer must come without the
    // header, which shows that the header is added by this handler and not by the server itself.
    // An empty response is passed on untouched.
    if (response && (request.method == "GET" || request.method == "OPTIONS" || request.method == "POST")) {
      response->setHeader("Access-Control-Allow-Origin", "*");
      response->setHeader("X-Order", response->header("X-Order").value_or("") + "outer");
    }
    return response;
  });
  server->addRoute("POST", "healthCheck", answer("{\"msg\":\"success\"}"));
  server = started(std::move(server));

  struct Case {
    std::string method, path;
    long status;
    bool cors;
  };
  const std::vector<Case> cases = {
      {"POST", "/healthCheck", 200, true},
      {"OPTIONS", "/healthCheck", 204, true},  // browser preflight
      {"OPTIONS", "/anything", 204, true},
      {"GET", "/healthCheck", 404, true},
      {"GET", "/replaced", 418, true},  // the inner handler answered without the rest of the chain
      {"DELETE", "/healthCheck", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto response = fetch({.url = url(*server, c.path), .method = c.method});
    ASSERT_EQ(response.error, "");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("Access-Control-Allow-Origin").has_value(), c.cors);
    if (c.status == 204) {
      EXPECT_EQ(response.body, "");
    }
  }
  // One count for each of the six requests. A smaller number would mean that some answer, such as
  // the server's own 204 or 404, was produced without going through the chain.
  EXPECT_EQ(seen.load(), static_cast<int>(cases.size()));
}

TEST(HttpRouting, KeepAliveReusesTheConnection) {
  // The lambda is called on the spot so that the route is added before started() opens the port.
  auto server = started([] {
    auto s = Server::create();
    s->addRoute("GET", "a", answer("a"));
    return s;
  }());
  // One client object makes all four requests, since reuse can only show within the same client.
  // The first opens a connection and the later ones must report 0 new ones; the 404 in between
  // must not close it either.
  HttpClient client;
  const auto first = client.perform({.url = url(*server, "/a")});
  const auto second = client.perform({.url = url(*server, "/a")});
  const auto missing = client.perform({.url = url(*server, "/b")});
  const auto third = client.perform({.url = url(*server, "/a")});
  EXPECT_EQ(first.newConnections, 1);
  EXPECT_EQ(second.newConnections, 0);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(third.newConnections, 0);
  EXPECT_EQ(third.body, "a");
}

// --- Static files ---

class StaticFiles : public ::testing::Test {
 protected:
  // Lays out the served folder "web" next to "secret.txt" and "outside", which lie beyond it. The
  // files outside really exist, so a 404 for them shows a refusal and not merely a wrong path. The
  // tree is complete before the server starts.
  void SetUp() override {
    web = root.path() + "/web";
    put(root, "web/index.html", "<html>root</html>");
    put(root, "web/style.css", "body{}");
    put(root, "web/logo.png", "PNG");
    put(root, "web/data.bin", "bin");
    put(root, "web/my file.txt", "spaced");
    put(root, "web/sub/index.html", "<html>sub</html>");
    put(root, "secret.txt", "secret");
    put(root, "outside/other.txt", "outside");
    // Two links lead out of the served folder, one through a directory and one straight to a file;
    // the third stays inside. Together they show that the target of a link decides, not the fact
    // that it is a link.
    std::filesystem::create_directory_symlink(root.path() + "/outside", web + "/link-out");
    std::filesystem::create_symlink(root.path() + "/secret.txt", web + "/link-file");
    std::filesystem::create_symlink(web + "/style.css", web + "/link-in.css");
    server = Server::create();
    server->serveDirectory(web, "/", "index.html");
    server = started(std::move(server));
  }

  TempDir root;
  std::string web;
  std::unique_ptr<Server> server;
};

TEST_F(StaticFiles, ServesFilesAndRefusesPathsThatLeaveTheFolder) {
  struct Case {
    std::string path;
    long status;
    std::string body;
    std::string type;
  };
  // The rows up to "/link-in.css" must be served, with the index file standing in for a folder
  // with or without the final slash. The others must all give the same plain 404: parent steps
  // written out or percent-encoded, encoded slashes and backslashes, a doubled leading slash, an
  // encoded NUL, a bad escape and links that leave the folder. "/my%20file.txt" shows that escapes
  // are decoded, which is why the encoded forms matter.
  const std::vector<Case> cases = {
      {"/", 200, "<html>root</html>", "text/html; charset=utf-8"},
      {"/index.html", 200, "<html>root</html>", "text/html; charset=utf-8"},
      {"/sub/", 200, "<html>sub</html>", "text/html; charset=utf-8"},
      {"/sub", 200, "<html>sub</html>", "text/html; charset=utf-8"},
      {"/style.css?v=2", 200, "body{}", "text/css; charset=utf-8"},
      {"/logo.png", 200, "PNG", "image/png"},
      {"/data.bin", 200, "bin", "application/octet-stream"},
      {"/my%20file.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {"/link-in.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/missing.html", 404, "Not Found", ""},
      {"/../secret.txt", 404, "Not Found", ""},
      {"/sub/../../secret.txt", 404, "Not Found", ""},
      {"/%2e%2e/secret.txt", 404, "Not Found", ""},
      {"/%2E%2E/secret.txt", 404, "Not Found", ""},
      {"/sub%2f..%2f..%2fsecret.txt", 404, "Not Found", ""},
      {"/..%5csecret.txt", 404, "Not Found", ""},
      {"//etc/passwd", 404, "Not Found", ""},
      {"/%2fetc/passwd", 404, "Not Found", ""},
      {"/index.html%00.png", 404, "Not Found", ""},
      {"/%zz", 404, "Not Found", ""},
      {"/link-out/other.txt", 404, "Not Found", ""},
      {"/link-file", 404, "Not Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = fetch({.url = url(*server, c.path)});
    ASSERT_EQ(response.error, "");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // An empty `type` means that the row makes no claim about Content-Type; the 404 rows use this.
    if (!c.type.empty()) {
      EXPECT_EQ(response.header("Content-Type"), c.type);
    }
  }
}

TEST_F(StaticFiles, HeadAnswersHeadersOnlyAndOtherMethodsFindNothing) {
  RawClient client(server->port());
  // Sent raw so that the exact bytes of the reply can be examined. "Connection: close" makes the
  // server end the connection, so the read below returns at once and does not run into its
  // deadline.
  ASSERT_TRUE(client.send("HEAD /style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const auto reply = client.readUntilClosed(20s);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
  // length below is 6, the size of "body{}", although no body follows.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Length: 6\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n") << "no body after the head";

  EXPECT_EQ(fetch({.url = url(*server, "/style.css"), .method = "POST", .body = "x"}).status, 404);
}

TEST_F(StaticFiles, RawTraversalTargetsAreRefused) {
  // Targets a client library would normalise, sent as they stand.
  const std::vector<std::string> targets = {"/../secret.txt", "/./../secret.txt", "/sub/../../secret.txt",
                                            std::string("/a\0b", 4), root.path() + "/secret.txt"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    RawClient client(server->port());
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto reply = client.readUntilClosed(20s);
    // Both codes count as a refusal: a target may be turned down while the request is parsed (400)
    // or when the file is looked up (404).
    EXPECT_TRUE(reply.rfind("HTTP/1.1 404", 0) == 0 || reply.rfind("HTTP/1.1 400", 0) == 0) << reply;
    EXPECT_EQ(reply.find("secret\n"), std::string::npos);
    // Looks for the file's content directly after the blank line that ends the head. The bare word
    // would be a poor test, since it is also part of the requested file name.
    EXPECT_EQ(reply.find("\r\n\r\nsecret"), std::string::npos);
  }
}

// --- Limits and bad input ---

class LimitedServer : public ::testing::Test {
 protected:
  // Small limits keep the tests short: bodies up to 1024 bytes, heads up to 2048 bytes, one second
  // for a head or a body, two seconds of idling. They are set before start().
  void SetUp() override {
    server = Server::create();
    Limits limits;
    limits.maxBodyBytes = 1024;
    limits.maxHeaderBytes = 2048;
    limits.headerTimeoutSeconds = 1;
    limits.bodyTimeoutSeconds = 1;
    limits.idleTimeoutSeconds = 2;
    server->setLimits(limits);
    server->addRoute("POST", "size", [this](const Request& request) -> std::optional<Response> {
      // Counts only requests that reach the "/size" handler, so tests can tell a request that was
      // refused early from one that was handled. "/hello" and "/slow" leave it alone.
      ++handled;
      return Response::text(200, "OK", std::to_string(request.body.size()));
    });
    server->addRoute("GET", "hello", answer("hello"));
    // Outlasts every time limit of the connection.
    server->addRoute("GET", "slow", [](const Request&) -> std::optional<Response> {
      // 2.5 seconds is longer than the one-second head and body limits and the two-second idle
      // limit, so a timer that kept running during the handler would cut the connection.
      std::this_thread::sleep_for(2500ms);
      return Response::text(200, "OK", "slow");
    });
    server = started(std::move(server));
  }

  std::atomic<int> handled{0};
  std::unique_ptr<Server> server;
};

TEST_F(LimitedServer, BodiesOverTheCapGet413AndAreNotHandled) {
  // Exactly 1024 bytes is still allowed: the cap is the largest accepted size, and the raw request
  // with 1025 bytes further down is the first one over it.
  const auto small = fetch({.url = url(*server, "/size"), .method = "POST", .body = std::string(1024, 'a')});
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "1024");
  EXPECT_EQ(handled.load(), 1);

  const auto big = fetch({.url = url(*server, "/size"), .method = "POST", .body = std::string(5000, 'a')});
  EXPECT_EQ(big.status, 413);

  // Chunk sizes are hexadecimal: 400 is 1024 bytes, which just reaches the cap, and 10 is 16 more,
  // so the total of 1040 goes over it in the second chunk.
  const std::vector<std::string> raw = {
      // Declared too large: answered before any body byte is read.
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'b'),
      // Chunked: only the chunks tell the size.
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'c') +
          "\r\n10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n",
  };
  for (const auto& request : raw) {
    RawClient client(server->port());
    ASSERT_TRUE(client.send(request));
    const auto reply = client.readUntilClosed(20s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << reply;
    // The unread rest of an oversized body could be mistaken for the next request, so the
    // connection has to end after the 413.
    EXPECT_TRUE(client.closedByPeer());
  }
  // Still the one small request from the start: none of the four oversized ones got as far as the
  // handler. The request after this shows that new connections are served as before.
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(fetch({.url = url(*server, "/hello")}).body, "hello");
}

TEST_F(LimitedServer, MalformedRequestsGet400AndTheConnectionCloses) {
  // Each entry breaks a different part of the syntax: the request line, the version, a header
  // without a colon, a length that is not a number, a chunk size that is not hexadecimal, and a
  // NUL in the target. The last needs its explicit length of 19 because of the NUL.
  const std::vector<std::string> garbage = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      std::string("GET /\0 HTTP/1.1\r\n\r\n", 19),
  };
  for (const auto& request : garbage) {
    SCOPED_TRACE(request);
    RawClient client(server->port());
    ASSERT_TRUE(client.send(request));
    const auto reply = client.readUntilClosed(20s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
    EXPECT_TRUE(client.closedByPeer());
  }
  RawClient client(server->port());
  // The header is well formed but its 4096 bytes exceed the 2048 allowed for the head, so it gets
  // 431 and not the 400 of the malformed requests.
  ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n"));
  EXPECT_EQ(client.readUntilClosed(20s).rfind("HTTP/1.1 431", 0), 0u);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(fetch({.url = url(*server, "/hello")}).body, "hello");
}

TEST_F(LimitedServer, PipelinedAndContinuedRequestsAreAnsweredInOrder) {
  RawClient pipelined(server->port());
  // The adjacent literals form one string, so three requests leave in a single send. Only the last
  // carries "Connection: close", which keeps the connection open for the first two and ends the
  // read after the third.
  ASSERT_TRUE(pipelined.send(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n"));
  const auto replies = pipelined.readUntilClosed(20s);
  const auto hello = replies.find("\r\n\r\nhello");
  const auto five = replies.find("\r\n\r\n5");
  const auto three = replies.find("\r\n\r\n3");
  // find() returns npos, the largest value, for a missing reply. If "hello" or "5" were missing, a
  // comparison would fail by itself; a missing "3" would still compare as larger, hence the extra
  // check.
  EXPECT_TRUE(hello < five && five < three && three != std::string::npos) << replies;
  EXPECT_TRUE(pipelined.closedByPeer());

  RawClient continued(server->port());
  ASSERT_TRUE(continued.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // The limit stops the read as soon as the interim reply is complete. The server now waits for
  // the body, so without a limit the read would go on until the connection ended.
  EXPECT_EQ(continued.readUntilClosed(20s, interim.size()), interim);
  ASSERT_TRUE(continued.send("wxyz"));
  const auto reply = continued.readUntilClosed(3s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\n4"), std::string::npos) << reply;
  // Two pipelined posts and the continued one.
  EXPECT_EQ(handled.load(), 3);
}

TEST_F(LimitedServer, AHandlerOutlastingTheTimeLimitsStillAnswersWhileOthersAreServed) {
  std::thread slowClients[2];
  std::string slowBodies[2];
  for (int i = 0; i < 2; ++i) {  // one on each of two event loops
    // `i` is captured by value because the loop changes it while the thread runs. Each thread
    // writes only its own element of slowBodies, which is read after the joins.
    slowClients[i] = std::thread([&, i] { slowBodies[i] = fetch({.url = url(*server, "/slow")}).body; });
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fetch({.url = url(*server, "/hello")}).body, "hello");
  for (auto& client : slowClients) client.join();
  EXPECT_EQ(slowBodies[0], "slow");
  EXPECT_EQ(slowBodies[1], "slow");
}

TEST_F(LimitedServer, SlowAndSilentClientsTimeOutWhileOthersAreServed) {
  // Three ways to stall: nothing sent at all, a head without its closing blank line, and a body of
  // 9 bytes where 100 were announced. All three are open while the normal request below is
  // answered.
  RawClient silent(server->port());
  RawClient slowHead(server->port());
  RawClient slowBody(server->port());
  ASSERT_TRUE(slowHead.send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(slowBody.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part"));
  const auto response = fetch({.url = url(*server, "/hello")});
  EXPECT_EQ(response.body, "hello");
  EXPECT_TRUE(silent.waitClosed(20s));
  EXPECT_TRUE(slowHead.waitClosed(20s));
  EXPECT_TRUE(slowBody.waitClosed(20s));
  // The incomplete post must be dropped when its time is up, not handed to the handler with the
  // part that arrived.
  EXPECT_EQ(handled.load(), 0);

  // A kept-alive connection that stays quiet is closed after the idle time.
  RawClient idle(server->port());
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The request does not ask for the connection to be closed, so this read ends early only because
  // the server closes it after the two idle seconds.
  const auto reply = idle.readUntilClosed(20s);
  EXPECT_NE(reply.find("hello"), std::string::npos);
  EXPECT_TRUE(idle.closedByPeer());
}

// --- Concurrency ---

TEST(HttpConcurrency, AtMostTheLimitOfHandlersRunAndIoGoesOn) {
  constexpr int kLimit = 4;  // more than the event loops on a small machine: each loop has a blocked handler
  std::mutex mutex;
  std::condition_variable released;
  int releases = 0;
  std::atomic<int> active{0}, entered{0}, maxActive{0};
  std::atomic<bool> onMainThread{false};
  const auto mainThread = std::this_thread::get_id();

  // Declared after the mutex, condition and counters that the handler captures by reference, so on
  // leaving the test the server is destroyed before them.
  auto server = Server::create();
  server->setConcurrency(kLimit);
  server->addRoute("GET", "block", [&](const Request&) -> std::optional<Response> {
    if (std::this_thread::get_id() == mainThread) onMainThread = true;
    // `entered` only grows and tells how many requests have ever reached the handler; `active`
    // also falls and tells how many are inside now.
    ++entered;
    const int now = ++active;
    int previous = maxActive.load();
    // Raises maxActive to `now` unless it is already as high. When another thread changes it
    // first, the exchange fails and loads the new value into `previous`: with now = 3 and a stored
    // 2 that has meanwhile become 4, the loop ends and 4 stays.
    while (previous < now && !maxActive.compare_exchange_weak(previous, now)) {
    }
    std::unique_lock lock(mutex);
    // `releases` works as a number of permits. Each handler that gets through takes one, so
    // release(1) lets exactly one out even though notify_all wakes every waiter.
    released.wait(lock, [&] { return releases > 0; });
    --releases;
    --active;
    return Response::text(200, "OK", "done");
  });
  server = started(std::move(server));
  const auto release = [&](int n) {
    std::lock_guard lock(mutex);
    releases += n;
    released.notify_all();
  };

  std::vector<std::thread> clients;
  std::atomic<int> finished{0};
  // Five clients for four slots, so exactly one request has to wait outside the handler.
  for (int i = 0; i < kLimit + 1; ++i) {
    clients.emplace_back([&] {
      if (fetch({.url = url(*server, "/block")}).body == "done") ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return entered.load() == kLimit; }));

  // Every handler slot is taken; the I/O of other connections still runs.
  RawClient garbage(server->port());
  ASSERT_TRUE(garbage.send("NOT HTTP\r\n\r\n"));
  EXPECT_EQ(garbage.readUntilClosed(20s).rfind("HTTP/1.1 400", 0), 0u);
  WsClient ws;
  // connect() gives back an error if there is one, so false means that the WebSocket opened, here
  // while all handler slots are taken.
  EXPECT_FALSE(ws.connect({.port = server->port()}));
  ws.close();
  EXPECT_EQ(entered.load(), kLimit) << "the request beyond the limit waits";

  // One handler leaves, and its slot must go to the waiting request: `entered` goes from 4 to 5.
  // The next call then gives the four handlers inside, the newcomer included, their permits.
  release(1);
  ASSERT_TRUE(eventually([&] { return entered.load() == kLimit + 1; }));
  release(kLimit);
  for (auto& client : clients) client.join();
  EXPECT_EQ(finished.load(), kLimit + 1);
  // Equality checks both sides: never more than four at once, and the four did run at the same
  // time.
  EXPECT_EQ(maxActive.load(), kLimit);
  EXPECT_FALSE(onMainThread.load());
}

// --- WebSocket ---

class RecordingDelegate : public WebSocketDelegate, public ServerDelegate {
 public:
  // Records the event and the socket under one lock, so whoever sees the "connect" event also
  // finds the matching socket in current(). A later connection replaces the stored socket.
  void webSocketDidConnect(const std::shared_ptr<WebSocket>& connection, const Request& handshake) override {
    const std::string name = handshake.header("X-Name").value_or("stranger");
    {
      std::lock_guard lock(mutex);
      events.push_back("connect " + name + " " + handshake.path);
      socket = connection;
    }
    // Sent after the lock is released: webSocketDidSend takes the same mutex through add(), and a
    // callback made during send() would otherwise block on it.
    connection->send("Welcome client " + name);
    // The length is given because the data starts with a zero byte, which would end a plain C
    // string at once.
    connection->sendBinary(std::string("\x00\x01\x02\x03\x04\x05", 6));
  }
  void webSocketDidDisconnect(const std::shared_ptr<WebSocket>&, const std::optional<std::string>& error) override {
    // A disconnect without an error is recorded as "clean", so a test can tell an orderly close
    // from one with a cause.
    add("disconnect " + error.value_or("clean"));
  }
  void webSocketDidReceive(const std::shared_ptr<WebSocket>&, const WebSocketMessage& message) override {
    add("received " + message.description());
  }
  void webSocketDidSend(const std::shared_ptr<WebSocket>&, const WebSocketMessage& message) override {
    add("sent " + message.description());
  }
  void serverDidStop(const std::optional<std::string>& error) override { add("stopped " + error.value_or("-")); }

  // The callbacks may come from the server's threads while the test looks at the list, so add(),
  // has() and count() all take the mutex.
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  bool has(const std::string& event) {
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  // Matches only at the start of an event, so counting "connect" does not include the "disconnect"
  // entries.
  int count(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }
  // Returns a shared pointer copied under the lock, which keeps the connection object alive for
  // the caller even after the peer has gone.
  std::shared_ptr<WebSocket> current() {
    std::lock_guard lock(mutex);
    return socket;
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::shared_ptr<WebSocket> socket;
};

// One object serves as both delegates and the server is given its address, so it must outlive the
// server's callbacks. Without an identity the server speaks plain HTTP; a test that needs a small
// message cap passes `maxMessage`.
std::unique_ptr<Server> webSocketServer(RecordingDelegate& delegate, TlsIdentityPtr identity = nullptr,
                                        std::size_t maxMessage = 1 << 20) {
  auto server = Server::create(std::move(identity));
  server->setDelegate(&delegate);
  server->setWebSocketDelegate(&delegate);
  server->setWebSocketPingInterval(10);
  Limits limits;
  limits.maxWebSocketMessageBytes = maxMessage;
  server->setLimits(limits);
  server->addRoute("GET", "plain", answer("plain"));
  return started(std::move(server));
}

// Expects a client that has just connected and read nothing yet, because the first two messages
// must be the greeting and the six bytes that webSocketDidConnect sends. A failed ASSERT returns
// from this helper only, not from the calling test.
void exchangeGreetingAndMessages(RecordingDelegate& delegate, WsClient& client, const std::string& name) {
  const auto greeting = client.read();
  ASSERT_TRUE(greeting);
  EXPECT_FALSE(greeting->binary);
  EXPECT_EQ(greeting->data, "Welcome client " + name);
  const auto bytes = client.read();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->binary);
  EXPECT_EQ(bytes->data, std::string("\x00\x01\x02\x03\x04\x05", 6));

  ASSERT_TRUE(client.send({false, "hello server"}));
  ASSERT_TRUE(client.send({true, std::string("\xff\x00", 2)}));
  // The delegate hears of messages on the server's side, some time after the client's send
  // returns, so these checks poll.
  EXPECT_TRUE(eventually([&] { return delegate.has("received text(hello server)"); }));
  EXPECT_TRUE(eventually([&] { return delegate.has("received binary(2 bytes)"); }));
  EXPECT_TRUE(eventually([&] { return delegate.has("sent binary(6 bytes)"); }));
  // No polling here: the welcome was sent before the binary message, whose "sent" event has just
  // been seen.
  EXPECT_TRUE(delegate.has("sent text(Welcome client " + name + ")"));
}

TEST(HttpWebSocket, TextAndBinaryBothWaysWithDelegateCallbacks) {
  // Declared before the server, so it is destroyed after it.
  RecordingDelegate delegate;
  auto server = webSocketServer(delegate);
  WsClient client;
  ASSERT_FALSE(client.connect({.port = server->port(), .headers = {{"X-Name", "tester"}}}));
  EXPECT_TRUE(eventually([&] { return delegate.has("connect tester /"); }));
  exchangeGreetingAndMessages(delegate, client, "tester");

  // Sending from a thread that is not the server's.
  std::thread([socket = delegate.current()] { socket->send("from elsewhere"); }).join();
  const auto pushed = client.read();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->data, "from elsewhere");

  // HTTP on the same port keeps working.
  EXPECT_EQ(fetch({.url = url(*server, "/plain")}).body, "plain");

  client.close();
  EXPECT_TRUE(eventually([&] { return delegate.has("disconnect clean"); }));
  // The recorder still holds the socket after the disconnect. Sending on it must do no harm and
  // must not cause a second disconnect event.
  delegate.current()->send("ignored after close");
  EXPECT_EQ(delegate.count("disconnect"), 1);

  WsClient stranger;
  // No X-Name header, so the delegate falls back to "stranger". The path matches no route, which
  // shows that upgrades are accepted on a path of the client's choosing.
  ASSERT_FALSE(stranger.connect({.port = server->port(), .path = "/any/path"}));
  const auto greeting = stranger.read();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->data, "Welcome client stranger");
}

TEST(HttpWebSocket, OversizedMessageAndServerCloseEndTheConnection) {
  RecordingDelegate delegate;
  auto server = webSocketServer(delegate, nullptr, 64);
  {
    WsClient client;
    ASSERT_FALSE(client.connect({.port = server->port()}));
    ASSERT_TRUE(client.read());
    // 65 characters, one more than the cap of 64 set above. The connection must end with an error
    // and the message must not reach the delegate.
    ASSERT_TRUE(client.send({false, std::string(65, 'x')}));
    std::string error;
    // Reads away what is still in transit, such as the binary greeting, until read() yields
    // nothing more.
    while (client.read(10, &error)) {
    }
    EXPECT_TRUE(eventually([&] { return delegate.count("disconnect") == 1; }));
    EXPECT_FALSE(delegate.has("disconnect clean"));
    EXPECT_FALSE(delegate.has("received text(" + std::string(65, 'x') + ")"));
  }
  {
    WsClient client;
    ASSERT_FALSE(client.connect({.port = server->port()}));
    // Waiting for the second "connect" makes sure that current() is this client's socket and not
    // the closed one from the block above.
    ASSERT_TRUE(eventually([&] { return delegate.count("connect") == 2; }));
    delegate.current()->close();
    std::string error;
    while (client.read(10, &error)) {
    }
    EXPECT_TRUE(eventually([&] { return delegate.count("disconnect") == 2; }));
  }
  // Stopping closes what is still open and reports the stop once.
  WsClient open;
  ASSERT_FALSE(open.connect({.port = server->port()}));
  ASSERT_TRUE(eventually([&] { return delegate.count("connect") == 3; }));
  server->stop();
  // Checked without polling: stop() must have reported the open connection's end, and its own, by
  // the time it returns.
  EXPECT_EQ(delegate.count("disconnect"), 3);
  EXPECT_TRUE(delegate.has("stopped -"));
  EXPECT_EQ(server->port(), 0);
  // A second stop() must be harmless and must not tell the delegate again.
  server->stop();
  EXPECT_EQ(delegate.count("stopped"), 1);
  std::string error;
  while (open.read(10, &error)) {
  }
}

// --- TLS ---

class Tls : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since making the identity calls an external tool. The files
  // stay in `dir` until the last test of the suite is done.
  static void SetUpTestSuite() {
    dir = new TempDir;
    identity = makeIdentity(dir->path());
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so the tests may use `identity` without checking
    // it again.
    if (!identity) GTEST_SKIP() << "the openssl tool could not make a test identity";
  }

  static inline TempDir* dir = nullptr;
  static inline std::optional<Identity> identity;
};

TEST_F(Tls, LoadsIdentitiesAndCertificates) {
  const auto loaded = loadIdentityP12(identity->p12, identity->passphrase);
  ASSERT_TRUE(loaded);
  // The same identity in the older encryption must load too, and a wrong passphrase must fail for
  // both files. The other failures are a file that does not exist and a certificate given where
  // PKCS#12 is expected.
  EXPECT_TRUE(loadIdentityP12(identity->legacyP12, identity->passphrase)) << "RC2/3DES-encrypted file";
  EXPECT_FALSE(loadIdentityP12(identity->p12, "wrong"));
  EXPECT_FALSE(loadIdentityP12(identity->legacyP12, "wrong"));
  EXPECT_FALSE(loadIdentityP12(dir->path() + "/missing.p12", identity->passphrase));
  EXPECT_FALSE(loadIdentityP12(identity->der, identity->passphrase));

  const auto certificate = loadCertificateDer(identity->der);
  ASSERT_TRUE(certificate);
  EXPECT_FALSE(loadCertificateDer(identity->p12 + ".missing"));
  EXPECT_FALSE(loadCertificateDer(put(*dir, "garbage.der", "not a certificate")));

  // An empty pointer of either kind must be described and not followed.
  EXPECT_EQ(describe(TlsIdentityPtr()), "nil");
  EXPECT_EQ(describe(CertificatePtr()), "nil");
  EXPECT_NE(describe(loaded).find("CN=localhost"), std::string::npos) << describe(loaded);
  EXPECT_NE(describe(certificate).find("CN=localhost"), std::string::npos);
  // The description is meant for people to read, so it must name the subject but show no private
  // key text.
  EXPECT_EQ(describe(loaded).find("PRIVATE"), std::string::npos);
}

TEST_F(Tls, ServesHttpsAndWebSocketsWithTheIdentity) {
  const auto loaded = loadIdentityP12(identity->p12, identity->passphrase);
  ASSERT_TRUE(loaded);
  auto server = Server::create(loaded, {loadCertificateDer(identity->der)});
  EXPECT_TRUE(server->isSecure());
  RecordingDelegate delegate;
  server->setWebSocketDelegate(&delegate);
  server->addRoute("POST", "healthCheck", answer("{\"msg\":\"success\"}"));
  server = started(std::move(server));

  HttpClient https;
  // The certificate is self-signed, so the client has to be given it as its trust anchor, or
  // verification would fail before any HTTP was exchanged.
  const auto response = https.perform({.url = url(*server, "/healthCheck"), .method = "POST", .body = "",
                                       .caFile = identity->pem});
  ASSERT_EQ(response.error, "");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"msg\":\"success\"}");
  // Reuses the client from above: 0 new connections means that the TLS connection was kept alive,
  // with no second handshake.
  EXPECT_EQ(https.perform({.url = url(*server, "/healthCheck"), .method = "POST", .body = "x",
                           .caFile = identity->pem}).newConnections, 0);

  // Plain HTTP on the TLS port gets no answer, and the server carries on.
  RawClient plain(server->port());
  ASSERT_TRUE(plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Asks only that no successful HTTP answer arrives; other bytes, such as a TLS alert, are
  // allowed. The WebSocket client that follows shows that the server still accepts connections.
  EXPECT_EQ(plain.readUntilClosed(20s).find("HTTP/1.1 200"), std::string::npos);

  WsClient client;
  ASSERT_FALSE(client.connect(
      {.port = server->port(), .headers = {{"X-Name", "secure"}}, .tls = true, .caFile = identity->pem}));
  exchangeGreetingAndMessages(delegate, client, "secure");
  client.close();
  EXPECT_TRUE(eventually([&] { return delegate.has("disconnect clean"); }));
}

TEST_F(Tls, AHandshakeThatNeverComesTimesOut) {
  auto server = Server::create(loadIdentityP12(identity->p12, identity->passphrase));
  Limits limits;
  // The head limit also has to cover the handshake: the client sends nothing, so no HTTP head is
  // ever begun. One second is far below the 20 the test is ready to wait.
  limits.headerTimeoutSeconds = 1;
  server->setLimits(limits);
  server = started(std::move(server));
  RawClient silent(server->port());
  EXPECT_TRUE(silent.waitClosed(20s));
}

// --- Floods: the caps on connections, handshakes and buffered bodies; the stop deadline ---

// A route whose handler waits until the test opens it; the state outlives the test, since a thread
// that stop() leaves behind may still run the handler.
struct Gate {
  // Guards `open` and `inside`. `changed` serves both directions: handlers announce their arrival
  // with it, and the test wakes them with it.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int inside = 0;
  // Opens the gate for good: handlers waiting now go on, and later ones pass straight through. It
  // takes the mutex, so the caller must not be holding it.
  void open_() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};
// The handler holds its own shared pointer to the gate. While it waits the mutex is free, so
// several handlers can be inside at once and the test can read `inside`.
RouteHandler waitAt(std::shared_ptr<Gate> gate) {
  return [gate](const Request&) -> std::optional<Response> {
    std::unique_lock lock(gate->mutex);
    ++gate->inside;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
    return Response::text(200, "OK", "opened");
  };
}

TEST(HttpFloods, AtTheConnectionCapTheLongestWaitingConnectionMakesRoom) {
  auto server = Server::create();
  Limits limits;
  limits.maxConnections = 4;
  server->setLimits(limits);
  server->addRoute("GET", "hello", answer("hello"));
  auto gate = std::make_shared<Gate>();
  server->addRoute("GET", "wait", waitAt(gate));
  server = started(std::move(server));
  // The soft descriptor limit was raised to the hard one.
  rlimit descriptors{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  // Every connection takes a descriptor, so the process needs all that the hard limit allows.
  EXPECT_EQ(descriptors.rlim_cur, descriptors.rlim_max);

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(server->port()));
    std::this_thread::sleep_for(50ms);  // registered in this order
  }
  // A fifth connection is served; the connection that has waited longest was closed for it.
  EXPECT_EQ(fetch({.url = url(*server, "/hello")}).body, "hello");
  // With a cap of 4, the fifth connection costs idle[0] its place. The newest, idle[3], must still
  // be open after a further 300 ms.
  EXPECT_TRUE(idle[0]->waitClosed(5s));
  EXPECT_FALSE(idle[3]->waitClosed(300ms));
  // Closes the client ends that are left, so that the four busy requests below can take the
  // places.
  idle.clear();

  // Connections inside a handler are never closed for a new one: with all four busy, the new
  // connection is refused (closed unanswered) and the busy ones are answered once opened.
  std::vector<std::thread> busy;
  // Given its full size beforehand, so each thread writes its own element and the vector never
  // moves them.
  std::vector<std::string> bodies(4);
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&, i] { bodies[i] = fetch({.url = url(*server, "/wait")}).body; });
  }
  std::unique_lock lock(gate->mutex);
  ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->inside == 4; }));
  // Must come before open_(), which locks the same mutex on this thread and would otherwise block
  // for ever.
  lock.unlock();
  RawClient refused(server->port());
  // The result is ignored because the server may close the connection before the bytes are sent;
  // the empty reply and the close are what count.
  refused.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.readUntilClosed(5s), "");
  EXPECT_TRUE(refused.closedByPeer());
  gate->open_();
  for (auto& thread : busy) thread.join();
  for (const auto& body : bodies) EXPECT_EQ(body, "opened");
}

TEST_F(Tls, AtTheHandshakeCapTheOldestPendingHandshakeIsClosed) {
  auto server = Server::create(loadIdentityP12(identity->p12, identity->passphrase));
  Limits limits;
  limits.maxPendingHandshakes = 2;
  limits.headerTimeoutSeconds = 60;  // so that only the cap closes them
  server->setLimits(limits);
  server = started(std::move(server));
  std::vector<std::unique_ptr<RawClient>> silent;
  // Three silent connections against a cap of two: the third must push out the first. The pauses
  // make the order of arrival definite.
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawClient>(server->port()));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(silent[0]->waitClosed(5s));
  EXPECT_FALSE(silent[2]->waitClosed(300ms));
}

TEST(HttpFloods, BodiesBeyondTheBufferedRoomWaitUnreadUntilRoomIsFreed) {
  auto server = Server::create();
  Limits limits;
  // With both limits at 40000, one body of full size uses up all the buffer room.
  limits.maxBodyBytes = 40000;
  limits.maxBufferedBodyBytes = 40000;
  server->setLimits(limits);
  server->addRoute("POST", "size", [](const Request& request) -> std::optional<Response> {
    return Response::text(200, "OK", std::to_string(request.body.size()));
  });
  server = started(std::move(server));
  RawClient first(server->port());
  // Announces 40000 bytes but sends only 400, so this request keeps its room while it waits for
  // the other 39600. The pause after it lets the server take it in before the second arrives.
  ASSERT_TRUE(first.send("POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 40000\r\n\r\n" +
                         std::string(400, 'a')));
  std::this_thread::sleep_for(100ms);
  RawClient second(server->port());
  ASSERT_TRUE(second.send("POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 40000\r\n\r\n" +
                          std::string(40000, 'b')));
  // The first body holds all the room: the second waits, unanswered. (Bodies of up to 16 KiB never
  // wait, so these are larger.)
  EXPECT_EQ(second.readUntilClosed(500ms), "");
  // Together with the empty read above this tells waiting from refusal: no answer yet, but the
  // connection is still open.
  EXPECT_FALSE(second.closedByPeer());
  // 400 + 39600 completes the first body. Once it has been answered its room is free, and the
  // second body can be read and answered in full.
  ASSERT_TRUE(first.send(std::string(39600, 'a')));
  EXPECT_NE(first.readUntilClosed(10s).find("\r\n\r\n40000"), std::string::npos);
  EXPECT_NE(second.readUntilClosed(10s).find("\r\n\r\n40000"), std::string::npos);
}

TEST(HttpFloods, StopEndsWithinItsDeadlineWhileAHandlerNeverReturns) {
  auto server = Server::create();
  Limits limits;
  limits.stopTimeoutSeconds = 0.5;
  server->setLimits(limits);
  auto gate = std::make_shared<Gate>();
  server->addRoute("GET", "wait", waitAt(gate));
  RecordingDelegate delegate;
  server->setDelegate(&delegate);
  server = started(std::move(server));
  // The URL is built on this thread and moved into the lambda, so the client thread does not touch
  // `server` while it is being stopped. The result is ignored, since stop() may cut the request
  // off.
  std::thread client([url = url(*server, "/wait")] { fetch({.url = url, .timeoutSeconds = 20}); });
  {
    std::unique_lock lock(gate->mutex);
    // Waits until the handler is really inside; stopping earlier would not test the deadline. The
    // block ends the lock before stop() is called.
    ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->inside == 1; }));
  }
  server->stop();
  // stop() returned with the handler still inside; the server says so and cannot start again.
  {
    std::lock_guard lock(gate->mutex);
    // The gate is still closed, so the handler cannot have finished: stop() came back because of
    // its half-second deadline.
    EXPECT_FALSE(gate->open);
  }
  EXPECT_TRUE(delegate.has("stopped -"));
  EXPECT_TRUE(server->start(0, "localhost"));
  // Lets the handler that was left behind finish. Its shared pointer keeps the gate alive if that
  // happens after the test has ended.
  gate->open_();
  client.join();
}

// --- Listening ---

TEST(HttpListening, PortInUseAndNonLoopbackInterfacesAreErrors) {
  auto first = started(Server::create());
  RecordingDelegate delegate;
  auto second = Server::create();
  second->setDelegate(&delegate);
  // Asks for the port that the first server holds. The start must fail with an error that names
  // the cause, and port() must stay 0.
  const auto error = second->start(first->port(), "localhost");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("in use"), std::string::npos) << *error;
  EXPECT_EQ(second->port(), 0);
  // This server never started, so stopping it must not report a stop to the delegate.
  second->stop();
  EXPECT_FALSE(delegate.has("stopped -"));

  // The wildcard address, an address that is not loopback and a name that cannot resolve must all
  // be refused; the numeric loopback address below is accepted.
  for (const std::string interface : {"0.0.0.0", "192.0.2.1", "example.invalid"}) {
    auto server = Server::create();
    EXPECT_TRUE(server->start(0, interface)) << interface;
  }
  auto v4 = Server::create();
  EXPECT_FALSE(v4->start(0, "127.0.0.1"));
}

TEST(HttpListening, ListensOnLoopbackOnly) {
  auto server = Server::create();
  server->addRoute("GET", "x", answer("x"));
  server = started(std::move(server));
  EXPECT_EQ(fetch({.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/x"}).body, "x");

  // Any other address of this machine must refuse the connection.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  int tried = 0;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // Some interfaces have no address and give a null pointer, which must be tested before the
    // family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    // Copied so that the port can be filled in without changing the list owned by getifaddrs.
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address.sin_addr.s_addr) >> 24) == 127) continue;
    address.sin_port = htons(server->port());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // connect() returns 0 on success, so any other result means that the server cannot be reached
    // at this address.
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ++tried;
  }
  ::freeifaddrs(list);
  // With no address tried, the loop has proved nothing, so the test is marked as skipped and not
  // as passed. The loopback request at the top has been checked by then.
  if (tried == 0) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to try";
}

}  // namespace
