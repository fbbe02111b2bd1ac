// The module-state monitor in the real agent, on a temporary root: stand-in bundles for the watchdog,
// the alert and a protected client, a stand-in sentinel process under a temporary extensions folder,
// and the agent's log file read for the lines in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/workspace.h"
#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using appstest::eventually;
using testsupport::AgentInstance;

const std::string kVigil = "com.kalvori.localwardhost.Vigil";
const std::string kNotInstalled = "log: [Pellux Server] checkModuleState - Vigil Not Installed";
const std::string kShowAlert = "print: --------Show VigilAlert--------";
const std::string kKilledNotInstalled =
    "log: [Pellux Server] checkModuleState - forceTerminate protectApp, Vigil Not Installed";
const std::string kNotRunning = "log: [Pellux Server] checkModuleState - pipe, Vigil is Not Running";

// Whether `expected` appear in `lines` in this order (other lines may come between).
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  auto at = lines.begin();
  for (const auto& line : expected) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

long countOf(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

class MonitoredAgentTest : public ::testing::Test {
 protected:
  MonitoredAgentTest(std::vector<testsupport::SettingsEntry> settings = {})
      : agent_(options(std::move(settings))) {
    ::setenv("FIXTURE_RECORD_DIR", records_.path().c_str(), 1);
    plugIns_ = agent_.root() + "/home/Library/Internet Plug-Ins";
    appstest::makeFolders(plugIns_);
    // Activation requests must not install a real sentinel from the build: this root has none.
    fs::remove_all(agent_.bundlePath() + "/Contents/Library/SystemExtensions");
  }
  ~MonitoredAgentTest() override {
    agent_.stop();
    // The stand-ins the agent started are not its children to end.
    for (const auto& app : platform::Workspace::shared().runningApplications()) {
      if (app.bundlePath.rfind(agent_.root(), 0) == 0) ::kill(app.pid, SIGKILL);
    }
    ::unsetenv("FIXTURE_RECORD_DIR");
  }

  AgentInstance::Options options(std::vector<testsupport::SettingsEntry> settings) {
    AgentInstance::Options o;
    o.extraSettings = {{"SystemExtensionsDirectory", extensions_.path()}};
    o.extraSettings.insert(o.extraSettings.end(), settings.begin(), settings.end());
    return o;
  }

  std::string standIn(const std::string& name, const std::string& identifier) {
    return appstest::makeFixtureBundle(plugIns_, name, identifier);
  }
  std::string client(const std::string& identifier = "com.vmware.horizon", const std::string& name = "Horizon") {
    return appstest::makeFixtureBundle(agent_.root() + "/clients", name, identifier);
  }
  // The installed sentinel as the extension stand-in lists it: a bundle named after its identifier
  // with an executable of that name. Returns the executable.
  std::string installSentinel() {
    const std::string bundle = extensions_.path() + "/" + kVigil + ".systemextension";
    appstest::makeFolders(bundle + "/Contents/MacOS");
    appstest::writeInfoPlist(bundle, {{"CFBundleIdentifier", kVigil},
                                      {"CFBundleExecutable", kVigil},
                                      {"CFBundleShortVersionString", "4.71"},
                                      {"CFBundleVersion", "4.71"}});
    const std::string exe = bundle + "/Contents/MacOS/" + kVigil;
    appstest::writeFile(exe, appstest::readFile(appstest::fixtureAppPath()), 0755);
    return exe;
  }
  // How many fixture processes started `executable` so far.
  int startsOf(const std::string& executable) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(records_.path())) {
      if (entry.path().extension() != ".argv") continue;
      const auto argv = appstest::splitNul(appstest::readFile(entry.path()));
      n += !argv.empty() && argv.front() == executable;
    }
    return n;
  }
  // Waits for `n` more monitor ticks, counted by a line every tick writes.
  void waitTicks(int n, const std::string& everyTick) {
    const long before = countOf(agent_.logLines(), everyTick);
    ASSERT_TRUE(eventually([&] { return countOf(agent_.logLines(), everyTick) >= before + n; }, 10s))
        << agent_.logText();
  }

  appstest::TempDir records_;
  appstest::TempDir extensions_;
  AgentInstance agent_;
  std::string plugIns_;
};

TEST_F(MonitoredAgentTest, WithoutTheSentinelTheClientEndsAndTheAlertShowsOnce) {
  const std::string watchdog = standIn("Hostkeeper", "com.kalvori.watchModule");
  const std::string alert = standIn("VigilAlert", "com.kalvori.VigilAlert");
  appstest::Child runningWatchdog(watchdog);
  ASSERT_TRUE(eventually([&] { return startsOf(watchdog) == 1; }));
  appstest::Child horizon(client());
  agent_.start();

  ASSERT_TRUE(eventually([&] { return !appstest::isAlive(horizon.pid()); }, 10s)) << agent_.logText();
  ASSERT_TRUE(agent_.waitForLog(kNotRunning.substr(5)));
  EXPECT_TRUE(inOrder(agent_.logLines(), {kNotInstalled, kShowAlert, kKilledNotInstalled, kNotRunning}))
      << agent_.logText();
  EXPECT_TRUE(eventually([&] { return startsOf(alert) == 1; }));

  // The first tick started a second watchdog although one ran; the following ticks find it safe.
  EXPECT_TRUE(eventually([&] { return startsOf(watchdog) == 2; }));
  waitTicks(2, "log: [Pellux Server] checkModuleState - Safe");

  // A client started again is ended again; the alert that is up is not started a second time.
  appstest::Child again(client());
  EXPECT_TRUE(eventually([&] { return !appstest::isAlive(again.pid()); }, 10s)) << agent_.logText();
  waitTicks(1, "log: [Pellux Server] checkModuleState - Safe");
  EXPECT_EQ(startsOf(alert), 1);
  EXPECT_EQ(countOf(agent_.logLines(), kShowAlert), 1);
  EXPECT_TRUE(agent_.process()->running());
}

TEST_F(MonitoredAgentTest, WithTheSentinelRunningTheClientStaysUntilTheSentinelGoes) {
  const std::string alert = standIn("VigilAlert", "com.kalvori.VigilAlert");
  appstest::Child sentinel(installSentinel());
  appstest::Child horizon(client());
  agent_.start();

  // Each tick asks for the activation again (its answer depends on privileges) and does nothing else.
  const std::string everyTick = "log: [Pellux Server] checkModuleState - there is no Watcher";
  waitTicks(3, everyTick);
  EXPECT_TRUE(appstest::isAlive(horizon.pid()));
  const auto lines = agent_.logLines();
  EXPECT_EQ(lines.end(), std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find("Vigil Not") != std::string::npos || l.find("VigilAlert") != std::string::npos;
            })) << agent_.logText();
  const long activationAnswers = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l == "log: [Vigil_Log] - requestNeedsUserApproval" || l == "log: [Vigil_Log] - didFailWithError";
  });
  EXPECT_GE(activationAnswers, 3) << "the launch's request and one per tick";
  EXPECT_EQ(startsOf(alert), 0);

  sentinel.kill();
  EXPECT_TRUE(eventually([&] { return !appstest::isAlive(horizon.pid()); }, 10s)) << agent_.logText();
  ASSERT_TRUE(agent_.waitForLog(kNotRunning.substr(5)));
  EXPECT_TRUE(inOrder(agent_.logLines(), {kNotInstalled, kShowAlert, kKilledNotInstalled, kNotRunning}))
      << agent_.logText();
}

TEST_F(MonitoredAgentTest, MissingInstallIsCopiedOnceWhileTheServiceKeepsAnswering) {
  // The bundle to copy: the agent's own, with 50 MB of resources.
  const std::string source = plugIns_ + "/Wardhost.app";
  fs::copy(agent_.bundlePath(), source, fs::copy_options::recursive);
  appstest::writeFile(source + "/Contents/Resources/large.bin", std::string(50u << 20, 'x'));
  appstest::Child sentinel(installSentinel());  // keeps the enforcement quiet
  agent_.start();

  appstest::Child horizon(client());
  appstest::Child lookalike(client("com.VMware.Horizon", "Lookalike"));  // this step compares exactly
  ASSERT_TRUE(eventually([&] {
    return platform::Workspace::shared().runningApplicationsWithBundleIdentifier("com.VMware.Horizon").size() == 1;
  }));

  // Health checks from before the move until the copy is done.
  std::atomic<bool> done{false};
  std::atomic<long> slowest{0};
  std::atomic<int> failures{0}, answered{0};
  std::thread checker([&] {
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      const auto reply = testsupport::httpRequest("POST", agent_.baseUrl() + "/healthCheck", "{}");
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      slowest = std::max(slowest.load(), ms);
      if (reply.status == 200) {
        ++answered;
      } else {
        ++failures;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  // The running agent moves away: its installed executable is missing from now on.
  fs::rename(agent_.bundlePath(), agent_.root() + "/Applications/Moved.app");
  const bool copied = agent_.waitForLog("[Pellux SErver] checkModuleState - CP Success");
  done = true;
  checker.join();
  ASSERT_TRUE(copied) << agent_.logText();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LT(slowest.load(), 100) << "a health check waited for the copy";

  EXPECT_TRUE(eventually([&] { return !appstest::isAlive(horizon.pid()); }));
  EXPECT_TRUE(appstest::isAlive(lookalike.pid()));
  EXPECT_EQ(appstest::readFile(agent_.bundlePath() + "/Contents/Resources/large.bin").size(), 50u << 20);
  EXPECT_TRUE(fs::exists(agent_.bundlePath() + "/Contents/MacOS/Wardhost"));

  waitTicks(2, "log: [Pellux Server] checkModuleState - there is no Watcher");
  const auto lines = agent_.logLines();
  EXPECT_EQ(countOf(lines, "log: [Pellux Server] checkModuleState - APP is in proper path : /Applications"), 1);
  EXPECT_EQ(countOf(lines, "log: [Pellux SErver] checkModuleState - CP Success"), 1);
}

// Ending the agent: the stop marker (without a line, before the system check) and a system too old.
struct EndingCase {
  const char* name;
  bool stopMarker;
  int osMajorVersion;
  bool tooLowLine;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class AgentEndingTest : public MonitoredAgentTest, public ::testing::WithParamInterface<EndingCase> {
 protected:
  AgentEndingTest()
      : MonitoredAgentTest({{"OSMajorVersion", std::to_string(GetParam().osMajorVersion), true}}) {}
};

TEST_P(AgentEndingTest, EndsAtTheFirstTick) {
  if (GetParam().stopMarker) appstest::writeFile(plugIns_ + "/a", "");
  agent_.start();
  // The first tick comes one second after the launch.
  ASSERT_TRUE(eventually([&] { return !agent_.process()->running(); }, 5s)) << agent_.logText();
  const std::string log = agent_.logText();
  EXPECT_EQ(log.find("log: [Pellux Server] checkModuleState - forceTerminate, OSVersionIsTooLow") != std::string::npos,
            GetParam().tooLowLine)
      << log;
  if (!GetParam().tooLowLine) {
    EXPECT_EQ(log.find("checkModuleState"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("there is no Watcher"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Monitor, AgentEndingTest,
                         ::testing::Values(EndingCase{"StopMarker", true, 14, false},
                                           EndingCase{"StopMarkerBeforeTooOldSystem", true, 11, false},
                                           EndingCase{"TooOldSystem", false, 11, true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
