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
    const fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "stat") << pid << " (" << comm << ") " << state << " 1 1 1 0 -1 " << flags
                                << " 0 0 0 0 0 0 0 0 20 0 1 0 " << 5000 + pid << " 1000 50\n";
    std::ofstream(dir / "comm") << comm << "\n";
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
    if (!cmdline.empty()) std::ofstream(dir / "cmdline") << cmdline;
  }
  void addRaw(int pid, const std::string& stat) {
    fs::create_directories(root_ / std::to_string(pid));
    std::ofstream(root_ / std::to_string(pid) / "stat") << stat;
    std::ofstream(root_ / std::to_string(pid) / "comm") << "deskreen\n";
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(NamedProcesses, FindsByCutAndUncutNamesAndSkipsWhatIsNoProcess) {
  FakeProc proc;
  proc.add(10, "SidecarDisplayA", 'S', 0, "/System/SidecarDisplayAgent");
  proc.add(11, "SidecarDisplayA", 'S', 0, "/x/SidecarDisplayAxe");              // another long name, same cut
  proc.add(12, "deskreen", 'Z');                                               // zombie
  proc.add(13, "weylus", 'S', 0x00200000);                                     // kernel thread
  proc.add(14, "my (odd) weylus) x");                                          // parentheses in the name
  proc.add(16, "SidecarDisplayA", 'S', 0, "", std::string("/opt/SidecarDisplayAgent\0--flag\0", 32));  // argv[0]
  proc.add(17, "bash");
  proc.addRaw(15, "15 (deskre");                                               // half-written
  const auto search = platform::makeNamedProcesses(proc.root());
  const auto found = search->find({"SidecarDisplayAgent", "deskreen", "weylus"});
  ASSERT_TRUE(found);
  std::vector<pid_t> pids;
  for (const auto& p : *found) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{10, 14, 16}));
  EXPECT_EQ(found->front().startTime, 5010u);
  EXPECT_TRUE(search->find({""})->empty()) << "an empty name finds nothing";
  EXPECT_EQ(search->startTime(14), 5014u);
  EXPECT_FALSE(search->startTime(12)) << "a zombie has ended";
  EXPECT_FALSE(search->runTimeSeconds(99));
}

TEST(NamedProcesses, AnUnreadableTableIsNoAnswer) {
  const auto search = platform::makeNamedProcesses("/nonexistent/proc");
  EXPECT_FALSE(search->find({"SidecarDisplayAgent"}));
  EXPECT_FALSE(search->runTimeSeconds(1));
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
  EXPECT_EQ(processes.kill({child, *started + 1}), platform::TerminateResult::NotRunning) << "another process";
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "still running";
  EXPECT_EQ(processes.kill({child, *started}), platform::TerminateResult::Signalled);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(processes.kill({child, *started}), platform::TerminateResult::NotRunning);
}

}  // namespace
