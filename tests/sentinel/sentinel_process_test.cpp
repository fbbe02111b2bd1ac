// The built Vigil on the real kernel events, with real processes under a temporary root: the
// tests run in a pid namespace of their own (with its own /proc), so the sentinel sees only their
// processes and its stop actions cannot reach anything else on the machine. The sentinel runs
// from an installed copy; the modules and the agent are throw-away bundles of the fixture
// application, the protected clients copies of it under their Linux executables' names
// (vmware-view, vmware-remotemks, wfica); signals come from a shell or from a small sender
// installed under a module's or the agent's path. Needs root and a kernel with BTF, and skips,
// saying why, without them; with them the sentinel must start (a build without its event source,
// or a kernel refusing its programs, fails).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_search.h"
#include "sentinel/app_delegate.h"
#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr const char* kIdentifier = "com.kalvori.localwardhost.Vigil";
constexpr uid_t kNobody = 65534;
// Names the stop actions end, and the modules': a copy running outside this test's root would be
// ended too.
std::vector<std::string> stoppedNames() {
  auto names = vigil::stopProcessNames();
  names.insert(names.end(), {"Filigro", "Shotblock"});
  return names;
}

class SentinelProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loading the sentinel's eBPF programs needs root";
    if (!fs::exists("/sys/kernel/btf/vmlinux")) GTEST_SKIP() << "the kernel has no BTF (/sys/kernel/btf/vmlinux)";
    if (auto other = othersRunning()) GTEST_SKIP() << *other;
    fs::create_directories(root_.path() + "/records");
    fs::create_directories(plugIns());
    fs::create_directories(root_.path() + "/Applications");
    writeSettings();
    // Installed as the system-extension stand-in installs it, and run from there.
    const std::string installed = root_.path() + "/SystemExtensions/" + kIdentifier + ".systemextension";
    fs::create_directories(installed);
    fs::copy(ts::buildRoot() + "/Applications/Wardhost.app/Contents/Library/SystemExtensions/" + kIdentifier +
                 ".systemextension",
             installed, fs::copy_options::recursive);
    probe_ = std::make_unique<appstest::Child>(appstest::makeFixtureBundle(root_.path() + "/probe", "Probe", "com.example.probe"),
                                               std::vector<std::string>{}, environment());
    sentinel_ = installed + "/Contents/MacOS/" + kIdentifier;
    startSentinel();
  }

  // Starts the installed sentinel and waits until it reports a signal the test sends. With root and
  // BTF the sentinel must run: one that ends at start-up fails the test with its last words.
  void startSentinel() {
    const long before = count("os_log: [Vigil_Log] event signal : 28");
    vigil_ = std::make_unique<ts::Process>(sentinel_, std::vector<std::string>{}, environmentMap(), root_.path() + "/vigil");
    bool ready = ts::eventually([&] {
      if (!vigil_->running()) return true;
      ::kill(probe_->pid(), SIGWINCH);
      return count("os_log: [Vigil_Log] event signal : 28") > before;
    }, 30s, 100ms);
    if (!vigil_->running()) {
      const auto lines = logLines();
      FAIL() << "the sentinel ended at start-up: " << (lines.empty() ? "(no log line)" : lines.back());
    }
    ASSERT_TRUE(ready) << logText();
  }

  void TearDown() override {
    if (vigil_) {
      vigil_->stop();
      // Sanitizer builds: the sentinel may not end with a report.
      const std::string errors = ts::readFile(root_.path() + "/vigil.stderr");
      for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                 "WARNING: ThreadSanitizer"}) {
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
      }
    }
    // What the sentinel started (a restarted agent) is not the test's child.
    appstest::killEverythingUnder(root_.path());
    if (HasFailure()) {
      std::cerr << "sentinel log:\n" << logText() << "records:";
      for (const auto& entry : fs::directory_iterator(root_.path() + "/records")) std::cerr << " " << entry.path().filename();
      std::cerr << "\nsentinel output:\n" << ts::readFile(root_.path() + "/vigil.stderr") << "\n";
    }
  }

  // A process of one of the stopped names running outside this root, named.
  std::optional<std::string> othersRunning() const {
    for (const auto& name : stoppedNames()) {
      for (pid_t pid : platform::ProcessSearch::shared().findByName(name)) {
        const std::string path = appstest::executableOf(pid);
        if (path.rfind(root_.path() + "/", 0) != 0) {
          return name + " runs on this machine outside the test (" + std::to_string(pid) + " " + path +
                 "): the sentinel's stop actions would end it";
        }
      }
    }
    return std::nullopt;
  }

  void writeSettings(const std::vector<ts::SettingsEntry>& extra = {}) {
    std::vector<ts::SettingsEntry> entries{{"LogFile", logPath()},
                                           {"ApplicationsDirectory", root_.path() + "/Applications"}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    ts::writeSettings(root_.path() + "/settings.plist", entries);
  }

  std::string plugIns() const { return root_.path() + "/home/Library/Internet Plug-Ins"; }
  // The systemctl the sentinel runs: a stand-in that appends its arguments, one call a line, to
  // systemctlCalls().
  std::string systemctl() const { return root_.path() + "/bin/systemctl"; }
  std::string systemctlCalls() const { return root_.path() + "/systemctl.calls"; }
  void installSystemctl() {
    fs::create_directories(root_.path() + "/bin");
    ts::writeFile(systemctl(), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + systemctlCalls() + "'\n", 0755);
  }
  // Lets processes of another user run the fixture from this root and record their starts.
  void openRootToOtherUsers() {
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root_.path() + "/records", fs::perms::all);
  }
  // Starts the program at `path` as the user nobody (setpriv executes it in the same process).
  std::unique_ptr<appstest::Child> startAsNobody(const std::string& path) {
    const std::vector<std::string> arguments{"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                                             "--clear-groups", "--", path};
    auto child = std::make_unique<appstest::Child>("/usr/bin/setpriv", arguments, environment());
    const std::string record = root_.path() + "/records/" + std::to_string(child->pid()) + ".argv";
    EXPECT_TRUE(ts::eventually([&] { return fs::exists(record); }, 10s, 2ms)) << path;
    return child;
  }
  std::string logPath() const { return root_.path() + "/vigil.log"; }
  std::string logText() const { return fs::exists(logPath()) ? ts::readFile(logPath()) : std::string(); }
  std::map<std::string, std::string> environmentMap() const {
    return {{"HOME", root_.path() + "/home"},
            {"WARDHOST_PREFERENCES", root_.path() + "/settings.plist"},
            {"WARDHOST_SYSTEMCTL", systemctl()},
            {"WARDHOST_EVENT_SOCKET", root_.path() + "/process-events.sock"},
            {"FIXTURE_RECORD_DIR", root_.path() + "/records"}};
  }
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const {
    auto map = environmentMap();
    for (const auto& [k, v] : extra) map[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : map) entries.push_back(k + "=" + v);
    return entries;
  }
  // "<channel>: <text>" for each line of the sentinel.
  Lines logLines() const {
    Lines lines;
    std::istringstream in(logText());
    for (std::string line; std::getline(in, line);) {
      const auto tag = line.find("] ");
      lines.push_back(tag == std::string::npos ? line : line.substr(tag + 2));
    }
    return lines;
  }
  bool contains(const std::string& line) const {
    const auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  long count(const std::string& line) const {
    const auto lines = logLines();
    return std::count(lines.begin(), lines.end(), line);
  }
  // Every event before the call has been handled once the sentinel reports a probe signal sent now.
  bool allHandled() const {
    const std::string probeLine = "os_log: [Vigil_Log] event signal : 28";
    const long before = count(probeLine);
    ::kill(probe_->pid(), SIGWINCH);
    return ts::eventually([&] { return count(probeLine) > before; }, 10s);
  }
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 10s) const {
    return ts::eventually([&] { return contains(line); }, timeout);
  }

  // The modules, the agent and the clients: the fixture application in bundles at their places.
  std::string module(const std::string& name) { return appstest::makeFixtureBundle(plugIns(), name, "com.kalvori." + name); }
  std::string agent() {
    return appstest::makeFixtureBundle(root_.path() + "/Applications", "Wardhost", "com.kalvori.localwardhost");
  }
  // A program installed as a plain executable, as the Linux clients are: a copy of the fixture.
  std::string client(const std::string& name) {
    const std::string path = root_.path() + "/clients/bin/" + name;
    fs::create_directories(fs::path(path).parent_path());
    ts::writeFile(path, ts::readFile(appstest::fixtureAppPath()), 0755);
    return path;
  }
  // The signal sender installed as `relativePath` under the root.
  std::string sender(const std::string& relativePath) {
    const std::string path = root_.path() + "/" + relativePath;
    fs::create_directories(fs::path(path).parent_path());
    ts::writeFile(path, ts::readFile(testpaths::kSignalSender), 0755);
    return path;
  }
  // Starts the fixture application at `path` and waits until it has recorded its start (it then runs
  // its own main).
  std::unique_ptr<appstest::Child> start(const std::string& path, const std::map<std::string, std::string>& extra = {},
                                         const std::vector<std::string>& arguments = {}) {
    auto child = std::make_unique<appstest::Child>(path, arguments, environment(extra));
    const std::string record = root_.path() + "/records/" + std::to_string(child->pid()) + ".argv";
    EXPECT_TRUE(ts::eventually([&] { return fs::exists(record); }, 10s, 2ms)) << path;
    return child;
  }
  // Starts the signal sender installed at `path` and waits until it runs that program.
  std::unique_ptr<appstest::Child> startSender(const std::string& path, int signal, pid_t target) {
    auto child = std::make_unique<appstest::Child>(
        path, std::vector<std::string>{std::to_string(signal), std::to_string(target), "stay"}, environment());
    const pid_t pid = child->pid();
    EXPECT_TRUE(ts::eventually([&] { return appstest::executableOf(pid) == path; }, 10s, 2ms)) << path;
    return child;
  }
  // How many processes started `executable` so far (the fixture records each start).
  int startsOf(const std::string& executable) const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(root_.path() + "/records")) {
      if (entry.path().extension() != ".argv") continue;
      const auto argv = appstest::splitNul(ts::readFile(entry.path().string()));
      n += !argv.empty() && argv.front() == executable;
    }
    return n;
  }
  static std::string flagsLine(int filigro, int shotblock, int wardhost) {
    return "os_log: [Vigil_Log] isFiligroKilled : " + std::to_string(filigro) + ", isShotblockKilled : " +
           std::to_string(shotblock) + ", isWardhostKilled : " + std::to_string(wardhost);
  }
  // Reaps a child the test started, returning its wait status.
  static int reap(appstest::Child& child) {
    int status = -1;
    ::waitpid(child.pid(), &status, 0);
    child.forget();
    return status;
  }
  // The stop actions' lines when each found one process.
  static std::vector<std::string> stopLines() {
    return {"os_log: [Vigil_Log] pkill -f 'vmware-view' : 1 process(es)",
            "os_log: [Vigil_Log] pkill -f 'vmware-remotemks' : 1 process(es)",
            "os_log: [Vigil_Log] pkill -f 'Wardhost' : 1 process(es)",
            "os_log: [Vigil_Log] pkill -f 'wfica' : 1 process(es)"};
  }

  ts::TempDir root_;
  std::unique_ptr<appstest::Child> probe_;
  std::string sentinel_;
  std::unique_ptr<ts::Process> vigil_;
};

TEST_F(SentinelProcessTest, TheAgentEndingTheOverlayIsANormalEndAndStopsNothing) {
  auto horizon = start(client("vmware-view"));
  auto filigro = start(module("Filigro"));
  const std::string filigroPath = appstest::executableOf(filigro->pid());
  auto agentSender = startSender(sender("Applications/Wardhost.app/Contents/MacOS/Wardhost"), SIGTERM, filigro->pid());
  EXPECT_EQ(reap(*filigro), SIGTERM);
  ASSERT_TRUE(waitFor("os_log: [Vigil_Log] Filigro 정상 종료")) << logText();
  EXPECT_TRUE(contains("os_log: [Vigil_Log] " + filigroPath + " exited with 15 signal"));
  EXPECT_TRUE(contains(flagsLine(1, 1, 1)));
  EXPECT_TRUE(appstest::isAlive(horizon->pid()));
  EXPECT_TRUE(appstest::isAlive(agentSender->pid()));
  EXPECT_EQ(logText().find("pkill"), std::string::npos);
}

TEST_F(SentinelProcessTest, KillNineOfTheCaptureGuardStopsClientsAndAgentAndIgnoresTheAgentsEndOnce) {
  auto horizon = start(client("vmware-view"));
  auto display = start(client("vmware-remotemks"));
  auto citrix = start(client("wfica"));
  // An editor or a test runner with every stopped name among its arguments is none of them.
  auto editor = start(client("editor"), {}, {"vmware-view", "vmware-remotemks", "Wardhost", "wfica"});
  const std::string agentPath = agent();
  auto wardhost = start(agentPath);
  auto shotblock = start(module("Shotblock"));
  const std::string shotblockPath = appstest::executableOf(shotblock->pid());
  ASSERT_EQ(ts::runShell("kill -9 " + std::to_string(shotblock->pid())), 0);
  EXPECT_EQ(reap(*shotblock), SIGKILL);
  ASSERT_TRUE(waitFor("os_log: [Vigil_Log] Shotblock 강제 종료")) << logText();
  EXPECT_TRUE(contains("os_log: [Vigil_Log] " + shotblockPath + " exited with 9 signal"));
  for (const auto& line : stopLines()) EXPECT_TRUE(contains(line)) << line;
  EXPECT_EQ(reap(*horizon), SIGTERM);
  EXPECT_EQ(reap(*display), SIGTERM);
  EXPECT_EQ(reap(*citrix), SIGTERM);
  EXPECT_EQ(reap(*wardhost), SIGTERM);
  EXPECT_TRUE(appstest::isAlive(editor->pid()));
  // The agent's end that the stop actions caused is ignored: no line about it, no restart.
  ASSERT_TRUE(allHandled());
  EXPECT_FALSE(contains("os_log: [Vigil_Log] " + agentPath + " exited with 15 signal"));
  EXPECT_EQ(startsOf(agentPath), 1);
}

TEST_F(SentinelProcessTest, TheAgentExitingCleanlyIsNotRestarted) {
  const std::string agentPath = agent();
  auto wardhost = start(agentPath, {{"FIXTURE_LIFETIME", "0.2"}, {"FIXTURE_EXIT_CODE", "0"}});
  EXPECT_EQ(reap(*wardhost), 0);
  ASSERT_TRUE(waitFor("os_log: [Vigil_Log] Wardhost 정상 종료")) << logText();
  EXPECT_TRUE(contains("os_log: [Vigil_Log] " + agentPath + " exited with 0 signal"));
  EXPECT_EQ(logText().find("pkill"), std::string::npos);
  EXPECT_EQ(startsOf(agentPath), 1);
}

TEST_F(SentinelProcessTest, TheAgentKilledFromOutsideStopsTheClientsAndIsStartedAgain) {
  auto horizon = start(client("vmware-view"));
  const std::string agentPath = agent();
  auto wardhost = start(agentPath);
  ASSERT_EQ(ts::runShell("kill -9 " + std::to_string(wardhost->pid())), 0);
  EXPECT_EQ(reap(*wardhost), SIGKILL);
  ASSERT_TRUE(waitFor("os_log: [Vigil_Log] 강제종료로 인한 Wardhost 재실행")) << logText();
  EXPECT_TRUE(contains("os_log: [Vigil_Log] Wardhost 강제 종료"));
  EXPECT_TRUE(contains("os_log: [Vigil_Log] /usr/bin/open '" + root_.path() + "/Applications/Wardhost.app'"));
  // The killed agent may still be on its way out when the search looks: 'Wardhost' finds 0 or 1.
  EXPECT_TRUE(contains("os_log: [Vigil_Log] pkill -f 'vmware-view' : 1 process(es)"));
  EXPECT_TRUE(contains("os_log: [Vigil_Log] pkill -f 'vmware-remotemks' : 0 process(es)"));
  EXPECT_TRUE(contains("os_log: [Vigil_Log] pkill -f 'wfica' : 0 process(es)"));
  EXPECT_EQ(reap(*horizon), SIGTERM);
  EXPECT_TRUE(ts::eventually([&] { return startsOf(agentPath) == 2; })) << "the agent was not started again";
}

// Without AgentUnit the sentinel, root, would start the agent as root: an agent that ran as another
// user (the uid its exec was seen with) is not started again, and the line says so.
TEST_F(SentinelProcessTest, AnotherUsersAgentIsNotStartedAgainAsRoot) {
  openRootToOtherUsers();
  const std::string agentPath = agent();
  auto wardhost = startAsNobody(agentPath);
  ASSERT_EQ(ts::runShell("kill -9 " + std::to_string(wardhost->pid())), 0);
  EXPECT_EQ(reap(*wardhost), SIGKILL);
  ASSERT_TRUE(waitFor("os_log: [Vigil_Log] Wardhost not started again: it ran as uid 65534, not as Vigil's uid 0, "
                      "and AgentUnit names no user unit"))
      << logText();
  EXPECT_TRUE(contains("os_log: [Vigil_Log] Wardhost 강제 종료"));
  ASSERT_TRUE(allHandled());
  EXPECT_FALSE(contains("os_log: [Vigil_Log] 강제종료로 인한 Wardhost 재실행"));
  EXPECT_EQ(logText().find("/usr/bin/open"), std::string::npos);
  EXPECT_EQ(startsOf(agentPath), 1);
}

// With AgentUnit the agent's user's service manager starts the unit: the user comes from the uid the
// agent ran as, here read from /proc because the agent ran before the sentinel started.
TEST_F(SentinelProcessTest, TheKilledAgentsUnitIsStartedInItsUsersServiceManager) {
  vigil_->stop();
  openRootToOtherUsers();
  installSystemctl();
  writeSettings({{"AgentUnit", "wardhost.service"}});
  const std::string agentPath = agent();
  auto wardhost = startAsNobody(agentPath);
  ASSERT_NO_FATAL_FAILURE(startSentinel());
  ASSERT_EQ(ts::runShell("kill -9 " + std::to_string(wardhost->pid())), 0);
  EXPECT_EQ(reap(*wardhost), SIGKILL);
  const std::string command = systemctl() + " --user --machine=nobody@.host start wardhost.service";
  ASSERT_TRUE(waitFor("os_log: [Vigil_Log] " + command + " : exit status 0")) << logText();
  EXPECT_TRUE(contains("os_log: [Vigil_Log] " + command));
  EXPECT_TRUE(contains("os_log: [Vigil_Log] 강제종료로 인한 Wardhost 재실행"));
  EXPECT_EQ(ts::readFile(systemctlCalls()), "--user --machine=nobody@.host start wardhost.service\n");
  EXPECT_EQ(startsOf(agentPath), 1) << "the executable is not started beside the unit";
}

// A restart restores the service, not only the process: the real agent killed 20 times from outside,
// and each time the agent the sentinel starts answers POST /healthCheck within 3 s, with nothing but
// that agent holding the port afterwards.
TEST_F(SentinelProcessTest, TheKilledAgentServesAgainEveryTime) {
  const std::string bundle = root_.path() + "/Applications/Wardhost.app";
  fs::copy(ts::buildRoot() + "/Applications/Wardhost.app", bundle, fs::copy_options::recursive);
  // The agent activates its sentinel at start: not a second one here.
  fs::remove_all(bundle + "/Contents/Library/SystemExtensions");
  const std::string agentPath = bundle + "/Contents/MacOS/Wardhost";
  const int port = ts::freePort();
  writeSettings({{"ServicePort", std::to_string(port), true}});
  auto first = std::make_unique<appstest::Child>(agentPath, std::vector<std::string>{}, environment());
  ASSERT_TRUE(ts::eventually([&] { return ts::healthCheckAnswers(port, 1s); }, 20s, 50ms)) << logText();
  auto running = [&] {
    const auto pids = appstest::processesUnder(agentPath);
    return pids.size() == 1 ? pids[0] : pid_t{0};
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr double kBoundMs = 6000;  // sanitized programs start more slowly
#else
  constexpr double kBoundMs = 3000;
#endif
  std::vector<double> took;
  pid_t current = first->pid();
  for (int round = 0; round < 20; ++round) {
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(current, SIGKILL), 0) << "round " << round;
    if (round == 0) reap(*first);
    pid_t next = 0;
    const bool served = ts::eventually([&] {
      next = running();
      return next != 0 && next != current && ts::healthCheckAnswers(port, 500ms);
    }, std::chrono::milliseconds(static_cast<int>(kBoundMs) + 5000), 10ms);
    ASSERT_TRUE(served) << "round " << round << ": not served again; port held by "
                        << ::testing::PrintToString(ts::listeningHolders(port)) << "\n" << logText();
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_LE(took.back(), kBoundMs) << "round " << round;
    current = next;
  }
  EXPECT_EQ(ts::listeningHolders(port), std::vector<int>{current}) << "only the agent holds the port";
  std::sort(took.begin(), took.end());
  std::cout << "agent killed, service restored by the sentinel 20/20 times: median "
            << (took[9] + took[10]) / 2 << " ms, worst " << took.back() << " ms" << std::endl;
}

TEST_F(SentinelProcessTest, AnUnrelatedTermInBetweenMakesTheExitForcedAndOtherSignalsChangeNoFlag) {
  auto filigro = start(module("Filigro"));
  auto target = start(client("Target"));
  auto agentSender = startSender(sender("Applications/Wardhost.app/Contents/MacOS/Wardhost"), SIGTERM, target->pid());
  ASSERT_TRUE(waitFor(flagsLine(1, 1, 1))) << logText();
  // Another signal: logged, the flags stay as the agent set them.
  auto other = start(client("Other"));
  ASSERT_EQ(ts::runShell("kill -HUP " + std::to_string(other->pid())), 0);
  ASSERT_TRUE(waitFor("os_log: [Vigil_Log] event signal : 1")) << logText();
  EXPECT_TRUE(ts::eventually([&] { return count(flagsLine(1, 1, 1)) == 2; }, 10s)) << logText();
  // An unrelated SIGTERM clears them: the overlay's end by another signal is forced.
  ASSERT_EQ(ts::runShell("kill -TERM " + std::to_string(other->pid())), 0);
  ASSERT_TRUE(waitFor(flagsLine(0, 0, 0))) << logText();
  ASSERT_EQ(ts::runShell("kill -USR1 " + std::to_string(filigro->pid())), 0);
  EXPECT_EQ(reap(*filigro), SIGUSR1);
  ASSERT_TRUE(waitFor("os_log: [Vigil_Log] Filigro 강제 종료")) << logText();
  // The stop actions end the "agent" too.
  EXPECT_TRUE(ts::eventually([&] { return !appstest::isAlive(agentSender->pid()); }, 10s));
}

TEST_F(SentinelProcessTest, ASubstringInThePathIsEnoughToCountAsAModule) {
  auto horizon = start(client("vmware-view"));
  const std::string impostor = appstest::makeFixtureBundle(root_.path() + "/tools/NotFiligroAtAll", "helper", std::nullopt);
  auto helper = start(impostor);
  ASSERT_EQ(ts::runShell("kill -9 " + std::to_string(helper->pid())), 0);
  EXPECT_EQ(reap(*helper), SIGKILL);
  ASSERT_TRUE(waitFor("os_log: [Vigil_Log] Filigro 강제 종료")) << logText();
  EXPECT_EQ(reap(*horizon), SIGTERM);
}

TEST_F(SentinelProcessTest, AModuleThatRanBeforeTheSentinelStartedIsWatched) {
  vigil_->stop();
  auto horizon = start(client("vmware-view"));
  auto shotblock = start(module("Shotblock"));
  ASSERT_NO_FATAL_FAILURE(startSentinel());
  ASSERT_EQ(ts::runShell("kill -9 " + std::to_string(shotblock->pid())), 0);
  EXPECT_EQ(reap(*shotblock), SIGKILL);
  ASSERT_TRUE(waitFor("os_log: [Vigil_Log] Shotblock 강제 종료")) << logText();
  EXPECT_EQ(reap(*horizon), SIGTERM);
}

TEST_F(SentinelProcessTest, ASenderThatEndedBeforeItsEventWasReadIsStillNamed) {
  auto target = start(client("Target"));
  const std::string senderPath = sender("Library/Internet Plug-Ins/Shotblock.app/Contents/MacOS/Shotblock");
  // The sentinel is stopped while the sender sends and ends, so the event is read after the end.
  ASSERT_EQ(::kill(vigil_->pid(), SIGSTOP), 0);
  auto shotblock = std::make_unique<appstest::Child>(
      senderPath, std::vector<std::string>{std::to_string(SIGTERM), std::to_string(target->pid())}, environment());
  EXPECT_EQ(reap(*shotblock), 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(shotblock->pid()) + "/exe"));
  ASSERT_EQ(::kill(vigil_->pid(), SIGCONT), 0);
  ASSERT_TRUE(waitFor("os_log: [Vigil_Log] msg->process->executable->path.data : " + senderPath)) << logText();
  EXPECT_TRUE(waitFor(flagsLine(0, 1, 0)));
  EXPECT_TRUE(waitFor("os_log: [Vigil_Log] Shotblock 정상 종료"));
}

}  // namespace

// As root, the tests run again inside a new pid namespace with its own /proc (util-linux unshare),
// when the system allows one; otherwise here, where they skip while other copies of the stopped
// programs run.
int main(int argc, char** argv) {
  testsupport::reexecInOwnPidNamespace(argc, argv, "WARDHOST_SENTINEL_TEST_NAMESPACE");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
