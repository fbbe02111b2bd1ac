// What a hostile local page or a careless deployer can do to the running agent: request framing that
// would smuggle a second request, other names and links for the TLS key file, FIFOs where files
// belong, log-forging WebSocket text, unusable settings, weak TLS suites, stray signals. Each case
// runs against the built Wardhost and has a clear, bounded outcome.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace {

namespace fs = std::filesystem;
using testsupport::AgentInstance;
using testsupport::eventually;
using testsupport::httpRequest;
using namespace std::chrono_literals;

using testsupport::connectLoopback;

// Sends `request` and reads until the agent closes (or 10 s pass); `closed` tells which.
std::string exchange(int port, const std::string& request, bool& closed) {
  // When no connection can be made the result is empty and `closed` is left as the caller set it,
  // so callers start it at false.
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  // recv gives 0 only for an orderly close by the agent. A timeout or a reset gives -1 and counts
  // as not closed, so a test cannot mistake a hanging connection for a refused one.
  closed = n == 0;
  close(fd);
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  // The search moves on by one character after each hit, so overlapping hits count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// A settings file written as it stands, so that values of any type can be given: each entry is a key
// and its XML value element ("<integer>5</integer>", "<array/>").
void writeRawSettings(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Keys and values go in without escaping. That is what allows any element as a value, but a
  // caller that puts a path into one must keep it free of characters such as & and <.
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries) xml << "  <key>" << key << "</key>" << value << "\n";
  xml << "</dict>\n</plist>\n";
  testsupport::writeFile(path, xml.str());
}

// The agent of `instance`'s bundle started with the settings file `settingsPath` (or whatever the
// environment names) and no log file of the fixture's: the test reads its standard output.
std::unique_ptr<testsupport::Process> startAgent(const AgentInstance& instance, const std::string& settingsPath) {
  // Only the bundle, the folders and the port number of `instance` are used, so the instance need
  // not have been started. HOME points into its root, which keeps the agent away from the real
  // home folder.
  return std::make_unique<testsupport::Process>(
      instance.bundlePath() + "/Contents/MacOS/Wardhost", std::vector<std::string>{},
      std::map<std::string, std::string>{{"HOME", instance.root() + "/home"}, {"WARDHOST_PREFERENCES", settingsPath}},
      instance.root() + "/raw");
}

bool stdoutHas(testsupport::Process& agent, const std::string& text, std::chrono::milliseconds timeout = 15s) {
  // The output is fetched anew at each poll, because the agent goes on writing while the test
  // waits.
  return eventually([&] { return agent.stdoutText().find(text) != std::string::npos; }, timeout);
}

// One plain and one TLS agent, started on first use and shared by the tests of the group.
class HostileClient : public ::testing::Test {
 protected:
  // The two agents live in static pointers, which would otherwise keep them until the program
  // exits. Resetting them here ends them after the last test of the suite.
  static void TearDownTestSuite() {
    plain().reset();
    secure().reset();
  }
  // Hands out a reference to the pointer itself, so that agent() can fill it and the suite's
  // teardown can empty the same one.
  static std::unique_ptr<AgentInstance>& plain() {
    static std::unique_ptr<AgentInstance> instance;
    return instance;
  }
  static std::unique_ptr<AgentInstance>& secure() {
    static std::unique_ptr<AgentInstance> instance;
    return instance;
  }
  // Starts the wanted agent on the first call and returns the same one afterwards. Tests that
  // share it also share its log and its Resources folder, so files one test adds there remain for
  // the next; a test that stops or damages its agent makes an instance of its own.
  static AgentInstance& agent(bool tls) {
    auto& instance = tls ? secure() : plain();
    if (!instance) {
      AgentInstance::Options options;
      options.tls = tls;
      instance = std::make_unique<AgentInstance>(options);
      instance->start();
    }
    return *instance;
  }
};

TEST_F(HostileClient, FramingThatCouldSmuggleARequestIsRefusedAndClosed) {
  const int port = agent(false).port();
  // The service's own name: other names get 421 before framing is looked at.
  const std::string host = "localhost:" + std::to_string(port);
  // The second request inside each body must never be answered.
  const std::string smuggled = "GET /checkMacAddressInfo HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"unknown coding", "POST /healthCheck HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, "400"},
      {"chunked not final", "POST /healthCheck HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, "400"},
      {"identity alone", "POST /healthCheck HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, "400"},
      {"two codings", "POST /healthCheck HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, "501"},
      {"chunked twice", "POST /healthCheck HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, "400"},
      {"length beside coding", "POST /healthCheck HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, "400"},
      {"chunked in HTTP/1.0", "POST /healthCheck HTTP/1.0\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, "400"},
      {"no Host", "POST /healthCheck HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + smuggled, "421"},
      {"no Host in HTTP/1.0", "POST /healthCheck HTTP/1.0\r\nContent-Length: 0\r\n\r\n" + smuggled, "421"},
      {"two Hosts", "POST /healthCheck HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n" + smuggled, "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string reply = exchange(port, c.request, closed);
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << reply;
    EXPECT_EQ(count(reply, "HTTP/1."), 1u) << reply;
    EXPECT_EQ(reply.find("Mac"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
  }
  // Well-framed requests still pass: HTTP/1.0 with its Host, chunked as the one coding.
  bool closed = false;
  EXPECT_EQ(exchange(port, "POST /healthCheck HTTP/1.0\r\nHost: " + host + "\r\nContent-Length: 2\r\n\r\n{}", closed).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(exchange(port, "POST /healthCheck HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", closed)
                .rfind("HTTP/1.1 200", 0),
            0u);
}

// A health-check body of a length no other test sends: the route's body-size line then counts the
// runs of one test only.
std::string markedBody(std::size_t bytes) { return "{\"x\":\"" + std::string(bytes - 8, 'm') + "\"}"; }

// How often the health check's route ran with a body of `bytes`.
std::size_t healthChecksRun(const AgentInstance& instance, std::size_t bytes) {
  return count(instance.logText(), "request.body : " + std::to_string(bytes) + " bytes");
}

// Waits until the route ran `expected` times, then a moment longer for a run that should not come.
bool healthChecksRunSettleAt(const AgentInstance& instance, std::size_t bytes, std::size_t expected) {
  if (!eventually([&] { return healthChecksRun(instance, bytes) >= expected; })) return false;
  std::this_thread::sleep_for(200ms);
  return healthChecksRun(instance, bytes) == expected;
}

TEST_F(HostileClient, OnlyTheServicesOwnHostIsAnsweredOverHttpHttpsAndWebSockets) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    AgentInstance& instance = agent(tls);
    const std::string port = std::to_string(instance.port());
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port + "/healthCheck";
    const struct {
      std::optional<std::string> host;  // none: no Host header
      bool allowed;
    } cases[] = {
        {"localhost:" + port, true},
        {"127.0.0.1:" + port, true},
        {"[::1]:" + port, true},
        {"LOCALHOST:" + port, true},
        {"evil.example:" + port, false},
        {"localhost", false},
        {"localhost:" + std::to_string(instance.port() + 1), false},
        {"127.0.0.1.evil.example:" + port, false},
        {std::nullopt, false},
    };
    const std::size_t bodyBytes = tls ? 4321 : 4322;
    std::size_t allowed = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host.value_or("(no Host)"));
      // "Host:" makes curl send none.
      const auto reply = testsupport::fetch(
          {.url = url, .method = "POST", .body = markedBody(bodyBytes), .headers = {"Host:" + (c.host ? " " + *c.host : "")}});
      EXPECT_EQ(reply.status, c.allowed ? 200 : 421) << reply.error;
      if (c.allowed) ++allowed;
      if (!c.host) continue;
      testsupport::WsClient ws;
      const auto error = ws.connect({.port = instance.port(), .headers = {{"Host", *c.host}}, .tls = tls});
      EXPECT_EQ(!error, c.allowed) << error.value_or("connected");
      if (!error) {
        EXPECT_TRUE(ws.read()) << "the greeting";
      }
    }
    EXPECT_TRUE(healthChecksRunSettleAt(instance, bodyBytes, allowed));
  }
  EXPECT_TRUE(agent(false).waitForLog("with 421: this service answers to localhost:"));
}

TEST_F(HostileClient, AllowedOriginsRefuseOtherPagesAndTheAnswerNamesTheAllowedOne) {
  AgentInstance::Options options;
  options.extraSettings = {{"AllowedOrigins", "https://Portal.example.com, portal.example.com/"}};
  AgentInstance restricted(options);
  restricted.start();
  EXPECT_TRUE(restricted.waitForLog("[Pellux Server] AllowedOrigins: left out \"portal.example.com/\": not an origin"));
  EXPECT_TRUE(restricted.waitForLog("[Pellux Server] Allowed origins: "));
  AgentInstance& open = agent(false);
  const std::string own = "http://127.0.0.1:" + std::to_string(restricted.port());
  const struct {
    bool restricted;
    const char* method;
    std::optional<std::string> origin;
    long status;
    std::optional<std::string> allowOrigin;
  } cases[] = {
      {true, "POST", std::nullopt, 200, std::nullopt},
      {true, "POST", "https://portal.example.com", 200, "https://portal.example.com"},
      {true, "OPTIONS", "https://portal.example.com", 204, "https://portal.example.com"},
      // The console page opened under another of the service's names.
      {true, "POST", own, 200, own},
      {true, "POST", "https://evil.example", 403, std::nullopt},
      {true, "OPTIONS", "https://evil.example", 403, std::nullopt},
      {true, "POST", "null", 403, std::nullopt},
      {true, "POST", "http://portal.example.com", 403, std::nullopt},
      // Without the setting every origin may read the answers, as before.
      {false, "POST", "https://evil.example", 200, "*"},
      {false, "POST", std::nullopt, 200, "*"},
  };
  constexpr std::size_t kBodyBytes = 4323;
  std::size_t restrictedRuns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.restricted ? "restricted " : "open ") + c.method + " " + c.origin.value_or("(no Origin)"));
    AgentInstance& instance = c.restricted ? restricted : open;
    std::vector<std::string> headers;
    if (c.origin) headers.push_back("Origin: " + *c.origin);
    const bool post = std::string(c.method) == "POST";
    const auto reply = testsupport::fetch({.url = instance.baseUrl() + "/healthCheck",
                                           .method = c.method,
                                           .body = post ? std::optional<std::string>(markedBody(kBodyBytes)) : std::nullopt,
                                           .headers = headers});
    EXPECT_EQ(reply.status, c.status) << reply.error;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allowOrigin);
    if (c.status != 403) {
      EXPECT_EQ(reply.header("Vary"), c.restricted ? std::optional<std::string>("Origin") : std::nullopt);
    }
    if (c.restricted && post && c.status == 200) ++restrictedRuns;
  }
  EXPECT_TRUE(healthChecksRunSettleAt(restricted, kBodyBytes, restrictedRuns));

  // CORS does not cover WebSockets: the server refuses the upgrade itself.
  testsupport::WsClient allowed;
  EXPECT_FALSE(allowed.connect({.port = restricted.port(), .headers = {{"Origin", "https://portal.example.com"}}}));
  testsupport::WsClient foreign;
  EXPECT_TRUE(foreign.connect({.port = restricted.port(), .headers = {{"Origin", "https://evil.example"}}}));
  EXPECT_TRUE(restricted.waitForLog("from origin \"https://evil.example\" with 403"));
}

TEST_F(HostileClient, TheKeyFileIsServedUnderNoOtherNameOrLink) {
  AgentInstance& tls = agent(true);
  const std::string resources = tls.bundlePath() + "/Contents/Resources";
  const std::string key = resources + "/certificate10y.p12";
  // The names range from near misses of the real one to key.bin, which has nothing in common with
  // it, so a filter on names or extensions alone would let some through. The name with a trailing
  // space is requested below as %20.
  for (const char* copy : {"certificate10y.p12.bak", "certificate10y.p12~", "certificate10y.pfx",
                           "certificate10y.p12.orig", "certificate10y.p12 ", "key.bin"}) {
    // Without overwrite_existing, copy_file throws when the target is already there.
    fs::copy_file(key, resources + "/" + copy, fs::copy_options::overwrite_existing);
  }
  // Three kinds of link: an absolute target, a target relative to the link's own folder, and a
  // hard link. The hard link has no target to resolve; it is a second name of the same file, so
  // resolving paths does not reveal it.
  fs::create_symlink(key, resources + "/absolute-link.txt");
  fs::create_symlink("certificate10y.p12", resources + "/relative-link.txt");
  fs::create_hard_link(key, resources + "/hard-link.txt");
  // Another PKCS#12 file (another key, another passphrase) is refused by its form.
  testsupport::makeTlsIdentity(resources, "other", "elsewhere");
  // The new extension leaves only the content to tell that this is a key file.
  fs::rename(resources + "/other.p12", resources + "/other.dat");
  for (const char* path : {"/certificate10y.p12.bak", "/certificate10y.p12~", "/certificate10y.pfx",
                           "/certificate10y.p12.orig", "/certificate10y.p12%20", "/key.bin", "/absolute-link.txt",
                           "/relative-link.txt", "/hard-link.txt", "/other.dat"}) {
    SCOPED_TRACE(path);
    const auto reply = httpRequest("GET", tls.baseUrl() + path);
    EXPECT_EQ(reply.status, 404) << reply.error;
  }
  // The certificate is public and the pages are served as before.
  EXPECT_EQ(httpRequest("GET", tls.baseUrl() + "/certificate10y.der").status, 200);
  EXPECT_EQ(httpRequest("GET", tls.baseUrl() + "/index.html").status, 200);
}

TEST_F(HostileClient, AFifoInTheServedFolderIsRefusedAndShutdownStillEnds) {
  AgentInstance instance;
  instance.start();
  const std::string fifo = instance.bundlePath() + "/Contents/Resources/pipe.html";
  // Nothing ever opens the other end of this FIFO, so a plain blocking open for reading would wait
  // for ever.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // More requests than there are handler threads: none may stay stuck in open().
  for (int i = 0; i < 6; ++i) {
    const auto reply = httpRequest("GET", instance.baseUrl() + "/pipe.html", {}, {}, 5);
    EXPECT_EQ(reply.status, 404) << reply.error;
  }
  // An ordinary request must still find a free handler after the six refusals.
  EXPECT_EQ(httpRequest("POST", instance.baseUrl() + "/healthCheck", "{}").status, 200);
  EXPECT_TRUE(instance.waitForLog("HTTP server: not serving "));
  EXPECT_TRUE(instance.waitForLog("pipe.html: not a regular file"));
  // An empty result means the agent did not end within the 10 seconds, as it would if shutdown
  // waited for a handler stuck on the FIFO. WIFEXITED then asks for a regular exit, not death by a
  // signal.
  const auto status = instance.process()->stop(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
}

TEST_F(HostileClient, FifosAndLinksWhereSettingsPointAreRefusedWithALine) {
  AgentInstance instance;
  const std::string fifo = instance.root() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // The started agent is given the port of `instance`, so that instance.baseUrl() reaches it
  // although the instance itself is never started.
  const std::string port = "<integer>" + std::to_string(instance.port()) + "</integer>";
  const std::string settingsPath = instance.root() + "/hostile.plist";
  const std::string victim = instance.root() + "/victim.txt";
  testsupport::writeFile(victim, "untouched\n");
  fs::create_symlink(victim, instance.root() + "/link.log");
  fs::create_directories(instance.root() + "/folder");
  // The cases come in two groups. With empty `entries` the settings file itself is the obstacle
  // and is used as it stands; otherwise a valid file is written to `settingsPath` and its LogFile
  // value is the obstacle. Each expected line names both the path and the reason.
  const struct {
    const char* name;
    std::string settingsFile;  // the file WARDHOST_PREFERENCES names
    std::vector<std::pair<std::string, std::string>> entries;
    std::string line;
  } cases[] = {
      {"settings file is a FIFO", fifo, {}, "[Settings] settings file " + fifo + ": not a regular file; its values are ignored"},
      {"settings file missing", instance.root() + "/missing.plist", {},
       "[Settings] settings file " + instance.root() + "/missing.plist (WARDHOST_PREFERENCES) does not exist; using the defaults"},
      {"settings file corrupt", instance.root() + "/corrupt.plist", {},
       "[Settings] settings file " + instance.root() + "/corrupt.plist is not a property-list dictionary; its values are ignored"},
      {"settings file oversized", instance.root() + "/big.plist", {},
       "[Settings] settings file " + instance.root() + "/big.plist is larger than 1048576 bytes; its values are ignored"},
      {"log file is a FIFO", settingsPath, {{"ServicePort", port}, {"LogFile", "<string>" + fifo + "</string>"}},
       "[Settings] LogFile \"" + fifo + "\" is not a regular file; writing no log file"},
      {"log file is a symbolic link", settingsPath,
       {{"ServicePort", port}, {"LogFile", "<string>" + instance.root() + "/link.log</string>"}},
       "[Settings] LogFile \"" + instance.root() + "/link.log\" cannot be opened: it is a symbolic link; writing no log file"},
      {"log file is a folder", settingsPath,
       {{"ServicePort", port}, {"LogFile", "<string>" + instance.root() + "/folder</string>"}},
       "[Settings] LogFile \"" + instance.root() + "/folder\" cannot be opened: Is a directory; writing no log file"},
      {"log file in a missing folder", settingsPath,
       {{"ServicePort", port}, {"LogFile", "<string>" + instance.root() + "/none/agent.log</string>"}},
       "[Settings] LogFile \"" + instance.root() + "/none/agent.log\" cannot be opened: No such file or directory; writing no log file"},
      {"log file is a device", settingsPath, {{"ServicePort", port}, {"LogFile", "<string>/dev/full</string>"}},
       "[Settings] LogFile \"/dev/full\" is not a regular file; writing no log file"},
      {"log file is a number", settingsPath, {{"ServicePort", port}, {"LogFile", "<integer>5</integer>"}},
       "[Settings] LogFile 5 is not a path; writing no log file"},
  };
  testsupport::writeFile(instance.root() + "/corrupt.plist", "<plist><dict><key>broken");
  // One byte over the limit: (1 << 20) + 1 is 1048577, against the 1048576 named in the expected
  // line.
  testsupport::writeFile(instance.root() + "/big.plist", std::string((1 << 20) + 1, ' '));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without entries must not be written to: opening the FIFO for writing would block this
    // test, and writing the missing file would create it.
    if (!c.entries.empty()) writeRawSettings(c.settingsFile, c.entries);
    auto running = startAgent(instance, c.settingsFile);
    EXPECT_TRUE(stdoutHas(*running, c.line)) << running->stdoutText();
    // Start-up goes on past the refused file, and the service answers where it has its port.
    EXPECT_TRUE(stdoutHas(*running, "caCertificate : ")) << running->stdoutText();
    // Without entries the agent never learns the instance's port, so the health check can be asked
    // only in the cases that set ServicePort.
    if (!c.entries.empty()) {
      EXPECT_TRUE(eventually([&] { return httpRequest("POST", instance.baseUrl() + "/healthCheck", "{}").status == 200; }));
    }
    // SIGTERM ends it (before its main loop runs, by the signal itself), never needing SIGKILL.
    const auto status = running->stop(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) || WTERMSIG(*status) == SIGTERM) << *status;
  }
  // The symbolic link pointed at this file, so a log opened through the link would have changed
  // it.
  EXPECT_EQ(testsupport::readFile(victim), "untouched\n");
  // Had the number been taken as a path, it would have been the relative path "5".
  EXPECT_FALSE(fs::exists("5"));
}

TEST_F(HostileClient, UnusableServicePortsAreNamedWithTheDefaultUsed) {
  AgentInstance instance;
  const std::string settingsPath = instance.root() + "/ports.plist";
  // The values probe both edges of the range, 0 and 65536, and types that a loose conversion would
  // accept: cut to 16 bits, 70000 would become 4464, true could pass as 1, and 8080.7 could be
  // truncated to 8080. `shown` is how the log line prints the value.
  const struct {
    std::string value, shown;
  } cases[] = {
      {"<string>abc</string>", "\"abc\""}, {"<integer>-1</integer>", "-1"},   {"<integer>0</integer>", "0"},
      {"<integer>65536</integer>", "65536"}, {"<integer>70000</integer>", "70000"}, {"<true/>", "true"},
      {"<array><integer>1</integer></array>", "an array"}, {"<dict/>", "a dictionary"}, {"<real>8080.7</real>", "8080.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    writeRawSettings(settingsPath, {{"ServicePort", c.value}});
    auto running = startAgent(instance, settingsPath);
    EXPECT_TRUE(stdoutHas(*running, "[Pellux Server] ServicePort " + c.shown +
                                        " is not a port number (1-65535); using 52773"))
        << running->stdoutText();
    // Every case falls back to the same default port, so each agent has to be gone before the next
    // one starts.
    running->stop(10s);
  }
}

TEST_F(HostileClient, TlsFallbackNamesItsCauseButNeverThePassphrase) {
  // `damage` receives the Resources folder and spoils one file in it. The first case leaves the
  // files alone, since there the setting is wrong and not the identity.
  const struct {
    const char* name;
    std::function<void(const std::string& resources)> damage;
    std::string cause;
  } cases[] = {
      {"wrong passphrase", [](const std::string&) {}, "certificate10y.p12: wrong passphrase (TLSPassphrase)"},
      {"corrupt p12", [](const std::string& r) { testsupport::writeFile(r + "/certificate10y.p12", "garbage"); },
       "certificate10y.p12: the file is not PKCS#12"},
      {"missing der", [](const std::string& r) { fs::remove(r + "/certificate10y.der"); },
       "certificate10y.der: the file is missing"},
      {"corrupt der", [](const std::string& r) { testsupport::writeFile(r + "/certificate10y.der", "garbage"); },
       "certificate10y.der: the file is not a DER certificate"},
      {"p12 is a FIFO",
       [](const std::string& r) {
         // mkfifo fails on a path that exists, so the real file has to go first.
         fs::remove(r + "/certificate10y.p12");
         mkfifo((r + "/certificate10y.p12").c_str(), 0644);
       },
       "certificate10y.p12: the file is unreadable: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentInstance::Options options;
    options.tls = true;
    options.passphrase = "sealed-with-this";
    // c.name is a plain character pointer; wrapping it in std::string makes == compare the text
    // and not the addresses.
    options.settingsPassphrase = std::string(c.name) == "wrong passphrase" ? "not-the-passphrase" : "sealed-with-this";
    AgentInstance instance(options);
    // The order matters: the constructor has laid out the bundle with its identity, and the agent
    // has not loaded it yet.
    c.damage(instance.bundlePath() + "/Contents/Resources");
    instance.start();
    EXPECT_TRUE(instance.waitForLog("[Pellux Server] loadCertificates - " + c.cause)) << instance.logText();
    EXPECT_TRUE(instance.waitForLog("[Pellux Server] HTTP - identity Success"));
    // Both are searched for, the passphrase that opens the key file and the mistaken one from the
    // settings, since an error message could quote either.
    EXPECT_EQ(instance.logText().find("sealed-with-this"), std::string::npos);
    EXPECT_EQ(instance.logText().find("not-the-passphrase"), std::string::npos);
  }
}

TEST_F(HostileClient, WebSocketTextCannotForgeOrFloodLogLines) {
  AgentInstance& instance = agent(false);
  testsupport::WsClient ws(instance.port(), false);
  // Two messages arrive before the test sends anything; both are read first.
  ASSERT_TRUE(ws.read());
  ASSERT_TRUE(ws.read());
  const std::string forged = "Wardhost[1] log: [Pellux Server] Server Starts - 1, forged";
  // The line feed would put the forged text at the start of a log line, and the escape sequence
  // with the carriage return would make a terminal erase and overwrite the line.
  ASSERT_TRUE(ws.sendText("first\n" + forged + "\x1b[2K\r"));
  ASSERT_TRUE(ws.sendText(std::string(100000, 'x')));
  EXPECT_TRUE(instance.waitForLog("WebSocket message received: text(first\\n" + forged + "\\x1b[2K\\r)"))
      << instance.logText();
  // Of the 100000 characters the log keeps the first 16384 and then states the full size.
  EXPECT_TRUE(instance.waitForLog("WebSocket message received: text(" + std::string(16384, 'x') + "... (100000 bytes))"));
  std::istringstream lines(instance.logText());
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line stands on its own";
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    // 17000 leaves about 600 characters beyond the 16384 kept for the line's own prefix and the
    // size note.
    EXPECT_LT(line.size(), 17000u);
  }
}

TEST_F(HostileClient, Tls12OffersForwardSecretAeadSuitesOnly) {
  AgentInstance& tls = agent(true);
  // Offers a single suite and looks for its name in what openssl reports as negotiated. When the
  // handshake fails that name is absent, so a failed connection counts as refused; the accepted
  // suites, tried first, show that the tool and the server work together.
  const auto handshake = [&](const std::string& cipher) {
    std::string output;
    testsupport::runShell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(tls.port()) +
                              " -tls1_2 -cipher " + cipher + " </dev/null 2>&1",
                          &output);
    return output.find("Cipher is " + cipher) != std::string::npos;
  };
  for (const char* accepted : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"}) {
    EXPECT_TRUE(handshake(accepted)) << accepted;
  }
  // The first has neither property, the second lacks forward secrecy, and the next two are forward
  // secret but use CBC with a separate MAC. The DHE suite has both properties and is still
  // refused, so the rule is narrower than the test's name: the key exchange must be ECDHE.
  for (const char* refused : {"AES128-SHA", "AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA384",
                              "DHE-RSA-AES128-GCM-SHA256"}) {
    EXPECT_FALSE(handshake(refused)) << refused;
  }
}

TEST_F(HostileClient, HangUpAndUserSignalsAreLoggedAndIgnored) {
  AgentInstance instance;
  instance.start();
  // The default action of both signals is to end the process, so surviving them takes explicit
  // handling. Each line is awaited before the next signal is sent.
  for (const auto& [signal, line] : {std::pair{SIGHUP, "[Pellux Server] SIGHUP received; ignored"},
                                     std::pair{SIGUSR1, "[Pellux Server] SIGUSR1 received; ignored"}}) {
    ASSERT_EQ(kill(instance.process()->pid(), signal), 0);
    EXPECT_TRUE(instance.waitForLog(line)) << instance.logText();
  }
  EXPECT_TRUE(instance.process()->running());
  EXPECT_EQ(httpRequest("POST", instance.baseUrl() + "/healthCheck", "{}").status, 200);
}

}  // namespace
