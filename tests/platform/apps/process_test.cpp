// Starting programs, reaping them, run-and-read, shell lines, process search and process facts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "apps_fixture.h"
#include "platform/process_info.h"
#include "platform/process_launcher.h"
#include "platform/linux/apps/linux_process_search.h"
#include "platform/process_search.h"

using namespace appstest;
using platform::LaunchResult;
using platform::ProcessExit;
using platform::ProcessLauncher;
using Status = LaunchResult::Status;

namespace {

// Fixture for tests that start real programs. The folder in dir_ is made known to children through
// the environment they inherit. The pids gathered by launch() are killed in TearDown, so a test
// that stops at a failed ASSERT leaves none of those programs running.
class ProcessTest : public ::testing::Test {
 protected:
  // Set in this process's own environment because launch() has no environment parameter; children
  // get it by inheritance.
  void SetUp() override { ::setenv("FIXTURE_RECORD_DIR", dir_.path().c_str(), 1); }
  void TearDown() override {
    ::unsetenv("FIXTURE_RECORD_DIR");
    ::unsetenv("FIXTURE_LIFETIME");
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  // Starts through the platform and remembers the pid for clean-up.
  LaunchResult launch(const std::string& path, const std::vector<std::string>& args,
                      platform::TerminationHandler onExit = {}) {
    auto result = ProcessLauncher::shared().launch(path, args, std::move(onExit));
    // A failed launch has pid 0. Remembering it would make TearDown call kill(0, SIGKILL), which
    // signals the whole process group of the test itself.
    if (result.started()) started_.push_back(result.pid);
    return result;
  }

  // Waits for the file a child leaves in dir_, for instance 4711.argv for pid 4711, and splits it
  // at its NUL bytes. The child writes it some time after launch() has returned, hence the
  // waiting. The result is empty if the file does not appear before eventually() gives up.
  std::optional<std::vector<std::string>> recorded(pid_t pid, const char* kind) {
    const std::string path = dir_.path() + "/" + std::to_string(pid) + "." + kind;
    if (!eventually([&] { return ::access(path.c_str(), F_OK) == 0; })) return std::nullopt;
    return splitNul(readFile(path));
  }

  TempDir dir_;
  std::vector<pid_t> started_;
};

TEST_F(ProcessTest, StartsWithExactlyTheGivenArgumentsAndTheCallersEnvironment) {
  const std::string exe = makeFixtureBundle(dir_.path(), "Filigro", "com.kalvori.Filigro");
  ::setenv("APPS_TEST_MARKER", "inherited value", 1);
  // Each list breaks a different shortcut: quotes, braces and a space would be changed by a shell,
  // an empty argument would vanish from a joined command line, and an empty list must add nothing
  // after the program's path.
  const std::vector<std::vector<std::string>> argumentLists = {
      {R"({"watermark":{"text":"a b"}})"},
      {""},
      {},
      {"two", "arguments"},
  };
  for (const auto& args : argumentLists) {
    auto result = launch(exe, args);
    ASSERT_EQ(result.status, Status::Started) << result.errorText;
    auto argv = recorded(result.pid, "argv");
    ASSERT_TRUE(argv);
    // splitNul drops nothing: an empty argument shows as an empty element.
    std::vector<std::string> expected = {exe};
    // The path itself comes first as argv[0], so {"two", "arguments"} is expected as three
    // elements.
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(*argv, expected);
  }
  auto result = launch(exe, {"x"});
  auto env = recorded(result.pid, "env");
  ASSERT_TRUE(env);
  // Each variable is one "NAME=value" element, so the whole text is compared and not just the
  // name.
  EXPECT_NE(std::find(env->begin(), env->end(), "APPS_TEST_MARKER=inherited value"), env->end());
  ::unsetenv("APPS_TEST_MARKER");
}

TEST_F(ProcessTest, FailuresAreReportedAtOnceAndAMissingExecutableIsToldApart) {
  const std::string notExecutable = dir_.path() + "/plain.txt";
  writeFile(notExecutable, "just text", 0644);
  const std::string script = dir_.path() + "/script";
  writeFile(script, "#!/nonexistent/interpreter\n", 0755);
  makeFolders(dir_.path() + "/folder.app");
  struct Case {
    std::string path;
    Status status;
    int error;
  };
  // Status cannot be derived from errno alone: the first and the last case both give ENOENT, but
  // only in the first is the program's own path missing. plain.txt lacks the execute bit and
  // folder.app is a directory, so both give EACCES. An empty path expects EINVAL, where execve
  // itself would answer ENOENT.
  const Case cases[] = {
      {dir_.path() + "/Missing.app/Contents/MacOS/Missing", Status::ExecutableMissing, ENOENT},
      {notExecutable, Status::Failed, EACCES},
      {dir_.path() + "/folder.app", Status::Failed, EACCES},
      {"", Status::Failed, EINVAL},
      // The program exists; what is missing is its interpreter.
      {script, Status::Failed, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = launch(c.path, {"policy"});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(result.errorText.empty());
    EXPECT_EQ(result.pid, 0);
  }
}

TEST_F(ProcessTest, TerminationHandlerRunsOffTheMainThreadAndNoZombieRemains) {
  const std::string exe = makeFixtureBundle(dir_.path(), "Tendril", "com.kalvori.Tendril");
  ::setenv("FIXTURE_LIFETIME", "0", 1);
  // Guards exits, which the handlers fill on another thread while this one polls its size.
  std::mutex mutex;
  std::vector<ProcessExit> exits;
  // Kept in launch order: index i holds the child started with "arg i", and the children without a
  // handler follow from index 8 on.
  std::vector<pid_t> pids;
  const auto mainThread = std::this_thread::get_id();
  std::atomic<bool> offMain{true};
  for (int i = 0; i < 8; ++i) {
    // The handler refers to locals of this test, so the test waits for all eight calls before it
    // reads the results.
    auto result = launch(exe, {"arg " + std::to_string(i)}, [&](const ProcessExit& exit) {
      if (std::this_thread::get_id() == mainThread) offMain = false;
      std::lock_guard lock(mutex);
      exits.push_back(exit);
    });
    ASSERT_TRUE(result.started());
    pids.push_back(result.pid);
  }
  // Children nobody waits for are reaped all the same.
  for (int i = 0; i < 4; ++i) pids.push_back(launch(exe, {}).pid);
  ::unsetenv("FIXTURE_LIFETIME");

  // Twelve children are started, but only the first eight have a handler, so eight entries are the
  // full number.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return exits.size() == 8;
  }));
  EXPECT_TRUE(offMain);
  for (const auto& exit : exits) {
    EXPECT_EQ(exit.executablePath, exe);
    ASSERT_EQ(exit.arguments.size(), 1u);
    // Exits may arrive in any order, so the expected argument is found through the pid: a child at
    // pids[3] must report "arg 3". A handler given another child's data fails here.
    EXPECT_EQ(exit.arguments[0], "arg " + std::to_string(std::find(pids.begin(), pids.end(), exit.pid) - pids.begin()));
    EXPECT_EQ(exit.exitCode(), 0);
  }
  // A zombie would still have a state, 'Z'. No state at all means the child was reaped.
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !processState(pid).has_value(); })) << pid;
  // These pids are free for the kernel to reuse, so TearDown must not signal them.
  started_.clear();
}

TEST_F(ProcessTest, KilledChildReportsItsSignal) {
  const std::string exe = makeFixtureBundle(dir_.path(), "Filigre", "com.kalvori.Filigre");
  // 0 means the handler has not run yet. A child that ended without a signal stores -1, which ends
  // the wait below as well and then fails the comparison with SIGTERM.
  std::atomic<int> signal{0};
  auto result = launch(exe, {}, [&](const ProcessExit& exit) { signal = exit.terminatingSignal().value_or(-1); });
  ASSERT_TRUE(result.started());
  // The record proves that the program itself is running, so the signal does not hit a child that
  // is still being started.
  ASSERT_TRUE(recorded(result.pid, "argv"));
  ::kill(result.pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return signal.load() != 0; }));
  EXPECT_EQ(signal.load(), SIGTERM);
  EXPECT_TRUE(eventually([&] { return !processState(result.pid).has_value(); }));
  started_.clear();
}

TEST_F(ProcessTest, RunAndReadReadsEverythingBeyondThePipeBuffer) {
  // The numbers 1 to 200000 with their newlines make 1288895 bytes, far more than the 64 KiB a
  // Linux pipe holds by default. A reader that waited for the exit before emptying the pipe would
  // hang, since seq could not finish writing.
  auto out = ProcessLauncher::shared().runAndRead("/usr/bin/seq", {"1", "200000"});
  ASSERT_TRUE(out.launch.started());
  EXPECT_FALSE(out.timedOut);
  EXPECT_EQ(out.waitStatus, 0);
  std::string expected;
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_GT(expected.size(), 1u << 20);
  EXPECT_EQ(out.standardOutput, expected);
  // Checked once, without eventually(): the child must already be reaped when runAndRead returns.
  EXPECT_FALSE(processState(out.launch.pid).has_value());
}

TEST_F(ProcessTest, RunAndReadTimesOutKillsAndReaps) {
  // exec makes sleep take over the shell's pid, so the kill at the deadline hits sleep itself and
  // leaves no grandchild holding the pipe open. What was written before the 0.3 seconds ran out
  // must still be returned.
  auto out = ProcessLauncher::shared().runAndRead("/bin/sh", {"-c", "echo started; exec sleep 60"}, 0.3);
  ASSERT_TRUE(out.launch.started());
  EXPECT_TRUE(out.timedOut);
  EXPECT_EQ(out.standardOutput, "started\n");
  EXPECT_FALSE(processState(out.launch.pid).has_value());

  auto missing = ProcessLauncher::shared().runAndRead(dir_.path() + "/missing", {});
  EXPECT_EQ(missing.launch.status, Status::ExecutableMissing);
  EXPECT_TRUE(missing.standardOutput.empty());
}

TEST_F(ProcessTest, ShellLineRunsAndIsWaitedFor) {
  // The space in the name makes the quotes in the shell line necessary.
  const std::string marker = dir_.path() + "/made by shell";
  int status = ProcessLauncher::shared().runShell("echo done > '" + marker + "'; exit 3");
  // Read without any waiting, which works only if runShell returns after the shell has ended.
  EXPECT_EQ(readFile(marker), "done\n");
  // The result is a raw wait status, not an exit code: exit 3 arrives as 768, so it has to go
  // through the macros.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(ProcessTest, SearchByNameFindsLongNamesThatCommCuts) {
  // Longer than comm's 15 characters; unique to this test process.
  const std::string identifier = "com.kalvori.localwardhost.Vigil-" + std::to_string(::getpid());
  // The identifier also serves as the name that is searched for. Its first 15 characters,
  // "com.kalvori.loc", are all that comm can hold, so neither the ending nor the pid in it could
  // be matched there.
  const std::string exe = makeFixtureBundle(dir_.path(), identifier, identifier);
  auto result = launch(exe, {});
  ASSERT_TRUE(result.started());
  auto& search = platform::ProcessSearch::shared();
  EXPECT_TRUE(eventually([&] {
    auto pids = search.findByName(identifier);
    return std::find(pids.begin(), pids.end(), result.pid) != pids.end();
  }));
  EXPECT_EQ(platform::formatPidList(search.findByName(identifier)), std::to_string(result.pid) + "\n");
  // Names must match in full: a longer name with the same beginning finds nothing, and an empty
  // one must not match every process.
  EXPECT_TRUE(search.findByName(identifier + ".absent").empty());
  EXPECT_TRUE(search.findByName("").empty());
  ::kill(result.pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return search.findByName(identifier).empty(); }));
}

TEST_F(ProcessTest, RunningCheckConfirmsTheLastHitAndTellsAFailedSearchApart) {
  // The ending keeps this name apart from the one in the test above, which uses the same pid.
  const std::string identifier = "com.kalvori.localwardhost.Vigil-" + std::to_string(::getpid()) + "-r";
  auto& search = platform::ProcessSearch::shared();
  // false means the table was read and held no such process; an empty optional is kept for a table
  // that could not be read.
  EXPECT_EQ(search.isRunning(identifier), std::optional<bool>(false));
  auto first = launch(makeFixtureBundle(dir_.path(), "First", identifier, identifier), {});
  ASSERT_TRUE(first.started());
  EXPECT_TRUE(eventually([&] { return search.isRunning(identifier) == std::optional<bool>(true); }));
  EXPECT_EQ(search.isRunning(identifier), std::optional<bool>(true));  // the remembered process
  // The remembered process ends while another one with the name runs: found by a new search.
  auto second = launch(makeFixtureBundle(dir_.path(), "Second", identifier, identifier), {});
  ASSERT_TRUE(second.started());
  ::kill(first.pid, SIGKILL);
  // Waiting for this exact list makes sure the first process is gone, so the next answer cannot
  // rest on it.
  EXPECT_TRUE(eventually([&] { return search.findByName(identifier) == std::vector<pid_t>{second.pid}; }));
  EXPECT_EQ(search.isRunning(identifier), std::optional<bool>(true));
  ::kill(second.pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return search.isRunning(identifier) == std::optional<bool>(false); }));
  EXPECT_EQ(search.isRunning(""), std::optional<bool>(false));

  // A process table that cannot be read is no answer, not "nothing runs".
  EXPECT_EQ(platform::apps::makeProcessSearch(dir_.path() + "/no proc")->isRunning(identifier), std::nullopt);
  makeFolders(dir_.path() + "/empty proc");
  // A real process table holds at least the searching process, so a folder without any entry
  // counts as unreadable too.
  EXPECT_EQ(platform::apps::makeProcessSearch(dir_.path() + "/empty proc")->isRunning(identifier), std::nullopt);
}

TEST(ProcessFacts, ArgumentsAndEnvironment) {
  auto args = platform::processArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args.front().find("apps_tests"), std::string::npos);
  ::setenv("APPS_TEST_FACT", "x=y", 1);
  EXPECT_EQ(platform::processEnvironment()["APPS_TEST_FACT"], "x=y");
  ::unsetenv("APPS_TEST_FACT");
}

}  // namespace
