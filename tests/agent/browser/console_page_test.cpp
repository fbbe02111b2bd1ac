// The console page in a real browser: loaded from another origin, its POST to /healthCheck (JSON,
// so the browser sends a CORS preflight first) must succeed.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

using testsupport::AgentInstance;

// Runs the console page in headless Chromium against a freshly started agent and reads the outcome
// from the dumped page. The query string puts the page into a self-test mode whose result lines
// appear in its DOM, and the tests search for those lines. The browser is the first candidate path
// that is executable; an empty result makes the tests skip instead of fail.
std::string chromiumPath() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// The page's DOM after Chromium ran it headless, with `flags` added to the command line.
std::string dumpDom(const std::string& chromium, const std::string& page, const std::string& flags = {}) {
  testsupport::TempDir profile;
  const std::string command = "'" + chromium +
                              "' --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                              "--disable-background-networking --disable-component-update --disable-sync "
                              "--ignore-certificate-errors --virtual-time-budget=15000 --user-data-dir='" +
                              profile.path() + "' " + flags + " --dump-dom '" + page + "' 2>/dev/null";
  std::string dom;
  testsupport::runShell("timeout 90 " + command, &dom);
  return dom;
}

TEST(ConsolePage, CrossOriginHealthCheckSucceedsInChromium) {
  const std::string chromium = chromiumPath();
  if (chromium.empty()) GTEST_SKIP() << "no Chromium installed";
  for (bool tls : {false, true}) {
    // With AllowedOrigins the service's own names still reach each other.
    for (bool restricted : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + (restricted ? ", AllowedOrigins set" : ""));
      AgentInstance::Options options;
      options.tls = tls;
      if (restricted) options.extraSettings = {{"AllowedOrigins", "https://portal.example.com"}};
      AgentInstance agent(options);
      agent.start();
      const std::string scheme = tls ? "https" : "http";
      const std::string port = std::to_string(agent.port());
      // The page comes from 127.0.0.1 and talks to localhost: two different origins.
      const std::string page = scheme + "://127.0.0.1:" + port + "/index.html?selftest=1&agent=" + scheme +
                               "://localhost:" + port;
      const std::string dom = dumpDom(chromium, page);
      EXPECT_NE(dom.find(R"(SELFTEST 200 {"msg":"success"})"), std::string::npos) << dom.substr(0, 4000);
    }
  }
}

TEST(ConsolePage, ANameThatResolvesToThisMachineGetsNothing) {
  const std::string chromium = chromiumPath();
  if (chromium.empty()) GTEST_SKIP() << "no Chromium installed";
  AgentInstance agent;
  agent.start();
  // What DNS rebinding does: a page's own name answers with 127.0.0.1. The browser still names it.
  const std::string page = "http://rebound.example:" + std::to_string(agent.port()) + "/index.html?selftest=1";
  const std::string dom = dumpDom(chromium, page, "--host-resolver-rules='MAP rebound.example 127.0.0.1'");
  EXPECT_NE(dom.find("Misdirected Request"), std::string::npos) << dom.substr(0, 4000);
  EXPECT_EQ(dom.find("SELFTEST"), std::string::npos) << dom.substr(0, 4000);
  EXPECT_TRUE(agent.waitForLog("for host \"rebound.example:" + std::to_string(agent.port()) + "\" with 421"));
}

TEST(ConsolePage, RouteFormsSendTheirRequests) {
  const std::string chromium = chromiumPath();
  if (chromium.empty()) GTEST_SKIP() << "no Chromium installed";
  AgentInstance agent;
  agent.start();
  testsupport::TempDir profile;
  // Page and agent share one origin here, so this test covers the forms and not cross-origin
  // access.
  const std::string page = "http://localhost:" + std::to_string(agent.port()) + "/index.html?selftest=forms";
  std::string dom;
  testsupport::runShell("timeout 90 '" + chromium +
                            "' --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
                            "--disable-component-update --disable-sync --virtual-time-budget=15000 --user-data-dir='" +
                            profile.path() + "' --dump-dom '" + page + "' 2>/dev/null",
                        &dom);
  // Each entry needs to match only the start of a result. The last one stops at the opening quote
  // because the address after it depends on the machine.
  for (const char* line :
       {R"(FORM f-moduleCheck 200 {"result":2001,"message":"watermark is not running. ","serverVersion":"4.71"})",
        R"(FORM f-protectListInstallCheck 200 {"result":2004,"message":"com.vmware.horizon is not installed. ")",
        R"(FORM f-checkProgramVersion 200 {"Version":"ERROR"})", R"(FORM f-checkMacAddressInfo 200 {"Mac":")"}) {
    EXPECT_NE(dom.find(line), std::string::npos) << line << "\n" << dom.substr(0, 4000);
  }
}

}  // namespace
