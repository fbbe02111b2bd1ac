// Vigil's event socket on the real kernel events: subscribers of other users (setpriv) see the
// exec and exit of their own user's processes only, a subscriber that does not read is told of
// its overflow and goes on, what subscribers send is ignored, and the programs' running-application
// table falls back to /proc once, saying so, and reads the socket from the moment the sentinel
// serves it, again after a restart. Runs in a pid namespace of its own (see main()); needs root
// and BTF, and skips, saying why, without them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_paths.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "com.kalvori.localwardhost.Vigil";
constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

bool has(const std::vector<std::string>& all, const std::string& line) {
  return std::find(all.begin(), all.end(), line) != all.end();
}

// Whether an event line ("exec 42", "fork 42 7") names `pid`.
bool mentions(const std::string& line, pid_t pid) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  while (in >> word) {
    if (word == std::to_string(pid)) return true;
  }
  return false;
}

// Runs `argv` as `uid` (setpriv executes it in the same process, so the pid is the program's) and
// waits for its end; returns its pid.
pid_t runAs(uid_t uid, const std::vector<std::string>& argv) {
  std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                               "--clear-groups", "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class EventSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loading the sentinel's eBPF programs and switching users need root";
    if (!fs::exists("/sys/kernel/btf/vmlinux")) GTEST_SKIP() << "the kernel has no BTF (/sys/kernel/btf/vmlinux)";
    // Other users reach the socket, the probe and the log through this folder.
    fs::permissions(root_.path(), fs::perms::all);
    ts::writeFile(logPath(), "", 0666);
    fs::permissions(logPath(), fs::perms(0666));
    ts::writeSettings(settingsPath(), {{"LogFile", logPath()}});
    fs::permissions(settingsPath(), fs::perms(0644));
    const std::string installed = root_.path() + "/SystemExtensions/" + kIdentifier + ".systemextension";
    fs::create_directories(installed);
    fs::copy(ts::buildRoot() + "/Applications/Wardhost.app/Contents/Library/SystemExtensions/" + kIdentifier +
                 ".systemextension",
             installed, fs::copy_options::recursive);
    sentinel_ = installed + "/Contents/MacOS/" + kIdentifier;
  }

  void TearDown() override {
    for (auto& probe : probes_) probe->stop();
    if (vigil_) vigil_->stop();
    // Sanitizer builds: neither the sentinel nor a probe may end with a report.
    for (const auto& entry : fs::directory_iterator(root_.path())) {
      if (entry.path().extension() != ".stderr") continue;
      const std::string errors = ts::readFile(entry.path().string());
      for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                 "WARNING: ThreadSanitizer"}) {
        EXPECT_EQ(errors.find(report), std::string::npos) << entry.path() << ":\n" << errors;
      }
    }
    if (HasFailure()) std::cerr << "log:\n" << ts::readFile(logPath()) << "\n";
  }

  std::string socketPath() const { return root_.path() + "/run/process-events.sock"; }
  std::string logPath() const { return root_.path() + "/log"; }
  std::string settingsPath() const { return root_.path() + "/settings.plist"; }
  std::map<std::string, std::string> environment() const {
    return {{"WARDHOST_PREFERENCES", settingsPath()}, {"WARDHOST_EVENT_SOCKET", socketPath()}, {"HOME", root_.path()}};
  }
  long logCount(const std::string& part) const {
    const auto all = lines(ts::readFile(logPath()));
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  // Starts the sentinel and waits until it serves the socket.
  void startSentinel(std::map<std::string, std::string> extra = {}) {
    auto env = environment();
    env.insert(extra.begin(), extra.end());
    const long before = logCount("[Vigil_Log] launch events served on " + socketPath());
    vigil_ = std::make_unique<ts::Process>(sentinel_, std::vector<std::string>{}, env,
                                           root_.path() + "/vigil" + std::to_string(++starts_));
    ASSERT_TRUE(ts::eventually([&] { return !vigil_->running() || logCount("launch events served on " + socketPath()) > before; }, 30s))
        << "the sentinel did not serve its socket";
    ASSERT_TRUE(vigil_->running()) << "the sentinel ended at start-up";
  }

  // The probe, as `uid`, with its arguments; its output is read by output().
  ts::Process& probe(uid_t uid, const std::vector<std::string>& args) {
    std::vector<std::string> all{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                                 "--", testpaths::kEventProbe};
    all.insert(all.end(), args.begin(), args.end());
    probes_.push_back(std::make_unique<ts::Process>("/usr/bin/setpriv", all, environment(),
                                                    root_.path() + "/probe" + std::to_string(probes_.size())));
    return *probes_.back();
  }
  std::vector<std::string> output(ts::Process& process) const { return lines(process.stdoutText()); }
  ts::Process& subscriber(uid_t uid, int stallMilliseconds = 0) {
    auto& process = probe(uid, {"events", socketPath(), std::to_string(stallMilliseconds)});
    EXPECT_TRUE(ts::eventually([&] { return !output(process).empty(); }, 10s));
    EXPECT_EQ(output(process).front(), "connected");
    return process;
  }

  ts::TempDir root_;
  std::string sentinel_;
  std::unique_ptr<ts::Process> vigil_;
  std::vector<std::unique_ptr<ts::Process>> probes_;
  int starts_ = 0;
};

TEST_F(EventSocketTest, EachSubscriberSeesItsOwnUsersProcessesAndRootSeesAll) {
  startSentinel();
  auto& nobody = subscriber(kNobody);
  auto& other = subscriber(kOtherUser);
  auto& root = subscriber(0);
  const pid_t ofOther = runAs(kOtherUser, {"/bin/true"});
  const pid_t ofNobody = runAs(kNobody, {"/bin/true"});
  const pid_t ofRoot = runAs(0, {"/bin/true"});
  struct Case {
    const char* who;
    ts::Process& subscriber;
    pid_t seen;
    std::vector<pid_t> unseen;
  };
  const std::vector<Case> cases{{"nobody", nobody, ofNobody, {ofOther, ofRoot}},
                                {"the other user", other, ofOther, {ofNobody, ofRoot}},
                                {"root", root, ofRoot, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const std::string exec = "exec " + std::to_string(c.seen), exit = "exit " + std::to_string(c.seen);
    ASSERT_TRUE(ts::eventually([&] { return has(output(c.subscriber), exit); }, 10s)) << c.subscriber.stdoutText();
    const auto seen = output(c.subscriber);
    const auto execAt = std::find(seen.begin(), seen.end(), exec);
    ASSERT_NE(execAt, seen.end()) << c.subscriber.stdoutText();
    EXPECT_LT(execAt - seen.begin(), std::find(seen.begin(), seen.end(), exit) - seen.begin());
    // Events come in order: the processes that ran before this one's end would have been listed.
    for (pid_t pid : c.unseen) {
      for (const auto& line : seen) EXPECT_FALSE(mentions(line, pid)) << line;
    }
  }
  const auto all = output(root);
  EXPECT_TRUE(has(all, "exit " + std::to_string(ofNobody)) && has(all, "exit " + std::to_string(ofOther)));
}

TEST_F(EventSocketTest, ASubscriberThatDoesNotReadIsToldOfItsOverflowAndGoesOnWithoutHoldingUpOthers) {
  startSentinel({{"WARDHOST_EVENT_QUEUE_RECORDS", "256"}});
  auto& stalled = subscriber(kNobody, 4000);
  auto& reading = subscriber(kNobody);
  runAs(kNobody, {"/bin/sh", "-c", "i=0; while [ $i -lt 1000 ]; do /bin/true; i=$((i+1)); done"});
  const pid_t last = runAs(kNobody, {"/bin/true"});
  const std::string lastExit = "exit " + std::to_string(last);
  ASSERT_TRUE(ts::eventually([&] { return has(output(reading), lastExit); }, 20s)) << "the reading subscriber was held up";
  EXPECT_FALSE(has(output(reading), "overflow"));
  ASSERT_TRUE(ts::eventually([&] { return has(output(stalled), "overflow"); }, 20s)) << stalled.stdoutText();
  // After the notice, events flow again.
  const pid_t after = runAs(kNobody, {"/bin/true"});
  ASSERT_TRUE(ts::eventually([&] { return has(output(stalled), "exit " + std::to_string(after)); }, 10s))
      << stalled.stdoutText();
  const auto seen = output(stalled);
  EXPECT_LT(std::find(seen.begin(), seen.end(), "overflow") - seen.begin(),
            std::find(seen.begin(), seen.end(), "exec " + std::to_string(after)) - seen.begin());
  EXPECT_TRUE(vigil_->running());
}

// Connects to the socket as this (root) process and sends `messages` messages of `size` bytes.
int connectAndSend(const std::string& path, std::size_t size, std::size_t messages) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  std::vector<char> garbage(size, '\x5a');
  for (std::size_t i = 0; i < messages; ++i) ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return fd;
}

TEST_F(EventSocketTest, WhatSubscribersSendIsIgnoredAndOneThatKeepsSendingIsDisconnected) {
  startSentinel();
  auto& listener = subscriber(kNobody);
  struct Case {
    const char* what;
    std::size_t size, messages;
    bool disconnected;
  };
  const std::vector<Case> cases{{"one byte", 1, 1, false},
                                {"a record's size", 16, 1, false},
                                {"a few short messages", 300, 10, false},
                                {"a message over the limit", 100 * 1024, 1, true},
                                {"many messages over the limit", 4096, 40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = connectAndSend(socketPath(), c.size, c.messages);
    ASSERT_GE(fd, 0);
    // The sentinel keeps serving: a process started now reaches the listener.
    const pid_t pid = runAs(kNobody, {"/bin/true"});
    EXPECT_TRUE(ts::eventually([&] { return has(output(listener), "exit " + std::to_string(pid)); }, 10s));
    // A disconnected sender reads the end of the connection after its greeting.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    bool ended = false;
    for (int i = 0; i < 1000; ++i) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Closed with what it sent still unread, the connection is reset rather than ended.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) ended = true;
      if (n <= 0) break;
    }
    EXPECT_EQ(ended, c.disconnected);
    ::close(fd);
    EXPECT_TRUE(vigil_->running());
  }
  EXPECT_TRUE(ts::eventually([&] { return logCount("which subscribers never do; disconnected") == 2; }, 5s));
}

TEST_F(EventSocketTest, NoUserTakesEveryPlace) {
  startSentinel();
  std::vector<int> ofRoot;
  auto greeting = [](int fd) {
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::uint32_t record[4] = {};
    return ::recv(fd, record, sizeof record, 0) == sizeof record ? record[0] : 0u;
  };
  constexpr std::uint32_t kHello = 16, kRefused = 17;
  for (int i = 0; i < 32; ++i) {
    ofRoot.push_back(connectAndSend(socketPath(), 0, 0));
    ASSERT_EQ(greeting(ofRoot.back()), kHello) << i;
  }
  const int refused = connectAndSend(socketPath(), 0, 0);
  EXPECT_EQ(greeting(refused), kRefused);
  ::close(refused);
  // Another user still subscribes, and gets its events.
  auto& nobody = subscriber(kNobody);
  const pid_t pid = runAs(kNobody, {"/bin/true"});
  EXPECT_TRUE(ts::eventually([&] { return has(output(nobody), "exit " + std::to_string(pid)); }, 10s));
  // A place that is given back is taken again.
  ::close(ofRoot.back());
  ofRoot.pop_back();
  EXPECT_TRUE(ts::eventually([&] {
    const int fd = connectAndSend(socketPath(), 0, 0);
    const bool hello = greeting(fd) == kHello;
    if (hello) ofRoot.push_back(fd); else ::close(fd);
    return hello;
  }, 5s));
  for (int fd : ofRoot) ::close(fd);
}

TEST_F(EventSocketTest, ASubscriberInAnotherPidNamespaceIsRefused) {
  startSentinel();
  probes_.push_back(std::make_unique<ts::Process>(
      "/usr/bin/unshare", std::vector<std::string>{"--pid", "--fork", "--mount-proc", testpaths::kEventProbe, "events", socketPath()},
      environment(), root_.path() + "/nested"));
  auto& nested = *probes_.back();
  ASSERT_TRUE(ts::eventually([&] { return !output(nested).empty(); }, 10s));
  EXPECT_EQ(output(nested).front(), "error: refused: this process is in another pid namespace than the sentinel");
}

TEST_F(EventSocketTest, TheTableSaysOnceThatItScansAndReadsTheSocketOnceTheSentinelServesAndAfterARestart) {
  auto& table = probe(kNobody, {"workspace"});
  ASSERT_TRUE(ts::eventually([&] { return has(output(table), "sentinel 0"); }, 10s));
  // Without the sentinel for a while: its socket is tried again, unheard.
  std::this_thread::sleep_for(1500ms);
  startSentinel();
  ASSERT_TRUE(ts::eventually([&] { return has(output(table), "sentinel 1"); }, 10s)) << table.stdoutText();
  vigil_->stop();
  ASSERT_TRUE(ts::eventually([&] { return logCount("has ended; reading /proc until it is back") == 1; }, 10s));
  startSentinel();
  ASSERT_TRUE(ts::eventually([&] { return logCount("[Workspace] process events: connected to") == 2; }, 10s));
  ASSERT_TRUE(ts::eventually([&] { return output(table).size() >= 4; }, 5s)) << table.stdoutText();
  table.stop();
  EXPECT_EQ(output(table), (std::vector<std::string>{"sentinel 0", "sentinel 1", "sentinel 0", "sentinel 1"}));
  EXPECT_EQ(logCount("[Workspace] process events: none, applications are found by reading /proc (the kernel's "
                     "process connector: "),
            1);
  EXPECT_EQ(logCount("Vigil's event socket " + socketPath() + ": connect: No such file or directory)"), 1);
  EXPECT_EQ(logCount("[Workspace] process events: "), 4);  // the choice, two connections, one end
}

}  // namespace

// As root, the tests run again inside a new pid namespace with its own /proc, so the sentinel sees
// only their processes.
int main(int argc, char** argv) {
  testsupport::reexecInOwnPidNamespace(argc, argv, "WARDHOST_EVENT_SOCKET_TEST_NAMESPACE");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
