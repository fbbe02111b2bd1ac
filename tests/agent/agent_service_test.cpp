// Integration tests: the built Wardhost started from a temporary root, talked to with real clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "tests/support/http_client.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::AgentInstance;
using testsupport::httpRequest;
using namespace std::chrono_literals;

// Starts the agent as a separate process and judges it from outside, by its HTTP replies,
// WebSocket frames, raw socket bytes, listening sockets and log lines. The parameterised tests run
// once without TLS and once with it, and reach their agent through agent() and url(). Since that
// agent and its log are shared, those tests leave it running. The remaining tests start their own
// agents, because they send raw bytes, need other settings or look at the ports in use.
const char* const kCorsHeaders[][2] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
    {"Access-Control-Allow-Private-Network", "true"},
};

// One agent per transport, started on first use and shared by the tests of that transport.
class AgentServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  // Releases the shared agents once the suite's tests are over, rather than at static destruction.
  // An entry whose transport was not used is still null, and resetting it does nothing.
  static void TearDownTestSuite() {
    for (auto& a : agents()) a.reset();
  }
  static std::array<std::unique_ptr<AgentInstance>, 2>& agents() {
    // A function-local static is built on the first call, so every fixture object sees the same
    // two slots although gtest creates a new fixture for each test.
    static std::array<std::unique_ptr<AgentInstance>, 2> instances;
    return instances;
  }
  AgentInstance& agent() {
    // The bool parameter doubles as the index: false selects slot 0 for HTTP and true selects slot
    // 1 for HTTPS.
    auto& instance = agents()[GetParam()];
    if (!instance) {
      AgentInstance::Options options;
      options.tls = GetParam();
      instance = std::make_unique<AgentInstance>(options);
      instance->start();
    }
    return *instance;
  }
  std::string url(const std::string& path) { return agent().baseUrl() + path; }
};

TEST_P(AgentServiceTest, HealthCheckAnswersPostWithAnyBodyButNotGet) {
  for (const std::string& body : std::vector<std::string>{"", "{}", "not json", "[1,2]", std::string(1000, 'x')}) {
    auto reply = httpRequest("POST", url("/healthCheck"), body);
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, R"({"msg":"success"})");
  }
  // The same path with GET must end as 404, which shows that the answer belongs to the method and
  // path together.
  auto get = httpRequest("GET", url("/healthCheck"));
  EXPECT_EQ(get.status, 404);
  EXPECT_NE(get.body, R"({"msg":"success"})");
}

TEST_P(AgentServiceTest, CorsHeadersOnGetPostAndOptionsOnly) {
  const struct {
    const char* method;
    const char* path;
    // The flag follows the method, not the path: GET and OPTIONS on /nowhere still expect the
    // headers, while PUT and DELETE on an existing route expect none.
    bool cors;
  } cases[] = {
      {"GET", "/", true},           {"POST", "/healthCheck", true}, {"OPTIONS", "/healthCheck", true},
      {"OPTIONS", "/nowhere", true}, {"GET", "/nowhere", true},      {"PUT", "/healthCheck", false},
      {"DELETE", "/healthCheck", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto reply = httpRequest(c.method, url(c.path));
    // Status 0 means that no reply arrived. Without this stop, the PUT and DELETE cases would pass
    // on a failed request, since a missing reply has no CORS headers either.
    ASSERT_NE(reply.status, 0) << reply.error;
    for (const auto& [name, value] : kCorsHeaders) {
      if (c.cors) {
        EXPECT_EQ(reply.header(name), value);
      } else {
        EXPECT_FALSE(reply.header(name)) << name;
      }
    }
  }
  // A browser's preflight succeeds.
  auto preflight = httpRequest("OPTIONS", url("/healthCheck"), "",
                               {"Origin: https://pages.example", "Access-Control-Request-Method: POST",
                                "Access-Control-Request-Headers: content-type"});
  // Any 2xx status satisfies a preflight, so 200 and 204 both pass here.
  EXPECT_GE(preflight.status, 200);
  EXPECT_LT(preflight.status, 300);
}

TEST_P(AgentServiceTest, ServesTheConsolePageAtRoot) {
  auto reply = httpRequest("GET", url("/"));
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_NE(reply.body.find("Wardhost console"), std::string::npos);
  // value_or turns a missing header into an empty text, which fails the search without
  // dereferencing an empty optional. Searching for a part of the value leaves room for parameters
  // such as a charset.
  EXPECT_NE(reply.header("Content-Type").value_or("").find("text/html"), std::string::npos);
  EXPECT_EQ(httpRequest("GET", url("/index.html")).body, reply.body);
}

TEST_P(AgentServiceTest, WebSocketGreetingThenSixBytes) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    // The second case sends no X-Name header and expects the fallback name "stranger" in both the
    // greeting and the log.
    const char* name;
  } cases[] = {{{{"X-Name", "alice"}}, "alice"}, {{}, "stranger"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WsClient ws(agent().port(), GetParam(), c.headers);
    // The order of the reads matters: the text greeting is the first message on a new connection
    // and the binary one is the second.
    auto greeting = ws.read();
    ASSERT_TRUE(greeting);
    EXPECT_FALSE(greeting->binary);
    EXPECT_EQ(greeting->data, std::string("Welcome client ") + c.name);
    auto bytes = ws.read();
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->binary);
    // The explicit length is needed because the data begins with a zero byte; built from the
    // literal alone, the expected string would be empty.
    EXPECT_EQ(bytes->data, std::string("\x00\x01\x02\x03\x04\x05", 6));
    // Messages are only printed; no answer comes.
    ws.sendText("ping from test");
    EXPECT_FALSE(ws.read(0.5));
    EXPECT_TRUE(agent().waitForLog(std::string("WebSocket connected - name: ") + c.name));
  }
  // The log is written by another process, so the test waits for the line instead of looking once.
  // One match is enough, from either of the two connections.
  EXPECT_TRUE(agent().waitForLog("[Pellux] [SERVER] WebSocket message received: text(ping from test)"));
}

TEST_P(AgentServiceTest, BadInputGetsABoundedAnswerAndTheAgentGoesOn) {
  // Static paths that leave the resources folder, and the TLS identity inside it.
  for (const char* path : {"/../Info.plist", "/%2e%2e/Info.plist", "/..%2fInfo.plist", "//etc/passwd",
                           "/certificate10y.p12", "/certificate10y%2Ep12", "/missing.html"}) {
    SCOPED_TRACE(path);
    auto reply = httpRequest("GET", url(path));
    // %2e stands for a dot and %2F for a slash, so the encoded spellings must get the same 404 as
    // the plain ones.
    EXPECT_EQ(reply.status, 404) << reply.error;
  }
  // A body over the cap is refused before it is parsed.
  auto big = httpRequest("POST", url("/healthCheck"), std::string((1 << 20) + 1, '{'));
  EXPECT_EQ(big.status, 413) << big.error;
  EXPECT_TRUE(agent().process()->running());
  EXPECT_EQ(httpRequest("POST", url("/healthCheck"), "{}").status, 200);
}

TEST_P(AgentServiceTest, LaunchLinesInOrder) {
  // Entries are compared character for character, so their spelling has to follow the log exactly.
  // Two of them depend on the transport: without TLS the identity step is expected to report
  // failure and the server to go on with HTTP.
  const std::vector<std::string> expected = {
      "log: [Pellux Server] applicatiopnDidFinishLaunching started",
      "print: applicationDidFinishLaunching start",
      "log: [Pellux Server] Vigil Mode",
      "print: vigilManager: <ExtensionManager: 0x",
      "print: vigilManager.isVigilInstalled: false",
      GetParam() ? "log: [Pellux Server] loadCertificates - generate P12 identity success"
                 : "log: [Pellux Server] loadCertificates - generate P12 identity failed",
      "log: [Pellux Server] loadCertificates - finished",
      GetParam() ? "log: [Pellux Server] HTTPS - identity Success" : "log: [Pellux Server] HTTP - identity Success",
      "log: [Pellux Server] Server Setting finished",
      "log: [Pellux Server] Server Starts - " + std::to_string(agent().port()) + ", " + agent().baseUrl(),
      "log: [Pellux Server] Server is Creadted & Running - URL: " + agent().baseUrl(),
      "log: [Pellux Server] start() - init loadCertificates, setupServer complete",
      "log: [Pellux Server] Server protectList : [\"com.citrix.receiver.icaviewer.mac\", \"com.vmware.horizon\"]",
  };
  // The agent is taken as started once it listens; the launch sequence logs two more lines after that.
  ASSERT_TRUE(agent().waitForLog("[Pellux Server] Server protectList")) << agent().logText();
  const auto lines = agent().logLines();
  // Each search starts where the last match ended. Other lines may stand between the expected
  // ones, but an expected line that appears too early is not found.
  auto at = lines.begin();
  for (const auto& line : expected) {
    // An entry ending in "0x" stands for a line that goes on with an address.
    const bool prefix = line.size() > 2 && line.substr(line.size() - 2) == "0x";
    // rfind with position 0 can match only at the start of the line, so it serves as a starts-with
    // test.
    auto found = std::find_if(at, lines.end(), [&](const std::string& l) { return prefix ? l.rfind(line, 0) == 0 : l == line; });
    // This has to be an ASSERT: going on after a miss would step past the end iterator below.
    ASSERT_NE(found, lines.end()) << "missing or out of order: " << line << "\n" << agent().logText();
    at = found + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Transport, AgentServiceTest, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Https" : "Http"; });

// Raw-socket checks that need no client library.
using testsupport::connectLoopback;

// Collects bytes until recv returns 0 on an orderly close or a negative value on an error. It
// blocks as long as the peer keeps a quiet connection open, so it suits only exchanges that the
// server ends.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(AgentPlainService, MalformedHttpGets400AndTheConnectionCloses) {
  AgentInstance agent;
  agent.start();
  int fd = connectLoopback(agent.port());
  ASSERT_GE(fd, 0);
  // The empty line at the end completes a request head, so the server can judge it without waiting
  // for more input.
  const std::string garbage = "THIS IS NOT HTTP\r\n\r\n";
  ASSERT_EQ(send(fd, garbage.data(), garbage.size(), 0), static_cast<ssize_t>(garbage.size()));
  const std::string answer = readAll(fd);  // returns when the server closes
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;

  // A silent client does not hold the service up.
  int silent = connectLoopback(agent.port());
  ASSERT_GE(silent, 0);
  EXPECT_EQ(httpRequest("POST", agent.baseUrl() + "/healthCheck", "{}").status, 200);
  close(silent);
  EXPECT_TRUE(agent.process()->running());
}

TEST(AgentPlainService, ListensOnLoopbackOnly) {
  AgentInstance agent;
  agent.start();
  std::string sockets;
  testsupport::runShell("cat /proc/net/tcp /proc/net/tcp6", &sockets);
  char portHex[8];
  // The kernel tables print ports as four upper-case hex digits after a colon: port 8080 becomes
  // ":1F90". With the terminator that takes 6 of the 8 bytes.
  snprintf(portHex, sizeof portHex, ":%04X", agent.port());
  std::istringstream in(sockets);
  std::string line;
  int listening = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    // State 0A is LISTEN. The size check comes before substr so that a short field cannot make the
    // subtraction wrap around. The table's heading row drops out here too, as its fourth field is
    // "st".
    if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != portHex) continue;
    ++listening;
    const std::string address = local.substr(0, local.size() - 5);
    EXPECT_TRUE(address == "0100007F" || address == "00000000000000000000000001000000") << address;
  }
  // Without this count the test would pass if no row matched the port at all.
  EXPECT_GE(listening, 1);
}

TEST(AgentTls, WrongPassphraseFallsBackToPlainHttp) {
  AgentInstance::Options options;
  options.tls = true;
  options.passphrase = "right one";
  options.settingsPassphrase = "wrong one";
  AgentInstance agent(options);
  agent.start();
  EXPECT_TRUE(agent.waitForLog("[Pellux Server] loadCertificates - generate P12 identity failed"));
  EXPECT_TRUE(agent.waitForLog("[Pellux Server] HTTP - identity Success"));
  // The URL is spelled out with http because the options ask for TLS, while the agent is expected
  // to have fallen back.
  auto reply = httpRequest("POST", "http://localhost:" + std::to_string(agent.port()) + "/healthCheck", "{}");
  EXPECT_EQ(reply.status, 200) << reply.error;
  // The passphrase never reaches the log.
  EXPECT_EQ(agent.logText().find("wrong one"), std::string::npos);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(AgentPlainService, APortInUseIsRetriedUntilItIsFree) {
  auto first = std::make_unique<AgentInstance>();
  first->start();
  AgentInstance second;
  // Point the second agent at the first one's port.
  const int port = first->port();
  testsupport::writeSettings(second.root() + "/settings.plist",
                             {{"ServicePort", std::to_string(port), true}, {"LogFile", second.logFilePath()}});
  second.launch();
  ASSERT_TRUE(second.waitForLog("[Pellux Server] Server is not running - it tries to listen again"))
      << second.logText();
  EXPECT_NE(second.logText().find("[Pellux Server] Server Starts - Error : 127.0.0.1 port " + std::to_string(port)),
            std::string::npos)
      << second.logText();
  // Several tries go by while the port stays taken: none claims success, and none is logged again
  // within the minute.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(second.process()->running());
  EXPECT_EQ(second.logText().find("Running"), std::string::npos) << second.logText();
  EXPECT_EQ(occurrences(second.logText(), "Server Starts - Error"), 1u) << second.logText();

  // Once the first agent has gone, the second listens by itself and serves.
  first.reset();
  const auto freed = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.waitForLog("[Pellux Server] Server is Creadted & Running - URL: http://localhost:" +
                                std::to_string(port)))
      << second.logText();
  // The tries are at most 4 s apart.
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 6s);
  EXPECT_NE(second.logText().find("[Pellux Server] Server listens after "), std::string::npos);
  auto reply = httpRequest("POST", "http://localhost:" + std::to_string(port) + "/healthCheck", "{}");
  EXPECT_EQ(reply.status, 200) << reply.error;
}

}  // namespace
