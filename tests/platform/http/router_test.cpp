// The router on its own: requests in, responses out, no sockets. And the log form of the
// outside text its failures name.
#include "platform/linux/http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/linux/http/loggable.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::http;
using platform::http::detail::loggable;
using platform::http::detail::Router;

Request request(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = r.target.substr(0, r.target.find('?'));
  return r;
}

RouteHandler answer(std::string body) {
  return [body](const Request&) -> std::optional<Response> { return Response::text(200, "OK", body); };
}

// Adds its name to X-Order on the way back, so the header spells the handlers that saw the answer,
// innermost first.
ChainHandler tag(std::string name) {
  return [name](const Request& r, const Next& next) -> std::optional<Response> {
    auto response = next(r);
    if (response) response->setHeader("X-Order", response->header("X-Order").value_or("") + name);
    return response;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    testsupport::writeFile(web.path() + "/index.html", "<html>root</html>");
    testsupport::writeFile(web.path() + "/page.txt", "from the folder");
    testsupport::writeFile(web.path() + "/declines", "file behind a declining route");
    testsupport::writeFile(web.path() + "/routed", "file behind a route");
    router.serveDirectory(web.path(), "/", "index.html");
  }

  testsupport::TempDir web;
  Router router;
};

TEST_F(RouterTest, RoutesThenTheFolderThenTheServersOwnAnswers) {
  router.addRoute("POST", "echo", [](const Request& r) -> std::optional<Response> {
    return Response::text(200, "OK", r.method + " " + r.path + " " + r.target + " " + r.body);
  });
  router.addRoute("POST", "/echo", answer("second echo"));
  router.addRoute("GET", "/slashed", answer("slashed"));
  router.addRoute("GET", "declines", [](const Request&) -> std::optional<Response> { return std::nullopt; });
  router.addRoute("GET", "declines", answer("later route"));
  router.addRoute("GET", "routed", answer("route wins"));
  router.addRoute("OPTIONS", "preflight", answer("own preflight"));
  router.addRoute("GET", "throws", [](const Request&) -> std::optional<Response> { throw std::runtime_error("x"); });
  router.addRoute("GET", "throwsInt", [](const Request&) -> std::optional<Response> { throw 42; });

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/echo?x=1", 200, "POST /echo /echo?x=1 data"},  // the first of two equal routes
      {"GET", "/echo", 404, "Not Found"},                        // the route is for another method
      {"PUT", "/echo", 404, "Not Found"},
      {"GET", "/slashed", 200, "slashed"},  // registered with its leading "/"
      {"GET", "/Slashed", 404, "Not Found"},
      {"GET", "/slashed/more", 404, "Not Found"},
      {"GET", "/declines", 200, "file behind a declining route"},  // on to the folder, not a later route
      {"GET", "/routed", 200, "route wins"},
      {"GET", "/page.txt?v=2", 200, "from the folder"},
      {"HEAD", "/page.txt", 200, "from the folder"},  // the connection drops the body of a HEAD answer
      {"POST", "/page.txt", 404, "Not Found"},
      {"DELETE", "/page.txt", 404, "Not Found"},
      {"GET", "/", 200, "<html>root</html>"},
      {"GET", "/missing", 404, "Not Found"},
      {"OPTIONS", "/anything", 204, ""},
      {"OPTIONS", "/page.txt", 204, ""},
      {"OPTIONS", "/preflight", 200, "own preflight"},
      {"GET", "/throws", 500, "Internal Server Error"},
      {"GET", "/throwsInt", 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = request(c.method, c.target);
    if (c.method == "POST") r.body = "data";
    const Response response = router.handle(r);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_F(RouterTest, ChainHandlersWrapEverythingInTheirInsertedOrder) {
  router.insertHandler(0, tag("B"));
  router.insertHandler(0, tag("A"));
  router.insertHandler(99, tag("C"));  // past the end: appended
  router.insertHandler(1, [](const Request& r, const Next& next) -> std::optional<Response> {
    if (r.path == "/teapot") return Response::text(418, "I'm a teapot", "short");
    if (r.path == "/dropped") return std::nullopt;
    if (r.path == "/old") {
      Request rewritten = r;
      rewritten.path = "/new";
      return next(rewritten);
    }
    return next(r);
  });  // now A, this, B, C
  router.addRoute("GET", "new", answer("new"));
  router.addRoute("GET", "old", answer("old"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::optional<std::string> order;
  };
  const std::vector<Case> cases = {
      {"GET", "/new", 200, "new", "CBA"},
      {"GET", "/old", 200, "new", "CBA"},           // the rest of the chain sees the forwarded request
      {"GET", "/teapot", 418, "short", "A"},        // answered without the rest of the chain
      {"GET", "/dropped", 404, "Not Found", {}},    // no answer from the chain: the server's 404
      {"OPTIONS", "/new", 204, "", "CBA"},          // the server's own answers pass through the chain
      {"GET", "/missing", 404, "Not Found", "CBA"},
      {"GET", "/page.txt", 200, "from the folder", "CBA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response response = router.handle(request(c.method, c.target));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("X-Order"), c.order);
  }
}

TEST(Loggable, OutsideTextIsPrintableAndBounded) {
  const std::string longText(300, 'a');
  struct Case {
    std::string text, logged;
  };
  const std::vector<Case> cases = {
      {"GET", "GET"},
      {"/a\r\nInjected: 1", "/a\\r\\nInjected: 1"},
      {std::string("x\0y\x7f\x1b[31m", 9), "x\\x00y\\x7f\\x1b[31m"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},  // a literal backslash cannot pass for an escape
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes above ASCII are kept
      {longText, std::string(200, 'a') + "... (300 bytes)"},
      // Never cut inside a character: the "é" at bytes 199-200 is left out whole.
      {std::string(199, 'a') + "\xc3\xa9" + std::string(50, 'b'), std::string(199, 'a') + "... (251 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable(c.text), c.logged);
}

}  // namespace
