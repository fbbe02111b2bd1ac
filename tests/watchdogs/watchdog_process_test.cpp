// The built watchdogs on real processes under a temporary root: kill loops (the agent restored by
// Hostkeeper; each module restored by its companion with the same command line, byte for byte, and
// each companion restored by its module), a pair killed at once, the stop marker, second instances,
// TendrilC without Chrome, Hostkeeper's version limit and an agent copy running from elsewhere, and
// what the programs link. Shotblock and Browguard are throw-away stand-ins (standin_module.cpp) with
// the right identifiers; the agent, Filigro and Filigre are the real programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bundle.h"
#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// Kill rounds per loop: 5 show that every restore happens within its bound, at random moments of the
// restarter's interval. WARDHOST_KILL_ROUNDS asks for more, for median and worst restore times
// taken over more rounds (e.g. 20).
int killRounds() {
  const char* asked = std::getenv("WARDHOST_KILL_ROUNDS");
  const int rounds = asked ? std::atoi(asked) : 0;
  return rounds > 0 && rounds <= 1000 ? rounds : 5;
}
const int kRounds = killRounds();
// How long a test waits for something that takes about a second, on a loaded two-core machine.
constexpr auto kDeadline = 10s;
// A restore may take one check interval of its restarter plus this much for noticing the death and
// starting the program; longer means a check was missed. A killed program built with a sanitizer
// takes longer to end (its shadow memory is torn down before the kernel reports the exit), and
// until it has ended it still counts as running. Under ThreadSanitizer a program's first hand-over
// to the main loop (how a watchdog asks its loop to quit) also waits for the sanitizer to
// symbolize and suppress the report on GLib's synchronisation, which it cannot see (tsan.supp).
#if defined(__SANITIZE_THREAD__)
constexpr double kRestoreSlackMs = 4000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double kRestoreSlackMs = 1000;
#else
constexpr double kRestoreSlackMs = 500;
#endif
constexpr double restoreBoundMs(double intervalSeconds) { return intervalSeconds * 1000 + kRestoreSlackMs; }

// The check intervals of the programs that restart something, in seconds.
constexpr double kHostkeeperInterval = 1.0;
constexpr double kTendrilInterval = 0.4;
constexpr double kTendrilMarkerInterval = 0.33;
constexpr double kTendrilWInterval = 0.75;
constexpr double kTendrilCInterval = 0.5;
constexpr double kShotblockCompanionInterval = 0.4;  // the stand-in's, as the capture guard's
constexpr double kFiligroInterval = 1.0;

// A policy with the bytes a command line must carry unchanged: quotes, blanks, non-ASCII text, and
// further arguments including an empty one.
const Lines kModuleArguments = {R"({"protectList":["com.vmware.horizon"],"text":"Confidential 기밀"})",
                                " not a policy", "", "last"};

// The identifiers of every program these tests run.
const std::vector<const char*> kEveryIdentifier = {
    "com.kalvori.watchModule", "com.kalvori.localwardhost", "com.kalvori.Tendril",
    "com.kalvori.Shotblock",   "com.kalvori.TendrilW",      "com.kalvori.Filigro",
    "com.kalvori.Filigre",     "com.kalvori.TendrilC",      "com.kalvori.Browguard"};

// One process: pid and start time, which together never repeat.
struct Proc {
  pid_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const Proc&) const = default;
};

// Start time (field 22 of /proc/PID/stat) of a live process; none for zombies and ended ones.
std::optional<std::uint64_t> startTimeOf(pid_t pid) {
  const std::string stat = ts::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return std::nullopt;
  return std::stoull(f[19]);
}

// Every live process whose executable lies under `folder` (or is `folder` itself when it names a file).
std::vector<std::pair<Proc, std::string>> processesUnder(const std::string& folder) {
  std::vector<std::pair<Proc, std::string>> found;
  for (pid_t pid : appstest::processesUnder(folder)) {
    if (auto start = startTimeOf(pid)) found.push_back({{pid, *start}, appstest::executableOf(pid)});
  }
  return found;
}

std::vector<Proc> processesRunning(const std::string& executable) {
  std::vector<Proc> found;
  for (const auto& [proc, exe] : processesUnder(executable)) found.push_back(proc);
  return found;
}

std::string commandLine(const std::vector<std::string>& arguments) {
  std::string bytes;
  for (const auto& a : arguments) bytes.append(a).push_back('\0');
  return bytes;
}

// Median and worst of a series of durations, in milliseconds.
struct Figures {
  std::vector<double> ms;
  double median() const {
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto n = sorted.size();
    return n == 0 ? 0 : n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// An X server for Filigro (it needs a display to run at all), shared by the suite.
class VirtualDisplay {
 public:
  static std::unique_ptr<VirtualDisplay> start(std::string& why) {
    if (ts::runShell("command -v Xvfb >/dev/null 2>&1") != 0) {
      why = "Xvfb is not installed";
      return nullptr;
    }
    auto display = std::make_unique<VirtualDisplay>();
    const int first = 500 + static_cast<int>(::getpid() % 300);
    for (int n = first; n < first + 50; ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists(socket)) continue;
      display->name = ":" + std::to_string(n);
      display->xvfb = std::make_unique<ts::Process>(
          "/usr/bin/env", Lines{"Xvfb", display->name, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
          std::map<std::string, std::string>{}, display->dir.path() + "/xvfb");
      if (ts::eventually([&] { return fs::exists(socket) || !display->xvfb->running(); }, 20s, 50ms) &&
          display->xvfb->running()) {
        return display;
      }
      display->xvfb.reset();
    }
    why = "no virtual X server could be started";
    return nullptr;
  }

  ts::TempDir dir;
  std::string name;
  std::unique_ptr<ts::Process> xvfb;
};

class WatchdogProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = VirtualDisplay::start(displayMissing_).release(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    install_ = root_.path() + "/home/Library/Internet Plug-Ins";
    applications_ = root_.path() + "/Applications";
    fs::create_directories(install_);
    fs::create_directories(applications_);
    fs::create_directories(root_.path() + "/records");
    writeSettings();
  }

  void TearDown() override {
    // Stop everything first so that nothing restarts what is being killed, then kill it.
    for (int attempt = 0; attempt < 50; ++attempt) {
      const auto left = processesUnder(root_.path());
      if (left.empty()) break;
      for (const auto& [proc, exe] : left) ::kill(proc.pid, SIGSTOP);
      for (const auto& [proc, exe] : left) ::kill(proc.pid, SIGKILL);
      std::this_thread::sleep_for(20ms);
    }
    processes_.clear();
    // Sanitizer builds: no program may end with a report. Programs started by a watchdog or a
    // module write to the standard error of the process the test started.
    for (const auto& entry : fs::directory_iterator(root_.path())) {
      if (entry.path().extension() != ".stderr") continue;
      const std::string text = ts::readFile(entry.path().string());
      for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                 "WARNING: ThreadSanitizer"}) {
        EXPECT_EQ(text.find(report), std::string::npos) << entry.path() << ":\n" << text;
      }
    }
    if (HasFailure()) std::cerr << "log file:\n" << ts::readFile(logPath());
  }

  void writeSettings(const std::vector<ts::SettingsEntry>& extra = {}) {
    std::vector<ts::SettingsEntry> entries{
        {"LogFile", logPath()},
        {"ApplicationsDirectory", applications_},
        {"ServicePort", std::to_string(port_), true},
        {"SystemExtensionsDirectory", root_.path() + "/SystemExtensions"},
    };
    entries.insert(entries.end(), extra.begin(), extra.end());
    ts::writeSettings(settingsPath(), entries);
  }

  std::string settingsPath() const { return root_.path() + "/settings.plist"; }
  std::string logPath() const { return root_.path() + "/watchdogs.log"; }
  std::string markerPath() const { return install_ + "/a"; }
  std::string exe(const std::string& program) const {
    return install_ + "/" + program + ".app/Contents/MacOS/" + program;
  }
  std::string agentExe() const { return applications_ + "/Wardhost.app/Contents/MacOS/Wardhost"; }

  // Applications and single-instance rules are machine-wide: another copy of these programs running
  // outside this test's root (a benchmark, a user's session) would answer for ours. Says which runs.
  std::optional<std::string> othersRunning(const std::vector<const char*>& identifiers) const {
    return appstest::applicationRunningOutside(root_.path(), {identifiers.begin(), identifiers.end()});
  }

  // Copies a built program's bundle into the install directory.
  void install(const std::string& program) {
    fs::copy(ts::buildRoot() + "/Library/Internet Plug-Ins/" + program + ".app", install_ + "/" + program + ".app",
             fs::copy_options::recursive);
  }
  void installAgent() {
    fs::copy(ts::buildRoot() + "/Applications/Wardhost.app", applications_ + "/Wardhost.app",
             fs::copy_options::recursive);
    // The agent activates its sentinel at start: the real one would outlive the test and watch the
    // whole machine.
    fs::remove_all(applications_ + "/Wardhost.app/Contents/Library/SystemExtensions");
  }
  // A stand-in module bundle with the module's identifier.
  void installStandin(const std::string& program) {
    const std::string bundle = install_ + "/" + program + ".app";
    appstest::writeInfoPlist(bundle,
                             {{"CFBundleExecutable", program}, {"CFBundleIdentifier", "com.kalvori." + program}});
    fs::create_directories(bundle + "/Contents/MacOS");
    ts::writeFile(exe(program), ts::readFile(testpaths::kStandinModule), 0755);
  }
  // A running stand-in Chrome (the fixture application) with Chrome's identifier.
  ts::Process& startChrome() {
    const auto path = appstest::makeFixtureBundle(root_.path() + "/browsers", "Google Chrome", "com.google.Chrome");
    return start(path, {}, "chrome");
  }

  ts::Process& start(const std::string& executable, const Lines& arguments, const std::string& name,
                     std::map<std::string, std::string> environment = {}) {
    environment["HOME"] = root_.path() + "/home";
    environment["WARDHOST_PREFERENCES"] = settingsPath();
    environment["FIXTURE_RECORD_DIR"] = root_.path() + "/records";
    if (display_) environment["DISPLAY"] = display_->name;
    processes_.push_back(std::make_unique<ts::Process>(executable, arguments, environment,
                                                       root_.path() + "/" + name + std::to_string(processes_.size())));
    return *processes_.back();
  }

  // The one process running `executable`, once there is exactly one.
  std::optional<Proc> waitForOne(const std::string& executable, std::chrono::milliseconds deadline = kDeadline) {
    std::optional<Proc> found;
    ts::eventually([&] {
      const auto procs = processesRunning(executable);
      if (procs.size() == 1) found = procs[0];
      return found.has_value();
    }, deadline, 10ms);
    return found;
  }
  bool waitUntilGone(const std::string& executable, std::chrono::milliseconds deadline = kDeadline) {
    return ts::eventually([&] { return processesRunning(executable).empty(); }, deadline, 10ms);
  }

  // Kills the process running `victim` kRounds times, each time at a random moment of its
  // restarter's cycle once it is back, and checks that it comes back with `expectedCommandLine`.
  // Returns how long each restore took, from the kill to the new process running the program.
  Figures killLoop(const std::string& victim, const std::string& expectedCommandLine, double restarterInterval,
                   const std::string& what) {
    Figures figures;
    std::mt19937 random(20260);
    std::uniform_int_distribution<int> phase(0, static_cast<int>(restarterInterval * 1000));
    auto current = waitForOne(victim);
    if (!current) {
      ADD_FAILURE() << what << ": nothing runs " << victim;
      return figures;
    }
    const double boundMs = restoreBoundMs(restarterInterval);
    for (int round = 0; round < kRounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
      const auto killed = Clock::now();
      ::kill(current->pid, SIGKILL);
      std::optional<Proc> next;
      ts::eventually([&] {
        for (const auto& p : processesRunning(victim)) {
          if (p != *current) next = p;
        }
        return next.has_value();
      }, kDeadline, 5ms);
      if (!next) {
        std::ostringstream state;
        for (const auto& [proc, path] : processesUnder(root_.path())) {
          state << "\n  " << proc.pid << " " << path << ": "
                << ts::readFile("/proc/" + std::to_string(proc.pid) + "/wchan") << " "
                << ts::readFile("/proc/" + std::to_string(proc.pid) + "/stat");
        }
        ADD_FAILURE() << what << ": not restored in round " << round << "; running:" << state.str();
        return figures;
      }
      const std::chrono::duration<double, std::milli> took = Clock::now() - killed;
      figures.ms.push_back(took.count());
      EXPECT_LE(took.count(), boundMs) << what << ", round " << round;
      // A process caught in its exec already shows the new executable but not yet its arguments
      // (the kernel sets them up after the executable), so its command line reads empty briefly.
      std::string commandLine;
      ts::eventually([&] {
        commandLine = ts::readFile("/proc/" + std::to_string(next->pid) + "/cmdline");
        return !commandLine.empty();
      }, 1s, 1ms);
      EXPECT_EQ(commandLine, expectedCommandLine) << what << ", round " << round;
      current = next;
    }
    EXPECT_EQ(processesRunning(victim).size(), 1u) << what << ": one instance after the loop";
    std::ostringstream line;
    line << what << ": restored " << figures.ms.size() << "/" << kRounds << " times, median " << figures.median()
         << " ms, worst " << figures.worst() << " ms (restarter's interval " << restarterInterval * 1000 << " ms)";
    std::cout << line.str() << std::endl;
    RecordProperty(what, line.str());
    return figures;
  }

  // Stops both processes, then kills them, so that neither sees the other gone while it lives; then
  // checks that nothing brings either back.
  void killBothAtOnce(const std::string& first, const std::string& second) {
    auto a = waitForOne(first);
    auto b = waitForOne(second);
    ASSERT_TRUE(a && b);
    ::kill(a->pid, SIGSTOP);
    ::kill(b->pid, SIGSTOP);
    ::kill(a->pid, SIGKILL);
    ::kill(b->pid, SIGKILL);
    // Longer than every check interval of the system, twice.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(processesRunning(first).empty()) << first;
    EXPECT_TRUE(processesRunning(second).empty()) << second;
  }

  // The log-file lines of one process, without the "<program>[<pid>] " tag.
  Lines logLinesOf(const std::string& program, pid_t pid) const {
    const std::string tag = program + "[" + std::to_string(pid) + "] ";
    Lines lines;
    std::istringstream in(ts::readFile(logPath()));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(tag, 0) == 0) lines.push_back(line.substr(tag.size()));
    }
    return lines;
  }

  static VirtualDisplay* display_;
  static std::string displayMissing_;
  ts::TempDir root_;
  const int port_ = ts::freePort();  // the agent's
  std::string install_;
  std::string applications_;
  std::vector<std::unique_ptr<ts::Process>> processes_;
};

VirtualDisplay* WatchdogProcessTest::display_ = nullptr;
std::string WatchdogProcessTest::displayMissing_;

// --- Kill loops ---

TEST_F(WatchdogProcessTest, HostkeeperRestoresTheKilledAgentEveryTime) {
  if (auto why = othersRunning({"com.kalvori.watchModule", "com.kalvori.localwardhost"})) {
    GTEST_SKIP() << *why;
  }
  install("Hostkeeper");
  installAgent();
  start(exe("Hostkeeper"), {}, "hostkeeper");
  ASSERT_TRUE(waitForOne(agentExe())) << "Hostkeeper starts the installed agent at its first check";
  killLoop(agentExe(), commandLine({agentExe()}), kHostkeeperInterval, "agent killed, Hostkeeper restores it");
  // The agent's own monitor may start a second Hostkeeper at its first tick, which ends itself.
  EXPECT_TRUE(ts::eventually([&] { return processesRunning(exe("Hostkeeper")).size() == 1; }, kDeadline));
}

// A restart restores the service, not only the process: each time the agent is killed, the agent that
// Hostkeeper starts answers POST /healthCheck within 3 s, 20 times in a row, and afterwards nothing
// but the running agent holds the port (a watchdog that inherited the listening sockets would keep
// the port bound and every later agent from serving).
TEST_F(WatchdogProcessTest, HostkeeperRestoresTheServiceEveryTime) {
  if (auto why = othersRunning({"com.kalvori.watchModule", "com.kalvori.localwardhost"})) {
    GTEST_SKIP() << *why;
  }
  install("Hostkeeper");
  installAgent();
  // As on a desktop: the agent starts first and starts Hostkeeper itself at its first tick.
  start(agentExe(), {}, "agent");
  ASSERT_TRUE(waitForOne(exe("Hostkeeper"))) << "the agent starts Hostkeeper";
  auto current = waitForOne(agentExe());
  ASSERT_TRUE(current);
  ASSERT_TRUE(ts::eventually([&] { return ts::healthCheckAnswers(port_, 1s); }, kDeadline, 50ms))
      << "the first agent serves";
  constexpr int kServeRounds = 20;
  // Hostkeeper notices within its second, and the new agent starts serving at once; sanitized
  // programs start more slowly.
  const double boundMs = 3000 + (kRestoreSlackMs - 500);
  std::mt19937 random(52773);
  std::uniform_int_distribution<int> phase(0, static_cast<int>(kHostkeeperInterval * 1000));
  Figures figures;
  for (int round = 0; round < kServeRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
    const auto killed = Clock::now();
    ::kill(current->pid, SIGKILL);
    // Served again by a new agent: the killed one's answers may still be in flight, so only an
    // answer that comes once the killed process has gone counts.
    const bool served = ts::eventually([&] {
      return !startTimeOf(current->pid) && ts::healthCheckAnswers(port_, 500ms);
    }, std::chrono::milliseconds(static_cast<int>(boundMs) + 2000), 10ms);
    const std::chrono::duration<double, std::milli> took = Clock::now() - killed;
    ASSERT_TRUE(served) << "round " << round << ": the service did not come back; port held by "
                        << ::testing::PrintToString(ts::listeningHolders(port_));
    figures.ms.push_back(took.count());
    EXPECT_LE(took.count(), boundMs) << "round " << round;
    current = waitForOne(agentExe());
    ASSERT_TRUE(current) << "round " << round;
  }
  EXPECT_EQ(ts::listeningHolders(port_), std::vector<int>{current->pid}) << "only the agent holds the port";
  std::ostringstream line;
  line << "agent killed, service restored by Hostkeeper " << figures.ms.size() << "/" << kServeRounds
       << " times: median " << figures.median() << " ms, worst " << figures.worst() << " ms";
  std::cout << line.str() << std::endl;
  RecordProperty("service restored", line.str());
}

TEST_F(WatchdogProcessTest, TendrilAndShotblockRestoreEachOther) {
  if (auto why = othersRunning({"com.kalvori.Tendril", "com.kalvori.Shotblock"})) GTEST_SKIP() << *why;
  install("Tendril");
  installStandin("Shotblock");
  Lines shotblock = {exe("Shotblock")};
  shotblock.insert(shotblock.end(), kModuleArguments.begin(), kModuleArguments.end());
  Lines tendril = {exe("Tendril")};
  tendril.insert(tendril.end(), kModuleArguments.begin(), kModuleArguments.end());
  start(exe("Shotblock"), kModuleArguments, "shotblock",
        {{"STANDIN_COMPANION", "com.kalvori.Tendril:Tendril.app/Contents/MacOS/Tendril"}});
  const auto first = waitForOne(exe("Tendril"));
  ASSERT_TRUE(first) << "Shotblock starts Tendril";
  EXPECT_EQ(ts::readFile("/proc/" + std::to_string(first->pid) + "/cmdline"), commandLine(tendril));

  killLoop(exe("Shotblock"), commandLine(shotblock), kTendrilInterval, "Shotblock killed, Tendril restores it");
  killLoop(exe("Tendril"), commandLine(tendril), kShotblockCompanionInterval,
           "Tendril killed, the Shotblock stand-in restores it");
  killBothAtOnce(exe("Shotblock"), exe("Tendril"));
}

TEST_F(WatchdogProcessTest, TendrilWAndFiligroRestoreEachOther) {
  if (!display_) GTEST_SKIP() << "Filigro needs an X server: " << displayMissing_;
  if (auto why = othersRunning({"com.kalvori.TendrilW", "com.kalvori.Filigro", "com.kalvori.Filigre"})) {
    GTEST_SKIP() << *why;
  }
  for (const char* program : {"TendrilW", "Filigro", "Filigre"}) install(program);
  Lines filigro = {exe("Filigro")};
  filigro.insert(filigro.end(), kModuleArguments.begin(), kModuleArguments.end());
  Lines tendrilW = {exe("TendrilW")};
  tendrilW.insert(tendrilW.end(), kModuleArguments.begin(), kModuleArguments.end());
  start(exe("Filigro"), kModuleArguments, "filigro");
  const auto first = waitForOne(exe("TendrilW"));
  ASSERT_TRUE(first) << "Filigro starts TendrilW";
  EXPECT_EQ(ts::readFile("/proc/" + std::to_string(first->pid) + "/cmdline"), commandLine(tendrilW));

  killLoop(exe("Filigro"), commandLine(filigro), kTendrilWInterval, "Filigro killed, TendrilW restores it");
  killLoop(exe("TendrilW"), commandLine(tendrilW), kFiligroInterval, "TendrilW killed, Filigro restores it");
  killBothAtOnce(exe("Filigro"), exe("TendrilW"));
}

TEST_F(WatchdogProcessTest, TendrilCRestoresBrowguardButNothingRestoresTendrilC) {
  if (auto why = othersRunning({"com.kalvori.TendrilC", "com.kalvori.Browguard"})) GTEST_SKIP() << *why;
  install("TendrilC");
  installStandin("Browguard");
  startChrome();
  start(exe("TendrilC"), kModuleArguments, "tendrilc");
  // Browguard gets TendrilC's whole list: TendrilC's program path first, then the policy arguments.
  Lines browguard = {exe("Browguard"), exe("TendrilC")};
  browguard.insert(browguard.end(), kModuleArguments.begin(), kModuleArguments.end());
  const auto first = waitForOne(exe("Browguard"));
  ASSERT_TRUE(first) << "TendrilC starts Browguard while Chrome runs";
  EXPECT_EQ(ts::readFile("/proc/" + std::to_string(first->pid) + "/cmdline"), commandLine(browguard));

  killLoop(exe("Browguard"), commandLine(browguard), kTendrilCInterval, "Browguard killed, TendrilC restores it");

  // Browguard does not start TendrilC, so a killed TendrilC stays gone and Browguard runs on alone.
  const auto tendrilC = waitForOne(exe("TendrilC"));
  ASSERT_TRUE(tendrilC);
  ::kill(tendrilC->pid, SIGKILL);
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(processesRunning(exe("TendrilC")).empty());
  EXPECT_EQ(processesRunning(exe("Browguard")).size(), 1u);

  start(exe("TendrilC"), kModuleArguments, "tendrilc");
  ASSERT_TRUE(waitForOne(exe("TendrilC")));
  killBothAtOnce(exe("Browguard"), exe("TendrilC"));
}

// --- The stop marker ---

TEST_F(WatchdogProcessTest, StopMarkerEndsEveryWatchdogWithinItsIntervalAndNothingComesBack) {
  if (auto why = othersRunning(kEveryIdentifier)) GTEST_SKIP() << *why;
  install("Hostkeeper");
  installAgent();
  install("Tendril");
  installStandin("Shotblock");
  install("TendrilC");
  installStandin("Browguard");
  struct Watched {
    std::string program;
    double interval;  // of the check that looks at the marker
  };
  std::vector<Watched> watchdogs = {{"Hostkeeper", kHostkeeperInterval},
                                    {"Tendril", kTendrilMarkerInterval},
                                    {"TendrilC", kTendrilCInterval}};
  start(exe("Hostkeeper"), {}, "hostkeeper");
  start(exe("Shotblock"), kModuleArguments, "shotblock",
        {{"STANDIN_COMPANION", "com.kalvori.Tendril:Tendril.app/Contents/MacOS/Tendril"}});
  startChrome();
  start(exe("TendrilC"), kModuleArguments, "tendrilc");
  std::vector<std::string> modules = {agentExe(), exe("Shotblock"), exe("Browguard")};
  if (display_) {
    for (const char* program : {"TendrilW", "Filigro", "Filigre"}) install(program);
    start(exe("Filigro"), kModuleArguments, "filigro");
    watchdogs.push_back({"TendrilW", kTendrilWInterval});
    modules.push_back(exe("Filigro"));
  }
  for (const auto& w : watchdogs) ASSERT_TRUE(waitForOne(exe(w.program))) << w.program;
  for (const auto& m : modules) ASSERT_TRUE(waitForOne(m)) << m;

  const auto created = Clock::now();
  ts::writeFile(markerPath(), "");
  std::map<std::string, bool> ended;
  ts::eventually([&] {
    for (const auto& w : watchdogs) {
      if (ended[w.program] || !processesRunning(exe(w.program)).empty()) continue;
      ended[w.program] = true;
      const std::chrono::duration<double, std::milli> took = Clock::now() - created;
      std::cout << w.program << " ended " << took.count() << " ms after the stop marker appeared (interval "
                << w.interval * 1000 << " ms)" << std::endl;
      EXPECT_LE(took.count(), restoreBoundMs(w.interval)) << w.program;
    }
    return std::all_of(watchdogs.begin(), watchdogs.end(), [&](const Watched& w) { return ended[w.program]; });
  }, kDeadline, 5ms);
  for (const auto& w : watchdogs) EXPECT_TRUE(ended[w.program]) << w.program << " still runs";

  // Whatever still runs is killed; with every watchdog gone nothing restarts it.
  for (const auto& m : modules) {
    for (const auto& p : processesRunning(m)) ::kill(p.pid, SIGKILL);
  }
  std::this_thread::sleep_for(2500ms);
  for (const auto& m : modules) EXPECT_TRUE(processesRunning(m).empty()) << m << " was started again";
  for (const auto& w : watchdogs) EXPECT_TRUE(processesRunning(exe(w.program)).empty()) << w.program;
}

// --- Start-up ---

TEST_F(WatchdogProcessTest, ASecondInstanceEndsAtOnceWithOnlyItsOwnLines) {
  if (auto why = othersRunning(kEveryIdentifier)) GTEST_SKIP() << *why;
  struct Case {
    std::string program;
    Lines lines;  // of the second instance, in the log file
  };
  const Case cases[] = {
      {"Hostkeeper", {}},
      {"Tendril", {"log: Tendril Start", "log: Tendril Not Only One"}},
      {"TendrilW", {}},
      {"TendrilC", {"log: TendrilC Not Only One"}},
  };
  startChrome();  // TendrilC stays only while Chrome runs
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    install(c.program);
    start(exe(c.program), {"{}"}, c.program + "-first");
    const auto first = waitForOne(exe(c.program));
    ASSERT_TRUE(first);
    auto& second = start(exe(c.program), {"{}"}, c.program + "-second");
    const pid_t secondPid = second.pid();
    ASSERT_TRUE(ts::eventually([&] { return !second.running(); }, kDeadline));
    const auto status = second.stop();
    ASSERT_TRUE(status && WIFEXITED(*status)) << "the second instance exits on its own";
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(second.stdoutText(), "") << "nothing printed";
    EXPECT_EQ(logLinesOf(c.program, secondPid), c.lines);
    EXPECT_EQ(processesRunning(exe(c.program)), std::vector<Proc>{*first}) << "the first instance runs on";
  }
}

TEST_F(WatchdogProcessTest, TendrilCEndsWhenChromeIsAbsent) {
  if (auto why = othersRunning({"com.kalvori.TendrilC", "com.kalvori.Browguard", "com.google.Chrome"})) {
    GTEST_SKIP() << *why;
  }
  install("TendrilC");
  installStandin("Browguard");
  auto& alone = start(exe("TendrilC"), kModuleArguments, "tendrilc-alone");
  EXPECT_TRUE(ts::eventually([&] { return !alone.running(); }, kDeadline)) << "ends at its first check";
  EXPECT_TRUE(processesRunning(exe("Browguard")).empty()) << "without starting Browguard";

  auto& chrome = startChrome();
  start(exe("TendrilC"), kModuleArguments, "tendrilc");
  ASSERT_TRUE(waitForOne(exe("Browguard")));
  const auto quit = Clock::now();
  chrome.stop();
  ASSERT_TRUE(waitUntilGone(exe("TendrilC")));
  const std::chrono::duration<double, std::milli> took = Clock::now() - quit;
  std::cout << "TendrilC ended " << took.count() << " ms after Chrome" << std::endl;
  EXPECT_LE(took.count(), restoreBoundMs(kTendrilCInterval));
  EXPECT_EQ(processesRunning(exe("Browguard")).size(), 1u) << "a companion never stops its module";
}

TEST_F(WatchdogProcessTest, HostkeeperEndsOnASystemOlderThan12) {
  if (auto why = othersRunning({"com.kalvori.watchModule"})) GTEST_SKIP() << *why;
  writeSettings({{"OSMajorVersion", "11", true}});
  install("Hostkeeper");
  installAgent();
  auto& hostkeeper = start(exe("Hostkeeper"), {}, "hostkeeper");
  ASSERT_TRUE(ts::eventually([&] { return !hostkeeper.running(); }, kDeadline));
  EXPECT_EQ(hostkeeper.stdoutText(), "runWatchModule start : \nosVer - 11\n");
  EXPECT_TRUE(processesRunning(agentExe()).empty());
}

TEST_F(WatchdogProcessTest, HostkeeperCountsAnAgentRunningFromElsewhere) {
  if (auto why = othersRunning({"com.kalvori.watchModule", "com.kalvori.localwardhost"})) {
    GTEST_SKIP() << *why;
  }
  install("Hostkeeper");
  // Both agents are the fixture application: the installed one records its arguments when started.
  appstest::makeFixtureBundle(applications_, "Wardhost", "com.kalvori.localwardhost");
  const auto copy = appstest::makeFixtureBundle(root_.path() + "/elsewhere", "Wardhost", "com.kalvori.localwardhost");
  start(copy, {}, "copy");
  ASSERT_TRUE(waitForOne(copy));
  auto& hostkeeper = start(exe("Hostkeeper"), {}, "hostkeeper");
  ASSERT_TRUE(ts::eventually([&] {
    const auto lines = logLinesOf("Hostkeeper", hostkeeper.pid());
    return std::count(lines.begin(), lines.end(), "os_log: Watcher - Wardhost is Running") >= 2;
  }, kDeadline));
  EXPECT_TRUE(processesRunning(agentExe()).empty());

  for (const auto& p : processesRunning(copy)) ::kill(p.pid, SIGKILL);
  ASSERT_TRUE(waitForOne(agentExe())) << "once the copy is gone the installed agent is started";
  EXPECT_TRUE(ts::eventually([&] {
    const auto lines = logLinesOf("Hostkeeper", hostkeeper.pid());
    return std::find(lines.begin(), lines.end(), "os_log: Watcher - Wardhost is not Running") != lines.end();
  }, kDeadline));
}

// Where the agent runs as a user unit, Hostkeeper asks the user's service manager to start it. The
// stand-in systemctl records every call and, as the unit would, starts the installed agent unless
// the one it started still runs; the agent it starts carries a mark in its environment, so an
// agent Hostkeeper started itself would show.
TEST_F(WatchdogProcessTest, HostkeeperStartsTheAgentsUserUnitThroughSystemctl) {
  if (auto why = othersRunning({"com.kalvori.watchModule", "com.kalvori.localwardhost"})) {
    GTEST_SKIP() << *why;
  }
  install("Hostkeeper");
  appstest::makeFixtureBundle(applications_, "Wardhost", "com.kalvori.localwardhost");
  const std::string calls = root_.path() + "/systemctl.calls";
  const std::string unitPid = root_.path() + "/unit.pid";
  const std::string systemctl = root_.path() + "/bin/systemctl";
  fs::create_directories(root_.path() + "/bin");
  ts::writeFile(systemctl,
                "#!/bin/sh\n"
                "printf '%s\\n' \"$*\" >> '" + calls + "'\n"
                "pid=$(cat '" + unitPid + "' 2>/dev/null)\n"
                "[ -n \"$pid\" ] && [ \"$(readlink /proc/$pid/exe)\" = '" + agentExe() + "' ] && exit 0\n"
                "STARTED_BY_UNIT=1 '" + agentExe() + "' </dev/null >/dev/null 2>&1 &\n"
                "echo $! > '" + unitPid + "'\n",
                0755);
  writeSettings({{"AgentUnit", "wardhost.service"}});
  auto& hostkeeper = start(exe("Hostkeeper"), {}, "hostkeeper", {{"WARDHOST_SYSTEMCTL", systemctl}});
  // An agent has recorded its start once its arguments are written (after its environment).
  const auto recorded = [&](const Proc& agent) {
    return ts::eventually([&] { return fs::exists(root_.path() + "/records/" + std::to_string(agent.pid) + ".argv"); });
  };
  auto first = waitForOne(agentExe());
  ASSERT_TRUE(first) << "the unit's agent";
  ASSERT_TRUE(recorded(*first));
  const std::string unitStart =
      "os_log: Watcher - Wardhost unit start : " + systemctl + " --user start wardhost.service";
  EXPECT_TRUE(ts::eventually([&] {
    const auto lines = logLinesOf("Hostkeeper", hostkeeper.pid());
    return std::find(lines.begin(), lines.end(), unitStart) != lines.end();
  }, kDeadline));

  ::kill(first->pid, SIGKILL);
  std::optional<Proc> second;
  ASSERT_TRUE(ts::eventually([&] {
    for (const auto& p : processesRunning(agentExe())) {
      if (p != *first) second = p;
    }
    return second.has_value();
  }, kDeadline, 10ms)) << "the unit is started again";
  ASSERT_TRUE(recorded(*second));
  std::this_thread::sleep_for(1500ms);  // more than a check: nothing starts a copy beside it
  EXPECT_EQ(processesRunning(agentExe()), std::vector<Proc>{*second});

  std::istringstream callLines(ts::readFile(calls));
  int callCount = 0;
  for (std::string line; std::getline(callLines, line); ++callCount) EXPECT_EQ(line, "--user start wardhost.service");
  EXPECT_GE(callCount, 2);
  int agentStarts = 0;
  for (const auto& entry : fs::directory_iterator(root_.path() + "/records")) {
    if (entry.path().extension() != ".env") continue;
    const auto environment = appstest::splitNul(ts::readFile(entry.path().string()));
    ++agentStarts;
    EXPECT_NE(std::find(environment.begin(), environment.end(), "STARTED_BY_UNIT=1"), environment.end())
        << "an agent not started by the unit";
  }
  EXPECT_EQ(agentStarts, 2);
}

// --- What the programs link ---

TEST(WatchdogPrograms, LinkNeitherX11NorGtkNorTheHttpStack) {
  for (const char* program : {"Hostkeeper", "Tendril", "TendrilW", "TendrilC"}) {
    SCOPED_TRACE(program);
    const std::string path =
        ts::buildRoot() + "/Library/Internet Plug-Ins/" + program + ".app/Contents/MacOS/" + program;
    std::string libraries;
    ASSERT_EQ(ts::runShell("ldd '" + path + "'", &libraries), 0);
    for (const char* forbidden : {"libX11", "libxcb", "libgtk", "libgdk", "libcairo", "libpango", "libcurl",
                                  "libssl", "libcrypto", "libboost", "libicu"}) {
      EXPECT_EQ(libraries.find(forbidden), std::string::npos) << forbidden << " in\n" << libraries;
    }
    std::string symbols;
    ts::runShell("nm -C '" + path + "' | grep -c -E 'boost::(beast|asio)|curl_|X(Open|Create)' || true", &symbols);
    EXPECT_EQ(symbols, "0\n") << "symbols of the HTTP stack or X11";
  }
}

}  // namespace
