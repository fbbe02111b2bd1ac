// What a started program inherits. A program the agent starts (its watchdog first of all) and that
// outlives it must not hold the agent's listening sockets: the port would stay bound there after a
// kill -9, and the agent the watchdog restarts would never serve. Each way the programs start
// another is run for real, with the reporter (fd_reporter.cpp) installed as the child: the child
// holds standard input, output and error only. The starting program itself holds nothing a child
// could inherit (every descriptor above standard error close-on-exec), which shows what each one
// opens, libraries included (Boost.Asio, GLib, Xlib, the system log). The launcher is also run
// directly from a process that leaves descriptors open, and the serving agent's listening sockets
// and an accepted connection are looked at in /proc.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bundle.h"
#include "platform/linux/apps/spawn.h"
#include "platform/process_launcher.h"
#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;

// O_CLOEXEC as the "flags:" line of /proc/<pid>/fdinfo/<fd> shows it (octal).
constexpr long kCloseOnExec = 02000000;
// How long a program may take to start its child, on a loaded two-core machine (the agent's first
// monitor tick, a watchdog's first check, a sanitizer build).
constexpr auto kDeadline = 20s;

struct Descriptor {
  std::string target;  // as /proc/<pid>/fd/<fd> reads: a path, "socket:[<inode>]", "pipe:[<inode>]"
  bool closeOnExec = false;
};
using Descriptors = std::map<int, Descriptor>;

// The descriptors `pid` holds; those closed while they are read are left out.
Descriptors descriptorsOf(pid_t pid) {
  Descriptors found;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base + "/fd", ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code linkError;
    const fs::path target = fs::read_symlink(entry.path(), linkError);
    const std::string info = ts::readFile(base + "/fdinfo/" + name);
    const auto flags = info.find("flags:");
    if (linkError || flags == std::string::npos) continue;
    found[std::stoi(name)] = {target.string(), (std::strtol(info.c_str() + flags + 6, nullptr, 8) & kCloseOnExec) != 0};
  }
  return found;
}

// The descriptors above standard error that `pid` holds without close-on-exec, "<fd> <target>"
// each. Only those held across two looks a moment apart count: what a started program would
// inherit is what stays open (a sanitizer's runtime opens a file for an instant without the flag).
std::vector<std::string> inheritableDescriptors(pid_t pid) {
  const Descriptors first = descriptorsOf(pid);
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> found;
  for (const auto& [fd, descriptor] : descriptorsOf(pid)) {
    const auto before = first.find(fd);
    if (fd <= STDERR_FILENO || descriptor.closeOnExec || before == first.end() || before->second.closeOnExec ||
        before->second.target != descriptor.target) {
      continue;
    }
    found.push_back(std::to_string(fd) + " " + descriptor.target);
  }
  return found;
}

// A reporter's record: what it held when it started, by descriptor.
using Report = std::map<int, std::string>;

std::string describe(const Report& report) {
  std::string text;
  for (const auto& [fd, target] : report) text += "\n  " + std::to_string(fd) + " " + target;
  return text;
}

std::vector<int> numbersOf(const Report& report) {
  std::vector<int> numbers;
  for (const auto& [fd, target] : report) numbers.push_back(fd);
  return numbers;
}

// The first record of a reporter that stood in for `program` in `folder`, once there is one.
std::optional<Report> waitForReport(const std::string& folder, const std::string& program,
                                    std::chrono::milliseconds deadline = kDeadline) {
  std::optional<Report> report;
  ts::eventually([&] {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(program + ".", 0) != 0 || entry.path().extension() != ".fds") continue;
      std::istringstream lines(ts::readFile(entry.path().string()));
      report.emplace();
      int fd = 0;
      for (std::string target; lines >> fd && std::getline(lines >> std::ws, target);) (*report)[fd] = target;
      return true;
    }
    return false;
  }, deadline, 20ms);
  return report;
}

// Copies the reporter into `bundleFolder`/<program>.app as the program with `identifier`.
std::string installReporter(const std::string& bundleFolder, const std::string& program, const std::string& identifier) {
  const std::string bundle = bundleFolder + "/" + program + ".app";
  appstest::writeInfoPlist(bundle, {{"CFBundleExecutable", program}, {"CFBundleIdentifier", identifier}});
  fs::create_directories(bundle + "/Contents/MacOS");
  const std::string executable = bundle + "/Contents/MacOS/" + program;
  ts::writeFile(executable, ts::readFile(testpaths::kFdReporter), 0755);
  return executable;
}

// --- The launcher itself ---

// A descriptor of this process, closed at the end of the test.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int fd() const { return fd_; }
  bool inheritable() const { return fd_ > STDERR_FILENO && (::fcntl(fd_, F_GETFD) & FD_CLOEXEC) == 0; }

 private:
  int fd_;
};

// A socket listening on a free loopback port: what the agent's watchdog must never hold.
int listeningSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LauncherDescriptorsTest, EveryWayOfStartingGivesTheChildTheStandardStreamsOnly) {
  ts::TempDir dir;
  ::setenv("FD_REPORT_DIR", dir.path().c_str(), 1);
  ::setenv("FD_REPORT_EXIT", "1", 1);
  // Left open without close-on-exec, as a library may leave a descriptor (or as this process was
  // started with it): a file, a pipe, and a listening socket like the agent's.
  int pipeEnds[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const OwnedFd file(::open("/dev/null", O_RDONLY)), socket(listeningSocket()), reading(pipeEnds[0]),
      writing(pipeEnds[1]);
  for (const OwnedFd* open : {&file, &socket, &reading, &writing}) ASSERT_TRUE(open->inheritable());

  auto& launcher = platform::ProcessLauncher::shared();
  struct Form {
    std::string name;  // the reporter's file name for this form
    std::function<bool(const std::string& executable)> run;
    Report streams;  // the beginning of a standard stream's target, where the form sets the stream
  };
  const Report nullStreams = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  const std::vector<Form> forms = {
      // Modules, watchdogs, companions, alerts, the sentinel's restart of the agent.
      {"launch", [&](const std::string& exe) { return launcher.launch(exe, {}).started(); }, {}},
      {"runAndRead", [&](const std::string& exe) { return launcher.runAndRead(exe, {}, 10.0).launch.started(); },
       {{1, "pipe:"}}},
      {"runShell", [&](const std::string& exe) { return launcher.runShell("exec '" + exe + "'") == 0; }, {}},
      // The system-extension stand-in: a session of its own, the standard streams on /dev/null.
      {"detached",
       [](const std::string& exe) {
         const auto started = platform::apps::spawnProcess(exe, {}, {.newSession = true, .nullStandardStreams = true});
         return started.started() && platform::apps::waitForChild(started.pid, 10.0) == 0;
       },
       nullStreams},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string exe = dir.file(form.name);
    ts::writeFile(exe, ts::readFile(testpaths::kFdReporter), 0755);
    ASSERT_TRUE(form.run(exe));
    const auto report = waitForReport(dir.path(), form.name);
    ASSERT_TRUE(report);
    EXPECT_EQ(numbersOf(*report), (std::vector<int>{0, 1, 2})) << describe(*report);
    for (const auto& [fd, beginning] : form.streams) {
      EXPECT_EQ(report->count(fd) == 1 ? report->at(fd).rfind(beginning, 0) : std::string::npos, 0u)
          << fd << " is not " << beginning << ":" << describe(*report);
    }
  }
  ::unsetenv("FD_REPORT_DIR");
  ::unsetenv("FD_REPORT_EXIT");
}

// --- The programs ---

// What makes the program start its child, beyond being started.
enum class Trigger {
  None,
  ModuleRun,        // a POST /moduleRun for the watermark module
  ProtectedClient,  // a protected client runs while the sentinel is missing
};

struct StartCase {
  const char* name;
  std::string program;  // the real program, from the build
  std::vector<std::string> arguments;
  std::string child;  // the program it starts: the reporter stands in
  std::string childIdentifier;
  Trigger trigger = Trigger::None;
  bool display = false;  // run on a virtual X server, when one can be started
};

// Names the case in test names and messages (GoogleTest would print its bytes).
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

const StartCase kStartCases[] = {
    {"HostkeeperStartsTheAgent", "Hostkeeper", {}, "Wardhost", "com.kalvori.localwardhost"},
    {"TheAgentStartsItsWatchdog", "Wardhost", {}, "Hostkeeper", "com.kalvori.watchModule"},
    {"TheAgentStartsAModuleWhileTheRequestIsOpen", "Wardhost", {}, "Filigro", "com.kalvori.Filigro", Trigger::ModuleRun},
    {"TheAgentStartsTheAlert", "Wardhost", {}, "VigilAlert", "com.kalvori.VigilAlert", Trigger::ProtectedClient},
    {"TendrilStartsShotblock", "Tendril", {"{}"}, "Shotblock", "com.kalvori.Shotblock"},
    {"ShotblockStartsTendril", "Shotblock", {"{}"}, "Tendril", "com.kalvori.Tendril", Trigger::None, true},
};

class ProgramStartsTest : public ::testing::TestWithParam<StartCase> {
 protected:
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    plugIns_ = root_.file("home/Library/Internet Plug-Ins");
    for (const auto& folder : {plugIns_, applications(), root_.file("reports"), root_.file("config")}) {
      fs::create_directories(folder);
    }
    port_ = ts::freePort();
    ts::writeSettings(root_.file("settings.plist"), {{"LogFile", logPath()},
                                                     {"ApplicationsDirectory", applications()},
                                                     {"ServicePort", std::to_string(port_), true},
                                                     {"SystemExtensionsDirectory", root_.file("SystemExtensions")}});
  }

  void TearDown() override {
    // Stopped first, so that nothing restarts what is being killed.
    for (int attempt = 0; attempt < 50; ++attempt) {
      const auto left = appstest::processesUnder(root_.path());
      if (left.empty()) break;
      for (pid_t pid : left) ::kill(pid, SIGSTOP);
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(20ms);
    }
    started_.reset();
    // Sanitizer builds: the program (and what it started, writing to its standard error) ended
    // without a report.
    const std::string errors = ts::readFile(root_.file(GetParam().program + ".stderr"));
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                               "WARNING: ThreadSanitizer"}) {
      EXPECT_EQ(errors.find(report), std::string::npos) << errors;
    }
    if (HasFailure()) std::cerr << "log file:\n" << ts::readFile(logPath());
  }

  std::string applications() const { return root_.file("Applications"); }
  std::string logPath() const { return root_.file("programs.log"); }
  // Where `program` is installed: the agent in the applications folder, the others beside each other.
  std::string bundleFolder(const std::string& program) const {
    return program == "Wardhost" ? applications() : plugIns_;
  }

  // Installs the built `program` and returns its executable.
  std::string install(const std::string& program) {
    const std::string target = bundleFolder(program) + "/" + program + ".app";
    if (program == "Wardhost") {
      fs::copy(ts::buildRoot() + "/Applications/Wardhost.app", target, fs::copy_options::recursive);
      // The agent activates its sentinel at start: the real one would outlive the test.
      fs::remove_all(target + "/Contents/Library/SystemExtensions");
    } else {
      fs::copy(ts::buildRoot() + "/Library/Internet Plug-Ins/" + program + ".app", target, fs::copy_options::recursive);
    }
    return target + "/Contents/MacOS/" + program;
  }

  // Another copy of one of these programs running outside this root would answer for ours (the
  // single-instance rules and running checks are machine-wide); says which runs.
  std::optional<std::string> othersRunning(const std::vector<std::string>& identifiers) const {
    return appstest::applicationRunningOutside(root_.path(), identifiers);
  }

  static ts::VirtualDisplay* display() {
    if (!display_ && displayMissing_.empty()) display_ = ts::VirtualDisplay::start({}, displayMissing_).release();
    return display_;
  }

  static ts::VirtualDisplay* display_;
  static std::string displayMissing_;
  ts::TempDir root_;
  std::string plugIns_;
  int port_ = 0;
  std::unique_ptr<ts::Process> started_;
};

ts::VirtualDisplay* ProgramStartsTest::display_ = nullptr;
std::string ProgramStartsTest::displayMissing_;

TEST_P(ProgramStartsTest, TheChildHoldsTheStandardStreamsOnlyAndTheProgramNothingInheritable) {
  const StartCase& c = GetParam();
  std::vector<std::string> identifiers;  // of every program the cases run, real or stood in for
  for (const auto& each : kStartCases) identifiers.push_back(each.childIdentifier);
  if (auto why = othersRunning(identifiers)) GTEST_SKIP() << *why;
  const std::string program = install(c.program);
  installReporter(bundleFolder(c.child), c.child, c.childIdentifier);
  std::map<std::string, std::string> environment{
      {"HOME", root_.file("home")},
      {"WARDHOST_PREFERENCES", root_.file("settings.plist")},
      {"FD_REPORT_DIR", root_.file("reports")},
      // The capture guard's screenshot bindings: a keyfile of this root, never the user's.
      {"GSETTINGS_BACKEND", "keyfile"},
      {"XDG_CONFIG_HOME", root_.file("config")},
  };
  if (c.display) {
    if (auto* x = display()) {
      environment["DISPLAY"] = x->name();
    } else {
      std::cout << c.program << " runs without an X display: " << displayMissing_ << std::endl;
    }
  }
  started_ = std::make_unique<ts::Process>(program, c.arguments, environment, root_.file(c.program));

  std::unique_ptr<appstest::Child> client;
  switch (c.trigger) {
    case Trigger::None:
      break;
    case Trigger::ModuleRun: {
      ASSERT_TRUE(ts::eventually([&] {
        return ts::readFile(logPath()).find("[Pellux Server] Server is Creadted & Running") != std::string::npos;
      }, kDeadline)) << "the agent does not serve";
      const auto reply = ts::httpRequest("POST", "http://127.0.0.1:" + std::to_string(port_) + "/moduleRun",
                                         R"({"module":["watermark"],"watermark":{"text":"x"}})");
      EXPECT_EQ(reply.status, 200) << reply.error;
      break;
    }
    case Trigger::ProtectedClient:
      client = std::make_unique<appstest::Child>(
          appstest::makeFixtureBundle(root_.file("clients"), "Horizon", "com.vmware.horizon"));
      break;
  }

  const auto report = waitForReport(root_.file("reports"), c.child);
  ASSERT_TRUE(report) << c.program << " did not start " << c.child;
  EXPECT_EQ(numbersOf(*report), (std::vector<int>{0, 1, 2})) << c.child << " started with:" << describe(*report);
  ASSERT_TRUE(started_->running()) << c.program << " ended";
  EXPECT_EQ(inheritableDescriptors(started_->pid()), std::vector<std::string>{}) << c.program;
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramStartsTest, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& each) { return std::string(each.param.name); });

// --- The agent's sockets ---

// The kernel's entries of TCP sockets on `port` (from /proc/<pid>/net/tcp and tcp6): the socket
// inode of each listening one, and of the established one whose peer port is `peerPort`.
struct PortSockets {
  std::set<std::string> listening;
  std::set<std::string> connection;
};

PortSockets socketsOnPort(pid_t pid, int port, int peerPort) {
  PortSockets found;
  for (const auto& entry : ts::tcpSockets("/proc/" + std::to_string(pid) + "/net")) {
    if (entry.localPort != port) continue;
    if (entry.state == "0A") found.listening.insert(entry.inode);
    if (entry.state == "01" && entry.remotePort == peerPort) found.connection.insert(entry.inode);
  }
  return found;
}

TEST(ServingAgentDescriptorsTest, ListeningSocketsAndAcceptedConnectionsAreCloseOnExec) {
  ts::AgentInstance agent;
  agent.start();
  const pid_t pid = agent.process()->pid();
  const OwnedFd client(ts::connectLoopback(agent.port()));
  ASSERT_GE(client.fd(), 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);

  // The agent's descriptor of each socket, once it has accepted the connection.
  std::map<std::string, Descriptor> held;  // by inode
  PortSockets sockets;
  ASSERT_TRUE(ts::eventually([&] {
    sockets = socketsOnPort(pid, agent.port(), ntohs(local.sin_port));
    held.clear();
    for (const auto& [fd, descriptor] : descriptorsOf(pid)) {
      const auto& target = descriptor.target;
      if (target.rfind("socket:[", 0) == 0) held[target.substr(8, target.size() - 9)] = descriptor;
    }
    return !sockets.connection.empty() && held.count(*sockets.connection.begin()) == 1;
  }, 10s)) << "the agent did not accept the connection";

  // 127.0.0.1, and ::1 where the machine has it.
  ASSERT_FALSE(sockets.listening.empty());
  for (const auto& inode : sockets.listening) {
    ASSERT_EQ(held.count(inode), 1u) << "listening socket " << inode << " is not the agent's";
    EXPECT_TRUE(held[inode].closeOnExec) << "listening socket " << inode;
  }
  EXPECT_TRUE(held[*sockets.connection.begin()].closeOnExec) << "the accepted connection";
  EXPECT_EQ(inheritableDescriptors(pid), std::vector<std::string>{});
}

}  // namespace
