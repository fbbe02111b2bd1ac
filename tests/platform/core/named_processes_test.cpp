// The named-process search over a fake /proc tree (cut and uncut names, awkward and half-written
// entries, zombies, kernel threads) and, on the real /proc, run times and the identity-checked kill.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/named_processes.h"

namespace {

namespace fs = std::filesystem;

// The folder is named after the test's own pid, so test programs running side by side keep apart,
// but two of these objects alive in one program would share and delete the same tree.
class FakeProc {
 public:
  FakeProc() : root_(fs::temp_directory_path() / ("named-proc-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "self");
  }
  ~FakeProc() { fs::remove_all(root_); }
  // One entry; `exe` empty: no link (as for a process of another user).
  void add(int pid, const std::string& comm, char state = 'S', unsigned flags = 0, const std::string& exe = "",
           const std::string& cmdline = "") {
    // A second call for a pid rewrites stat and comm and keeps the start time, which is how a test
    // plays an exec. Passing `exe` twice for one pid would throw, because the link already exists.
    const fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir);
    // The start time is field 22 of stat, so pid 10 gets 5010. The fields before it must keep
    // their number and order.
    std::ofstream(dir / "stat") << pid << " (" << comm << ") " << state << " 1 1 1 0 -1 " << flags
                                << " 0 0 0 0 0 0 0 0 20 0 1 0 " << 5000 + pid << " 1000 50\n";
    std::ofstream(dir / "comm") << comm << "\n";
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
    if (!cmdline.empty()) std::ofstream(dir / "cmdline") << cmdline;
  }
  // comm holds a name the tests search for, so the broken stat has to be what keeps the entry out
  // of the result.
  void addRaw(int pid, const std::string& stat) {
    fs::create_directories(root_ / std::to_string(pid));
    std::ofstream(root_ / std::to_string(pid) / "stat") << stat;
    std::ofstream(root_ / std::to_string(pid) / "comm") << "deskreen\n";
  }
  // The last field of loadavg is the newest pid, which bounds the range where new processes can
  // be.
  void setLastPid(int pid) { std::ofstream(root_ / "loadavg") << "0.10 0.20 0.30 1/200 " << pid << "\n"; }
  void setTgid(int pid, int tgid) { std::ofstream(root_ / std::to_string(pid) / "status") << "Name:\tx\nTgid:\t" << tgid << "\n"; }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(NamedProcesses, FindsByCutAndUncutNamesAndSkipsWhatIsNoProcess) {
  FakeProc proc;
  // The kernel cuts comm to 15 characters, so the full name has to come from the exe link, whose
  // target need not exist.
  proc.add(10, "SidecarDisplayA", 'S', 0, "/System/SidecarDisplayAgent");
  proc.add(11, "SidecarDisplayA", 'S', 0, "/x/SidecarDisplayAxe");              // another long name, same cut
  proc.add(12, "deskreen", 'Z');                                               // zombie
  proc.add(13, "weylus", 'S', 0x00200000);                                     // kernel thread
  // The fields begin after the last closing parenthesis; stopping at the first would take the rest
  // of the name for the state.
  proc.add(14, "my (odd) weylus) x");                                          // parentheses in the name
  // The length 32 is passed because the string would otherwise end at the first NUL, after 24
  // characters.
  proc.add(16, "SidecarDisplayA", 'S', 0, "", std::string("/opt/SidecarDisplayAgent\0--flag\0", 32));  // argv[0]
  proc.add(17, "bash");
  proc.addRaw(15, "15 (deskre");                                               // half-written
  const auto search = platform::makeNamedProcesses(proc.root());
  const auto found = search->find({"SidecarDisplayAgent", "deskreen", "weylus"});
  ASSERT_TRUE(found);
  std::vector<pid_t> pids;
  for (const auto& p : *found) pids.push_back(p.pid);
  // Pid 14 counts although weylus is just a part of its name.
  EXPECT_EQ(pids, (std::vector<pid_t>{10, 14, 16}));
  EXPECT_EQ(found->front().startTime, 5010u);
  EXPECT_TRUE(search->find({""})->empty()) << "an empty name finds nothing";
  EXPECT_EQ(search->startTime(14), 5014u);
  EXPECT_FALSE(search->startTime(12)) << "a zombie has ended";
  EXPECT_FALSE(search->runTimeSeconds(99));
}

TEST(NamedProcesses, BetweenFullReadingsOnlyNewPidsAreRead) {
  FakeProc proc;
  proc.setLastPid(17);
  proc.add(17, "bash");
  const auto search = platform::makeNamedProcesses(proc.root());
  auto pids = [&] {
    std::vector<pid_t> result;
    // The result is kept in a variable because, before C++23, a range-for does not keep a
    // temporary inside its range expression alive.
    const auto found = search->find({"deskreen", "weylus"});
    for (const auto& p : found.value()) result.push_back(p.pid);
    return result;
  };
  EXPECT_TRUE(pids().empty());
  proc.add(20, "deskreen");
  proc.setTgid(20, 20);
  proc.add(21, "deskreen");  // a thread of 20: its id opens like a pid, but is not listed
  proc.setTgid(21, 20);
  proc.setLastPid(21);
  proc.add(17, "weylus");  // exec under the old pid
  EXPECT_EQ(pids(), std::vector<pid_t>{20}) << "the new process at once, not its thread";
  // (The fake cannot hide a thread's folder from the listing the way /proc does: the thread ends.)
  fs::remove_all(fs::path(proc.root()) / "21");
  // Two searches ran above and these are the third to the tenth, so a full reading has come round
  // before the next check and pid 17 has been read afresh.
  for (int i = 0; i < 8; ++i) pids();
  EXPECT_EQ(pids(), (std::vector<pid_t>{17, 20})) << "the renamed one at the tenth search";
  fs::remove_all(fs::path(proc.root()) / "20");
  EXPECT_TRUE(std::vector<pid_t>{17} == pids()) << "an ended one is gone";
}

TEST(NamedProcesses, AnUnreadableTableIsNoAnswer) {
  const auto search = platform::makeNamedProcesses("/nonexistent/proc");
  // No answer differs from an empty list, which would claim that nothing is running.
  EXPECT_FALSE(search->find({"SidecarDisplayAgent"}));
  EXPECT_FALSE(search->runTimeSeconds(1));
}

TEST(NamedProcesses, FindsAProcessStartedSinceTheLastSearch) {
  const fs::path folder = fs::temp_directory_path() / ("named-bin-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string agent = (folder / "SidecarDisplayAgent").string();
  fs::copy_file("/bin/sleep", agent, fs::copy_options::overwrite_existing);
  const auto search = platform::makeNamedProcesses();
  // This search comes before the fork so that the child's pid is new to the next one.
  ASSERT_TRUE(search->find({"SidecarDisplayAgent"}));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(agent.c_str(), agent.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool found = false;
  // Until execl has run, the child still carries the test program's name, so early searches may
  // miss it. The pauses add up to about one second at most.
  for (int i = 0; i < 100 && !found; ++i) {
    const auto processes = search->find({"SidecarDisplayAgent"});
    for (const auto& p : processes.value()) found = found || p.pid == child;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(folder);
}

TEST(NamedProcesses, RunTimeAndAKillThatChecksTheProcess) {
  auto& processes = platform::NamedProcesses::shared();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto started = processes.startTime(child);
  ASSERT_TRUE(started);
  const auto runTime = processes.runTimeSeconds(child);
  ASSERT_TRUE(runTime);
  EXPECT_GE(*runTime, 0);
  EXPECT_LE(*runTime, 5);
  // A pid can be reused, so pid and start time together identify a process. One tick off must mean
  // no signal is sent.
  EXPECT_EQ(processes.kill({child, *started + 1}), platform::TerminateResult::NotRunning) << "another process";
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "still running";
  EXPECT_EQ(processes.kill({child, *started}), platform::TerminateResult::Signalled);
  int status = 0;
  // This wait also reaps the child, so the last kill meets a pid that is gone.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(processes.kill({child, *started}), platform::TerminateResult::NotRunning);
}

}  // namespace
