// Running applications against real processes, with the event-fed table and with /proc scans.
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "apps_fixture.h"
#include "platform/bundle.h"
#include "platform/linux/apps/linux_workspace.h"
#include "platform/linux/apps/proc_reader.h"

using namespace appstest;
using platform::RunningApplication;
using platform::RunningApplications;
using platform::TerminateResult;
using platform::IdentifierSource;
using platform::apps::ApplicationAliasTable;
using platform::apps::LinuxWorkspace;
using platform::apps::WorkspaceOptions;
using Source = WorkspaceOptions::EventSource;

namespace {

// Returns a copy, so the entry stays valid when the list passed in was a temporary snapshot.
std::optional<RunningApplication> findPid(const RunningApplications& apps, pid_t pid) {
  for (const auto& app : apps) {
    if (app.pid == pid) return app;
  }
  return std::nullopt;
}

std::string lower(std::string text) {
  // The parameter is unsigned because tolower is undefined for negative values, which a plain char
  // may hold for bytes beyond ASCII.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class WorkspaceTest : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    WorkspaceOptions options;
    options.eventSource = GetParam();
    options.launchPollIntervalSeconds = 0.05;
    options.sentinelSocket = dir_.path() + "/no-sentinel.sock";
    workspace_ = std::make_unique<LinuxWorkspace>(options);
    if (GetParam() == Source::Automatic && !workspace_->usesProcessConnector()) {
      GTEST_SKIP() << "the process connector needs root (CAP_NET_ADMIN) in the initial namespaces: "
                   << workspace_->connectorError();
    }
    environment_ = {"FIXTURE_RECORD_DIR=" + dir_.path()};
  }

  std::unique_ptr<Child> start(const std::string& exe) { return std::make_unique<Child>(exe, std::vector<std::string>{}, environment_); }

  // Waits until the snapshot lists `pid` (or stops listing it).
  bool waitListed(pid_t pid, bool listed = true) {
    // Comparing has_value() with the wanted state lets one wait serve both directions, appearing
    // and disappearing.
    return eventually([&] { return findPid(workspace_->runningApplications(), pid).has_value() == listed; });
  }

  TempDir dir_;
  std::vector<std::string> environment_;
  std::unique_ptr<LinuxWorkspace> workspace_;
};

TEST_P(WorkspaceTest, SnapshotListsBundleApplicationsAndNothingElse) {
  // Three programs that differ only in their surroundings: a bundle with spaces in its name, a
  // bundle without an identifier, and the same binary outside any bundle.
  auto horizon = start(makeFixtureBundle(dir_.path(), "VMware Horizon Client", "com.vmware.horizon"));
  auto anonymous = start(makeFixtureBundle(dir_.path(), "Anonymous", std::nullopt));
  const std::string plainPath = dir_.path() + "/plain-tool";
  writeFile(plainPath, readFile(fixtureAppPath()), 0755);
  auto plain = start(plainPath);
  ASSERT_GT(horizon->pid(), 0);
  ASSERT_GT(plain->pid(), 0);

  ASSERT_TRUE(waitListed(horizon->pid()));
  ASSERT_TRUE(waitListed(anonymous->pid()));
  // Taken once after both waits, so the checks that follow look at one and the same moment.
  auto apps = workspace_->runningApplications();
  auto entry = findPid(apps, horizon->pid());
  ASSERT_TRUE(entry) << "listed a moment ago";
  EXPECT_EQ(entry->bundleIdentifier, "com.vmware.horizon");
  EXPECT_EQ(entry->bundlePath, dir_.path() + "/VMware Horizon Client.app");
  EXPECT_EQ(entry->executablePath, dir_.path() + "/VMware Horizon Client.app/Contents/MacOS/VMware Horizon Client");
  // The start time must equal the one read from the process table, since it tells a process apart
  // from a later one with the same pid.
  EXPECT_EQ(entry->startTime, platform::apps::ProcReader().stat(horizon->pid())->startTime);
  EXPECT_FALSE(entry->isCurrentProcess());
  // A bundle without an identifier is still listed, with the identifier left empty.
  EXPECT_EQ(findPid(apps, anonymous->pid())->bundleIdentifier, std::nullopt);
  EXPECT_FALSE(findPid(apps, plain->pid()));
  EXPECT_FALSE(findPid(apps, ::getpid()));  // the test binary is no bundle
  // Start time first, then pid: processes started within the same clock tick share a start time
  // and need the pid for a fixed order. Times and pids (100, 7), (100, 9), (101, 3) are in order
  // although the last pid is the smallest.
  EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
    return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
  }));

  // A zombie is no application, and neither is a process that has been reaped.
  horizon->killLeavingZombie();
  ASSERT_EQ(processState(horizon->pid()), 'Z');
  EXPECT_TRUE(waitListed(horizon->pid(), false));
  anonymous->kill();
  EXPECT_TRUE(waitListed(anonymous->pid(), false));
}

TEST_P(WorkspaceTest, TheRecentListFollowsLaunchesAndExitsAndIsSharedWhileNothingChanges) {
  auto app = start(makeFixtureBundle(dir_.path(), "Filigre", "com.kalvori.Filigre"));
  ASSERT_GT(app->pid(), 0);
  EXPECT_TRUE(eventually([&] { return findPid(*workspace_->recentApplications(), app->pid()).has_value(); }));
  // The same list as a snapshot, handed out again as long as no application starts or ends.
  EXPECT_TRUE(eventually([&] { return *workspace_->recentApplications() == workspace_->runningApplications(); }));
  if (GetParam() == Source::Automatic) {
    // Compares the pointers and not the contents: two calls in a row must hand out the very same
    // list. This is asked only of the event-fed table.
    EXPECT_TRUE(eventually([&] { return workspace_->recentApplications() == workspace_->recentApplications(); }));
  }
  app->kill();
  EXPECT_TRUE(eventually([&] { return !findPid(*workspace_->recentApplications(), app->pid()); }));
}

TEST_P(WorkspaceTest, InstancesOfAnIdentifierCompareExactly) {
  // Two processes from one bundle, and a third from a bundle whose name and identifier differ only
  // in case. Both bundles lie in the same folder, so the file system must tell upper and lower
  // case apart.
  auto upper = start(makeFixtureBundle(dir_.path(), "Filigro", "com.kalvori.Filigro"));
  auto upper2 = start(dir_.path() + "/Filigro.app/Contents/MacOS/Filigro");
  auto lowerCase = start(makeFixtureBundle(dir_.path(), "filigro", "com.kalvori.filigro"));
  for (auto* child : {upper.get(), upper2.get(), lowerCase.get()}) ASSERT_TRUE(waitListed(child->pid()));

  auto exact = workspace_->runningApplicationsWithBundleIdentifier("com.kalvori.Filigro");
  std::set<pid_t> pids;
  for (const auto& app : exact) pids.insert(app.pid);
  // Collected in a set, so the order in which the instances are returned does not matter.
  EXPECT_EQ(pids, (std::set<pid_t>{upper->pid(), upper2->pid()}));
  ASSERT_EQ(workspace_->runningApplicationsWithBundleIdentifier("com.kalvori.filigro").size(), 1u);
  EXPECT_EQ(workspace_->runningApplicationsWithBundleIdentifier("com.kalvori.filigro")[0].pid, lowerCase->pid());
  EXPECT_TRUE(workspace_->runningApplicationsWithBundleIdentifier("com.kalvori.FILIGRO").empty());

  // Ignoring case there are three instances, so the exact searches above did leave out a process
  // that is really in the list.
  int folded = 0;
  for (const auto& app : workspace_->runningApplications()) {
    if (app.bundleIdentifier && lower(*app.bundleIdentifier) == "com.kalvori.filigro") ++folded;
  }
  EXPECT_EQ(folded, 3);

  const std::vector<std::string_view> asked{"com.kalvori.Filigro", "com.kalvori.FILIGRO", "com.kalvori.filigro", ""};
  // Answers are matched to questions by position, and an empty identifier is never running.
  EXPECT_EQ(workspace_->areRunning(asked), (std::vector<bool>{true, false, true, false}));
  lowerCase->kill();
  // With the lower-case program gone only the third answer changes; the first must not be affected
  // by the similar name.
  EXPECT_TRUE(eventually([&] { return workspace_->areRunning(asked) == std::vector<bool>{true, false, false, false}; }));
}

TEST_P(WorkspaceTest, ForceTerminateKillsOnlyTheVeryProcessOfTheEntry) {
  const std::string exe = makeFixtureBundle(dir_.path(), "Filigro", "com.kalvori.Filigro");
  // Both run the same executable, so the entries differ in pid and possibly start time, not in
  // path or identifier.
  auto victim = start(exe);
  auto bystander = start(exe);
  ASSERT_TRUE(waitListed(victim->pid()));
  ASSERT_TRUE(waitListed(bystander->pid()));
  auto apps = workspace_->runningApplications();
  const RunningApplication victimEntry = *findPid(apps, victim->pid());
  const RunningApplication bystanderEntry = *findPid(apps, bystander->pid());

  // Its pid now names another process: a different start time, or a different executable.
  RunningApplication otherStart = bystanderEntry;
  otherStart.startTime += 1;
  RunningApplication otherExe = bystanderEntry;
  otherExe.executablePath = dir_.path() + "/Other.app/Contents/MacOS/Other";
  EXPECT_EQ(workspace_->forceTerminate(otherStart), TerminateResult::NotRunning);
  EXPECT_EQ(workspace_->forceTerminate(otherExe), TerminateResult::NotRunning);

  EXPECT_EQ(workspace_->forceTerminate(victimEntry), TerminateResult::Signalled);
  int status = 0;
  // The victim is a child of this process, so waiting here both shows how it ended and removes its
  // zombie. Afterwards no process has this pid, which the stale-entry check below needs.
  ASSERT_EQ(::waitpid(victim->pid(), &status, 0), victim->pid());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The child is already reaped, so its Child object must let go of a pid that the kernel may give
  // to another process.
  victim->forget();

  // The entry went stale when its process ended: nothing is signalled.
  EXPECT_EQ(workspace_->forceTerminate(victimEntry), TerminateResult::NotRunning);
  // Proves that none of the refused calls above sent a signal after all.
  EXPECT_TRUE(isAlive(bystander->pid()));
  EXPECT_EQ(workspace_->forceTerminate(bystanderEntry), TerminateResult::Signalled);
}

TEST_P(WorkspaceTest, DidLaunchArrivesOnTheMainLoopForApplicationsOnly) {
  // Needs no lock, since the observer is called from the main loop that this same thread runs.
  std::vector<RunningApplication> launched;
  const auto id = workspace_->addDidLaunchObserver([&](const RunningApplication& app) { launched.push_back(app); });
  const std::string plainPath = dir_.path() + "/plain-tool";
  writeFile(plainPath, readFile(fixtureAppPath()), 0755);
  // Started before the application, so its absence is checked when a program started later has
  // already been reported.
  auto plain = start(plainPath);
  auto app = start(makeFixtureBundle(dir_.path(), "Shotblock", "com.kalvori.Shotblock"));
  auto sawApp = [&] {
    return std::any_of(launched.begin(), launched.end(), [&](const auto& a) { return a.pid == app->pid(); });
  };
  ASSERT_TRUE(runLoopUntil(sawApp));
  auto entry = std::find_if(launched.begin(), launched.end(), [&](const auto& a) { return a.pid == app->pid(); });
  EXPECT_EQ(entry->bundleIdentifier, "com.kalvori.Shotblock");
  EXPECT_FALSE(std::any_of(launched.begin(), launched.end(), [&](const auto& a) { return a.pid == plain->pid(); }));

  workspace_->removeDidLaunchObserver(id);
  // Emptied after the observer was removed, so anything found in it later is an unwanted call.
  launched.clear();
  auto later = start(dir_.path() + "/Shotblock.app/Contents/MacOS/Shotblock");
  // Waits until the workspace itself has noticed the new process. Otherwise the silence checked
  // below might only mean that it was not seen yet.
  ASSERT_TRUE(waitListed(later->pid()));
  // Lets the loop run for 300 milliseconds, six of the 50 millisecond poll intervals set in SetUp.
  runLoopUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(launched.empty());
}

// A copy of a small program under the name of a known executable is that application; a
// deployment's alias adds another. Neither has a bundle.
TEST_P(WorkspaceTest, AliasedExecutablesAreApplications) {
  WorkspaceOptions options;
  options.eventSource = GetParam();
  options.aliases = ApplicationAliasTable::standard("my-client=com.example.client");
  LinuxWorkspace workspace(options);
  makeFolders(dir_.path() + "/bin");
  auto copy = [&](const std::string& name) {
    writeFile(dir_.path() + "/bin/" + name, readFile(fixtureAppPath()), 0755);
    return start(dir_.path() + "/bin/" + name);
  };
  auto client = copy("vmware-view");
  auto tool = copy("gnome-screenshot");
  auto own = copy("my-client");
  auto plain = copy("plain-tool");
  const std::pair<Child*, std::string> expected[] = {
      {client.get(), "com.vmware.horizon"}, {tool.get(), "org.gnome.Screenshot"}, {own.get(), "com.example.client"}};
  for (const auto& [child, identifier] : expected) {
    ASSERT_TRUE(eventually([&, child = child] { return findPid(workspace.runningApplications(), child->pid()).has_value(); }))
        << identifier;
  }
  auto apps = workspace.runningApplications();
  for (const auto& [child, identifier] : expected) {
    const auto entry = findPid(apps, child->pid());
    ASSERT_TRUE(entry) << identifier;
    EXPECT_EQ(entry->bundleIdentifier, identifier);
    EXPECT_EQ(entry->source, IdentifierSource::Alias);
    EXPECT_EQ(entry->bundlePath, "");
  }
  EXPECT_FALSE(findPid(apps, plain->pid()));
  // Other tests on the machine may run their own "com.vmware.horizon" meanwhile: look for this one.
  const auto instances = workspace.runningApplicationsWithBundleIdentifier("com.vmware.horizon");
  EXPECT_TRUE(findPid(instances, client->pid()));
  EXPECT_EQ(workspace.forceTerminate(*findPid(apps, tool->pid())), TerminateResult::Signalled);
  int status = 0;
  ASSERT_EQ(::waitpid(tool->pid(), &status, 0), tool->pid());
  tool->forget();
  EXPECT_TRUE(eventually([&] { return !findPid(workspace.runningApplications(), tool->pid()); }));
}

namespace {

// A cgroup of the unified hierarchy made for one test, removed with it; unusable without root or
// without a writable cgroup2 mount.
class TestCgroup {
 public:
  // Finds the cgroup2 mount and makes a parent folder with a unit folder inside. Any step that
  // fails leaves path_ empty, which is what usable() reports.
  explicit TestCgroup(const std::string& unit) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, mountPoint, type;
    std::string rest;
    // Reads three words and then the rest of the line, so the mount options and trailing numbers
    // do not get mixed into the next entry.
    while (mounts >> device >> mountPoint >> type && std::getline(mounts, rest)) {
      if (type == "cgroup2") break;
      // Cleared after every other kind of mount, so that once the loop ends a non-empty value can
      // only be the cgroup2 mount point.
      mountPoint.clear();
    }
    if (mountPoint.empty()) return;
    parent_ = mountPoint + "/wardhost-test-" + std::to_string(::getpid());
    if (::mkdir(parent_.c_str(), 0755) != 0) {
      // A folder this object did not make must not be removed by its destructor, so the path is
      // forgotten when mkdir fails, even if the folder exists already.
      parent_.clear();
      return;
    }
    path_ = parent_ + "/" + unit;
    if (::mkdir(path_.c_str(), 0755) != 0) path_.clear();
  }
  ~TestCgroup() {
    // The inner group goes first, since a cgroup with groups or processes in it cannot be removed.
    if (!path_.empty()) ::rmdir(path_.c_str());
    if (!parent_.empty()) ::rmdir(parent_.c_str());
  }
  bool usable() const { return !path_.empty(); }
  bool move(pid_t pid) const {
    std::ofstream procs(path_ + "/cgroup.procs");
    // The kernel moves the process when the write reaches it. Flushing at once makes a refusal
    // show in the stream's state, which is then returned.
    procs << pid << std::flush;
    return static_cast<bool>(procs);
  }

 private:
  std::string parent_;
  std::string path_;
};

}  // namespace

// As a desktop launcher does: the program starts, then it is moved into its application scope.
TEST_P(WorkspaceTest, AProcessMovedIntoAnApplicationUnitAfterItsStartBecomesThatApplication) {
  // For pid 4711 the unit is app-gnome-org.example.Viewer-4711.scope; the expected identifier is
  // the part between the launcher's name and the number. The scope is declared before the child so
  // that it is destroyed after it, when the group is empty.
  TestCgroup scope(R"(app-gnome-org.example.Viewer-)" + std::to_string(::getpid()) + ".scope");
  if (!scope.usable()) GTEST_SKIP() << "needs root and a writable cgroup2 hierarchy";
  const std::string viewer = dir_.path() + "/viewer";
  writeFile(viewer, readFile(fixtureAppPath()), 0755);
  auto child = start(viewer);
  // Until exec has happened a new child still shows the test's own executable, so this waits for
  // the viewer itself. Only then does its absence from the list say anything.
  ASSERT_TRUE(eventually([&] { return platform::apps::ProcReader().executable(child->pid()) == viewer; }));
  EXPECT_FALSE(findPid(workspace_->runningApplications(), child->pid()));
  ASSERT_TRUE(scope.move(child->pid()));
  // The move starts and ends no process, so the change of unit alone must make the workspace look
  // at this process again.
  ASSERT_TRUE(waitListed(child->pid()));
  const auto entry = findPid(workspace_->runningApplications(), child->pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->bundleIdentifier, "org.example.Viewer");
  EXPECT_EQ(entry->source, IdentifierSource::Unit);
  child->kill();  // an emptied cgroup can be removed
  EXPECT_TRUE(waitListed(child->pid(), false));
}

// Sentinel: the sentinel's socket is missing, so the table has no events and reads /proc (what a
// user's program without Vigil does).
INSTANTIATE_TEST_SUITE_P(Sources, WorkspaceTest, ::testing::Values(Source::Automatic, Source::ProcScan, Source::Sentinel),
                         [](const auto& p) {
                           return p.param == Source::Automatic ? "ProcessConnector"
                                  : p.param == Source::ProcScan ? "ProcScan"
                                                                : "WithoutTheSentinel";
                         });

// The event-fed table must hold what a scan finds: after launches, exits, forks of applications,
// and after the kernel dropped events because the queue was full.
TEST(ApplicationTable, AgreesWithAFullScanAlsoAfterDroppedEvents) {
  // The round with 0 follows events without a forced overflow. The round with 4096 has a queue
  // small enough for the burst to overfill, so the table has to recover what it missed.
  for (int queueBytes : {0, 4096}) {
    SCOPED_TRACE(queueBytes);
    WorkspaceOptions options;
    options.connectorReceiveBufferBytes = queueBytes;
    // With the short queue, events gather long enough for the burst below to overflow it.
    if (queueBytes) options.connectorCoalesceMilliseconds = 200;
    LinuxWorkspace table(options);
    if (!table.usesProcessConnector()) {
      GTEST_SKIP() << "the process connector needs root (CAP_NET_ADMIN) in the initial namespaces: "
                   << table.connectorError();
    }
    WorkspaceOptions scanOptions;
    scanOptions.eventSource = Source::ProcScan;
    // The yardstick: it reads /proc for its answers and so does not depend on events that may be
    // dropped.
    LinuxWorkspace scanner(scanOptions);
    TempDir dir;
    const std::string exe = makeFixtureBundle(dir.path(), "Filigre", "com.kalvori.Filigre");
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 60; ++i) {
      std::vector<std::string> env = {"FIXTURE_RECORD_DIR=" + dir.path()};
      // Every third child, 20 of the 60, is asked to fork, which gives processes that run the
      // application without an exec of their own.
      if (i % 3 == 0) env.push_back("FIXTURE_FORK=1");
      children.push_back(std::make_unique<Child>(exe, std::vector<std::string>{}, env));
    }
    // Kills the 30 children with even numbers right after the last start, so exits follow closely
    // on launches.
    for (std::size_t i = 0; i < children.size(); i += 2) children[i]->kill();
    const bool agreed = eventually([&] {
      auto apps = table.runningApplications();
      // The lists are compared whole, order included, and retried because they are taken at
      // slightly different moments. The 30 children with odd numbers survive, and 10 of them (3,
      // 9, up to 57) were asked to fork, so at least 40 entries must be there. Without this lower
      // limit two equally incomplete lists could agree too early.
      return apps == scanner.runningApplications() && apps.size() >= 30 + 10;
    });
    EXPECT_TRUE(agreed);
    if (!agreed) {
      // Writes each entry as pid@start time, so a reused pid can be told from an entry that is
      // simply missing.
      auto describe = [](const RunningApplications& apps) {
        std::string text;
        for (const auto& app : apps) text += std::to_string(app.pid) + "@" + std::to_string(app.startTime) + " ";
        return text;
      };
      ADD_FAILURE() << "table: " << describe(table.runningApplications())
                    << "\nscan:  " << describe(scanner.runningApplications());
    }
    if (queueBytes) {
      // Shows that events really were lost. Without this check the round could pass without ever
      // using the recovery.
      EXPECT_GT(table.resynchronisations(), 0u);
    }
    // Forked children are not ours to reap; end them by name.
    for (const auto& app : scanner.runningApplications()) {
      // The path lies in this round's temporary folder, so applications that belong to others on
      // the machine are left alone.
      if (app.executablePath == exe) ::kill(app.pid, SIGKILL);
    }
  }
}

TEST(RegisteredApplication, FirstFolderThenNameOrderWinsAndTheTrashComesLast) {
  TempDir dir;
  // The trash is listed last below, so a deleted bundle is found only when no other folder has the
  // identifier.
  const std::string a = dir.path() + "/Applications", b = dir.path() + "/Plug-Ins", trash = dir.path() + "/.Trash";
  // Zed is made before Alpha, so a lookup that went by the order of creation would give the wrong
  // answer.
  makeFixtureBundle(a, "Zed", "com.example.both");
  makeFixtureBundle(a, "Alpha", "com.example.both");
  makeFixtureBundle(b, "Both", "com.example.both");
  makeFixtureBundle(b, "OnlyB", "com.example.b");
  makeFixtureBundle(trash, "Deleted", "com.vmware.horizon");
  // Lies one level deeper than the bundles that count: the lookup reads a folder's direct entries
  // and must not find this one.
  makeFixtureBundle(a + "/Nested", "Deep", "com.example.deep");
  // Has the ending of a bundle but is a plain file, and must be passed over without disturbing the
  // search.
  writeFile(a + "/File.app", "not a bundle");

  WorkspaceOptions options;
  options.eventSource = Source::ProcScan;
  // The missing folder stands in the middle on purpose: the folders after it must still be
  // searched.
  options.applicationFolders = std::vector<std::string>{a, dir.path() + "/missing", b, trash};
  LinuxWorkspace workspace(options);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"com.example.both", a + "/Alpha.app"},
      {"com.example.b", b + "/OnlyB.app"},
      {"com.vmware.horizon", trash + "/Deleted.app"},
      {"com.VMware.horizon", std::nullopt},
      {"com.example.deep", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [identifier, expected] : cases) {
    EXPECT_EQ(workspace.applicationPathForBundleIdentifier(identifier), expected) << identifier;
  }
}

// What the lookup learnt is kept between calls; each change to the folders it read, made just
// before a lookup, is seen by that lookup.
// The desktop-entry folders come from XDG_DATA_HOME and XDG_DATA_DIRS: a lookup after either
// changed (set, changed, emptied, unset) searches the folders they name then.
TEST(RegisteredApplication, AChangedDataFolderVariableIsSeenByTheNextLookup) {
  TempDir dir;
  for (const char* name : {"one", "two", "three"}) {
    makeFolders(dir.path() + "/" + name + "/applications");
    // Each folder holds an entry that exists nowhere else, so the identifiers that are found tell
    // exactly which folders were searched.
    writeFile(dir.path() + "/" + name + "/applications/org.example.Env" + name + ".desktop", "[Desktop Entry]\n");
  }
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"XDG_DATA_HOME", std::nullopt}, {"XDG_DATA_DIRS", std::nullopt}};
  // The values are copied into strings, because the pointer from getenv may become invalid once
  // the variable is set again. A variable that was not set stays empty here and is unset again at
  // the end.
  for (auto& s : saved) {
    if (const char* value = std::getenv(s.name)) s.value = value;
  }
  WorkspaceOptions options;
  options.eventSource = Source::ProcScan;
  // No bundle folders and no executable folders, so only desktop entries can answer. Their folders
  // are left unset in the options, which is what makes the environment variables count.
  options.applicationFolders = std::vector<std::string>{};
  options.executableFolders = std::vector<std::string>{};
  // One workspace serves all the steps, so anything it remembers from an earlier setting would
  // show up as a wrong answer.
  LinuxWorkspace workspace(options);

  auto entry = [&](const char* name) { return dir.path() + "/" + name + "/applications/org.example.Env" + name + ".desktop"; };
  // An empty optional unsets the variable, while an empty string sets it to nothing; the two cases
  // are tested separately.
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  // The order matters, as each step starts from the values the one before left behind. The third
  // names the folder "three" in both variables, and after the fourth unsets XDG_DATA_HOME the
  // folder it used to name must no longer be searched.
  const struct {
    std::optional<std::string> dataHome, dataDirs;
    std::vector<const char*> found;
  } steps[] = {
      {dir.path() + "/one", dir.path() + "/two", {"one", "two"}},
      {dir.path() + "/three", dir.path() + "/two", {"three", "two"}},
      {dir.path() + "/three", dir.path() + "/one:" + dir.path() + "/three", {"three", "one"}},
      {std::nullopt, dir.path() + "/two", {"two"}},
      {dir.path() + "/one", std::string(), {"one"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.dataHome.value_or("(unset)") + " | " + step.dataDirs.value_or("(unset)"));
    set("XDG_DATA_HOME", step.dataHome);
    set("XDG_DATA_DIRS", step.dataDirs);
    for (const char* name : {"one", "two", "three"}) {
      // Comparing with a string_view compares characters; two const char pointers would be
      // compared by address.
      const bool expected = std::find(step.found.begin(), step.found.end(), std::string_view(name)) != step.found.end();
      const auto path = workspace.applicationPathForBundleIdentifier(std::string("org.example.Env") + name);
      EXPECT_EQ(path, expected ? std::optional<std::string>(entry(name)) : std::nullopt) << name;
    }
  }
  for (const auto& s : saved) set(s.name, s.value);
}

TEST(RegisteredApplication, EachChangeToTheFoldersIsSeenByTheNextLookup) {
  TempDir dir;
  // Two levels above the late folder are missing as well, so its later appearance begins with a
  // change further up.
  const std::string apps = dir.path() + "/Applications", late = dir.path() + "/not/yet/Applications";
  const std::string trash = dir.path() + "/.Trash", other = dir.path() + "/Other";
  const std::string bin = dir.path() + "/bin", entries = dir.path() + "/share/applications";
  makeFolders(apps);
  makeFolders(bin);
  // ASSERT returns only from this lambda, not from the test. The failure is recorded and the
  // remaining steps still run.
  auto rename = [](const std::string& from, const std::string& to) { ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0); };
  auto remove = [](const std::string& path) { std::filesystem::remove_all(path); };

  WorkspaceOptions options;
  options.eventSource = Source::ProcScan;
  // The order decides which bundle wins when several have the same identifier.
  options.applicationFolders = std::vector<std::string>{apps, late, trash};
  options.executableFolders = std::vector<std::string>{bin};
  options.desktopEntryFolders = std::vector<std::string>{entries};
  // Starts from an empty table, so the two aliases added here are the only ones.
  options.aliases = ApplicationAliasTable();
  // A bare name is looked up in the executable folders, whereas the next alias, a full path,
  // stands for that one file.
  options.aliases->add("vmware-view", "com.vmware.horizon");
  options.aliases->add(dir.path() + "/opt/wfica", "com.citrix.receiver.icaviewer.mac");
  LinuxWorkspace workspace(options);

  using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Each step builds on the folders as the previous ones left them, so steps cannot be moved or
  // removed singly. The expected pairs name only the identifiers worth asking about after that
  // change.
  const struct {
    const char* change;
    std::function<void()> make;
    Expected expected;
  } steps[] = {
      {"nothing installed", [] {}, {{"com.example.viewer", std::nullopt}, {"com.vmware.horizon", std::nullopt}}},
      {"a bundle installed", [&] { makeFixtureBundle(apps, "Viewer", "com.example.viewer"); },
       {{"com.example.viewer", apps + "/Viewer.app"}}},
      {"its Info.plist rewritten in place",
       [&] { writeInfoPlist(apps + "/Viewer.app", {{"CFBundleIdentifier", "com.example.other"}}); },
       {{"com.example.viewer", std::nullopt}, {"com.example.other", apps + "/Viewer.app"}}},
      {"an Info.plist put in by rename",
       [&] {
         writeFile(apps + "/Viewer.app/Contents/new.plist", readFile(apps + "/Viewer.app/Contents/Info.plist"));
         writeInfoPlist(apps + "/Spare.app", {{"CFBundleIdentifier", "com.example.viewer"}});
         // Replaces the file by another one that was written beforehand. Spare.app is left without
         // an Info.plist, so only Viewer.app can answer for the identifier.
         rename(apps + "/Spare.app/Contents/Info.plist", apps + "/Viewer.app/Contents/Info.plist");
       },
       {{"com.example.viewer", apps + "/Viewer.app"}, {"com.example.other", std::nullopt}}},
      {"the bundle renamed", [&] { rename(apps + "/Viewer.app", apps + "/Alpha.app"); },
       {{"com.example.viewer", apps + "/Alpha.app"}}},
      {"moved to a trash that did not exist", [&] {
         makeFolders(trash);
         // A moved bundle keeps its contents unchanged; only the two folders that lost and gained
         // the entry differ.
         rename(apps + "/Alpha.app", trash + "/Alpha.app");
       },
       {{"com.example.viewer", trash + "/Alpha.app"}}},
      {"a folder that did not exist, with a bundle", [&] { makeFixtureBundle(late, "Late", "com.example.viewer"); },
       {{"com.example.viewer", late + "/Late.app"}}},
      {"a bundle folder whose Info.plist is still to come", [&] { makeFolders(apps + "/Slow.app/Contents"); },
       {{"com.example.slow", std::nullopt}}},
      {"the Info.plist arrives", [&] { writeInfoPlist(apps + "/Slow.app", {{"CFBundleIdentifier", "com.example.slow"}}); },
       {{"com.example.slow", apps + "/Slow.app"}}},
      {"a folder replaced by a link to another",
       [&] {
         makeFixtureBundle(other, "Linked", "com.example.linked");
         remove(apps);
         // The path of the folder stays the same while everything behind it changes. The answer is
         // expected under the link's own name, not under the folder it points to, and Slow.app has
         // gone with the old folder.
         ASSERT_EQ(::symlink(other.c_str(), apps.c_str()), 0);
       },
       {{"com.example.slow", std::nullopt}, {"com.example.linked", apps + "/Linked.app"}}},
      {"bundles removed", [&] { remove(late); remove(trash); },
       {{"com.example.viewer", std::nullopt}, {"com.example.linked", apps + "/Linked.app"}}},
      {"an aliased executable, not yet executable", [&] { writeFile(bin + "/vmware-view", "binary", 0644); },
       {{"com.vmware.horizon", std::nullopt}}},
      {"made executable", [&] { ASSERT_EQ(::chmod((bin + "/vmware-view").c_str(), 0755), 0); },
       {{"com.vmware.horizon", bin + "/vmware-view"}}},
      {"the executable removed", [&] { remove(bin + "/vmware-view"); }, {{"com.vmware.horizon", std::nullopt}}},
      {"an aliased path in a folder that did not exist", [&] {
         makeFolders(dir.path() + "/opt");
         writeFile(dir.path() + "/opt/wfica", "binary", 0755);
       },
       {{"com.citrix.receiver.icaviewer.mac", dir.path() + "/opt/wfica"}}},
      {"a desktop entry in a folder that did not exist", [&] {
         // The parent folder named share is missing too until this step.
         makeFolders(entries);
         writeFile(entries + "/org.gnome.Screenshot.desktop", "[Desktop Entry]\n");
       },
       {{"org.gnome.Screenshot", entries + "/org.gnome.Screenshot.desktop"}}},
      {"the desktop entry removed", [&] { remove(entries + "/org.gnome.Screenshot.desktop"); },
       {{"org.gnome.Screenshot", std::nullopt}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    // The lookup follows at once, with no pause, so a change made within the same clock tick as
    // the last one must be noticed too.
    step.make();
    std::vector<std::string> identifiers;
    for (const auto& [identifier, path] : step.expected) {
      identifiers.push_back(identifier);
      EXPECT_EQ(workspace.applicationPathForBundleIdentifier(identifier), path) << identifier;
    }
    std::vector<std::optional<std::string>> paths;
    for (const auto& [identifier, path] : step.expected) paths.push_back(path);
    // Asking for all of them together must give the same answers as asking one by one, in the
    // order of the questions. For "com.example.slow" and "com.example.linked" after the link step
    // that is nothing, then the path of Linked.app.
    EXPECT_EQ(workspace.applicationPathsForBundleIdentifiers(identifiers), paths);
  }
}

// Lookups from several threads while bundles come and go: each answer is one the folders held, and
// the installing thread's own next lookup sees each change.
TEST(RegisteredApplication, LookupsFromManyThreadsWhileBundlesComeAndGo) {
  TempDir dir;
  const std::string apps = dir.path() + "/Applications";
  makeFolders(apps);
  WorkspaceOptions options;
  options.eventSource = Source::ProcScan;
  options.applicationFolders = std::vector<std::string>{apps};
  // Empty lists keep the machine's own executables, and below them its desktop entries, out of the
  // answers.
  options.executableFolders = std::vector<std::string>{};
  options.desktopEntryFolders = std::vector<std::string>{};
  LinuxWorkspace workspace(options);
  const std::string bundle = apps + "/Viewer.app";
  const std::vector<std::string> identifiers{"com.example.viewer", "com.example.absent"};

  std::atomic<bool> stop{false};
  // Readers only count wrong answers; the main thread checks the sum after they have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto paths = workspace.applicationPathsForBundleIdentifiers(identifiers);
        // The bundle may be there or not at any moment, so both no answer and its exact path are
        // right. The second identifier is never installed, so any path for it is wrong.
        if ((paths[0] && *paths[0] != bundle) || paths[1]) ++wrong;
        if (const auto path = workspace.applicationPathForBundleIdentifier(identifiers[0]); path && *path != bundle) {
          ++wrong;
        }
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    makeFixtureBundle(apps, "Viewer", "com.example.viewer");
    // The readers use the same workspace meanwhile and may have started a lookup before the
    // install. What they learnt then must not hide the bundle from this lookup.
    EXPECT_EQ(workspace.applicationPathForBundleIdentifier(identifiers[0]), bundle) << round;
    // Deletes the bundle piece by piece, so readers also meet it half removed.
    std::filesystem::remove_all(bundle);
    EXPECT_EQ(workspace.applicationPathForBundleIdentifier(identifiers[0]), std::nullopt) << round;
  }
  stop = true;
  // The threads use the workspace and the counters by reference, so they must end before those are
  // destroyed.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
}

// Another user's remote-desktop client is not this user's application; root sees it.
TEST(RunningApplications, OtherUsersProcessesCountOnlyForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  TempDir dir;
  // The other user must be able to pass through this folder to reach the executable.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // An aliased name makes the program an application without a bundle, so its owner is the only
  // thing that can keep it out of a list.
  const std::string exe = dir.path() + "/vmware-view";
  writeFile(exe, readFile(fixtureAppPath()), 0755);
  constexpr uid_t kNobody = 65534;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must not return into the test framework, which would run the remaining tests twice.
  // It either becomes the program or leaves through _exit, which skips the exit handlers and
  // buffered output copied from the parent.
  if (pid == 0) {
    // The user is changed last: once root is given up, the process no longer has the right to
    // change its groups.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
        ::setresuid(kNobody, kNobody, kNobody) == 0) {
      const std::string record = "FIXTURE_RECORD_DIR=/nonexistent";
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      // The program gets this single variable and nothing of the test's environment. The casts are
      // needed because execve takes non-const pointers, though it does not write through them.
      char* envp[] = {const_cast<char*>(record.c_str()), nullptr};
      ::execve(exe.c_str(), argv, envp);
    }
    ::_exit(127);
  }
  for (auto source : {Source::Automatic, Source::ProcScan}) {
    SCOPED_TRACE(source == Source::Automatic ? "event-fed" : "scan");
    WorkspaceOptions everyone;
    everyone.eventSource = source;
    // No user means no filter by owner, which is the view meant for root.
    everyone.user = std::nullopt;
    LinuxWorkspace rootView(everyone);
    EXPECT_TRUE(eventually([&] { return findPid(rootView.runningApplications(), pid).has_value(); }));
    WorkspaceOptions own = everyone;
    // The user is 0 here, as the test runs as root, and the process belongs to 65534.
    own.user = ::geteuid();
    LinuxWorkspace userView(own);
    // Checked once, after the other view has listed the process, so a missing entry cannot mean
    // that the program had not started yet.
    EXPECT_FALSE(findPid(userView.runningApplications(), pid));
    // Still listed here, so it was left out above because of its owner and not because it had
    // ended.
    EXPECT_TRUE(findPid(rootView.runningApplications(), pid));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Without a bundle, a Linux application is registered by its aliased executable or its desktop
// entry; a bundle still comes first.
TEST(RegisteredApplication, LinuxApplicationsByExecutableOrDesktopEntry) {
  TempDir dir;
  const std::string bin = dir.path() + "/bin", opt = dir.path() + "/opt", entries = dir.path() + "/applications";
  const std::string apps = dir.path() + "/Applications";
  makeFolders(bin);
  makeFolders(opt);
  makeFolders(entries);
  writeFile(bin + "/vmware-view", "binary", 0755);
  // Has an alias below but lacks the execute bit, so it must not count as installed.
  writeFile(bin + "/not-executable", "binary", 0644);
  writeFile(opt + "/wfica", "binary", 0755);
  writeFile(entries + "/org.gnome.Screenshot.desktop", "[Desktop Entry]\n");
  writeFile(entries + "/chromium.desktop", "[Desktop Entry]\n");
  makeFixtureBundle(apps, "Bundled", "com.example.bundled");
  // The same identifier as the bundle above, to show that the bundle is preferred.
  writeFile(entries + "/com.example.bundled.desktop", "[Desktop Entry]\n");

  WorkspaceOptions options;
  options.eventSource = Source::ProcScan;
  options.applicationFolders = std::vector<std::string>{apps};
  // A missing folder comes first in both lists and must not stop the search.
  options.executableFolders = std::vector<std::string>{dir.path() + "/missing", bin};
  options.desktopEntryFolders = std::vector<std::string>{dir.path() + "/missing", entries};
  options.aliases = ApplicationAliasTable();
  options.aliases->add("vmware-view", "com.vmware.horizon");
  options.aliases->add(opt + "/wfica", "com.citrix.receiver.icaviewer.mac");
  options.aliases->add("not-executable", "com.example.notexecutable");
  // No executable of this name exists in the folders given, so the answer comes from the entry
  // chromium.desktop: an alias also leads to a desktop entry named after the executable.
  options.aliases->add("chromium", "com.google.Chrome");
  LinuxWorkspace workspace(options);
  // The identifier with "../applications/" would lead back to an existing file if it were simply
  // joined to the entries folder, so an identifier that works as a path must be refused. The
  // spelling with a small s shows that case counts for desktop entries too.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"com.vmware.horizon", bin + "/vmware-view"},
      {"com.citrix.receiver.icaviewer.mac", opt + "/wfica"},
      {"org.gnome.Screenshot", entries + "/org.gnome.Screenshot.desktop"},
      {"com.google.Chrome", entries + "/chromium.desktop"},
      {"com.example.bundled", apps + "/Bundled.app"},
      {"com.example.notexecutable", std::nullopt},
      {"../applications/org.gnome.Screenshot", std::nullopt},
      {"org.gnome.screenshot", std::nullopt},
  };
  for (const auto& [identifier, expected] : cases) {
    EXPECT_EQ(workspace.applicationPathForBundleIdentifier(identifier), expected) << identifier;
  }
}

TEST(RegisteredApplication, FoldersAreTheApplicationsFolderThenTheUsersFolders) {
  const std::string home = platform::homeDirectory();
  using Folders = std::vector<std::string>;
  const struct {
    platform::WorkspaceSettings settings;
    Folders folders;
  } cases[] = {
      {{}, {"/Applications", home + "/Applications", home + "/Library/Internet Plug-Ins", home + "/.Trash"}},
      {{.applicationsDirectory = "/usr/lib/w/Applications", .plugInsDirectory = "/usr/lib/w/Plug-Ins"},
       {"/usr/lib/w/Applications", home + "/Applications", "/usr/lib/w/Plug-Ins", home + "/.Trash"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::applicationSearchFolders(c.settings), c.folders);
}

}  // namespace
