// The /proc reader against fake /proc trees: awkward entries must be skipped, never misread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "apps_fixture.h"
#include "platform/linux/apps/bundle_cache.h"
#include "platform/linux/apps/proc_reader.h"

using namespace appstest;
using platform::IdentifierSource;
using platform::apps::ApplicationAliasTable;
using platform::apps::ApplicationRules;
using platform::apps::BundleIdentifierCache;
using platform::apps::ScanMemo;
using platform::apps::parseStat;
using platform::apps::ProcReader;

namespace {

// A stat line with the given fields; the rest are zeros, as many as the kernel writes.
std::string statLine(pid_t pid, const std::string& comm, char state, unsigned flags, unsigned long long start) {
  // Follows the field order of /proc/PID/stat: flags is field 9 and the start time field 22. The
  // name goes in unescaped, as the kernel writes it, so it may contain spaces and parentheses.
  std::string line = std::to_string(pid) + " (" + comm + ") " + state + " 1 1 1 0 -1 " + std::to_string(flags) +
                     " 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start);
  // Fields 23 to 52, so that the start time is followed by more text, as in a real line.
  for (int i = 0; i < 30; ++i) line += " 0";
  return line + "\n";
}

// A temporary folder with two siblings: "proc", which a ProcReader is given as its root, and
// "apps", which holds the executables that the fake exe links point to. Tests add or leave out
// single files to imitate processes that are starting, ending or odd. dir_ is declared first
// because the other two paths are built from it.
class FakeProc {
 public:
  FakeProc() : root_(dir_.path() + "/proc"), apps_(dir_.path() + "/apps") {
    makeFolders(root_);
    makeFolders(apps_);
  }
  const std::string& root() const { return root_; }
  // A bundle with an executable file; returns the executable path.
  std::string bundle(const std::string& name, const std::string& identifier) {
    std::string bundle = apps_ + "/" + name + ".app";
    makeFolders(bundle + "/Contents/MacOS");
    writeInfoPlist(bundle, {{"CFBundleIdentifier", identifier}});
    // The content is never run; the tests only need a file for the exe link to point to.
    writeFile(bundle + "/Contents/MacOS/" + name, "binary", 0755);
    return bundle + "/Contents/MacOS/" + name;
  }
  // Without a value the file is left out, which is how a process caught halfway through starting
  // or ending is imitated. The exe link is a real symbolic link, like the kernel's.
  void entry(pid_t pid, const std::optional<std::string>& stat, const std::optional<std::string>& exe) {
    std::string dir = root_ + "/" + std::to_string(pid);
    makeFolders(dir);
    if (stat) writeFile(dir + "/stat", *stat);
    if (exe) ::symlink(exe->c_str(), (dir + "/exe").c_str());
  }
  void cgroup(pid_t pid, const std::string& text) { writeFile(root_ + "/" + std::to_string(pid) + "/cgroup", text); }
  // PID/root/.flatpak-info (the sandbox's root is a folder of the fake tree).
  std::string flatpakInfoPath(pid_t pid) {
    // Makes only the "root" folder and not the file, so that a test can put a regular file, a FIFO
    // or a link at the returned path.
    makeFolders(root_ + "/" + std::to_string(pid) + "/root");
    return root_ + "/" + std::to_string(pid) + "/root/.flatpak-info";
  }
  // An executable file outside any bundle.
  std::string tool(const std::string& name) {
    // No part of this path ends in ".app", so a process running it can only be identified by its
    // sandbox, unit or alias.
    makeFolders(apps_ + "/bin");
    writeFile(apps_ + "/bin/" + name, "binary", 0755);
    return apps_ + "/bin/" + name;
  }

 private:
  TempDir dir_;
  std::string root_;
  std::string apps_;
};

}  // namespace

TEST(ParseStat, ReadsFieldsAndSurvivesAwkwardNames) {
  struct Case {
    std::string text;
    bool valid;
    std::string comm;
    char state;
    unsigned long long start;
  };
  const std::string full = statLine(42, "a) b (c", 'S', 0, 777);
  const Case cases[] = {
      {statLine(42, "bash", 'R', 0, 12345), true, "bash", 'R', 12345},
      {full, true, "a) b (c", 'S', 777},
      {statLine(42, "", 'Z', 0, 5), true, "", 'Z', 5},
      {statLine(42, "x)", 'S', 0, 9), true, "x)", 'S', 9},
      {"", false, "", '?', 0},
      {"42 (bash", false, "", '?', 0},
      // Cut just after the comm, even when the comm itself holds ") " and fields.
      {"42 (bash)", false, "", '?', 0},
      {"42 (bash) ", false, "", '?', 0},
      {full.substr(0, full.find(") S") + 1), false, "", '?', 0},
      {"42 (a) S 1 1 1 0 -1 0)\n", false, "", '?', 0},
      {"42 (bash) S 1 1 1", false, "", '?', 0},
      // Cut inside the start time: "777" would read as "77".
      {full.substr(0, full.find(" 777") + 3), false, "", '?', 0},
      {"x (bash) S" + full.substr(full.find(") S") + 3), false, "", '?', 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parseStat(c.text);
    ASSERT_EQ(st.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(st->pid, 42);
    EXPECT_EQ(st->comm, c.comm);
    EXPECT_EQ(st->state, c.state);
    EXPECT_EQ(st->startTime, c.start);
  }
}

// Three entries are expected, ordered by start time and then by pid: 200 and 300 both started at
// 50, so 200 comes first, and 100 started at 90. They are created in another order, so the result
// cannot simply echo creation. Each of the other entries has a reason to be left out, and most
// would sort to the front if listed.
TEST(ProcReader, ListsOnlyLiveBundleProcessesOfAFakeTree) {
  FakeProc proc;
  const std::string foo = proc.bundle("Foo", "com.example.Foo");
  const std::string bar = proc.bundle("Bar", "com.example.Bar");
  // The ".." puts the file beside the fake proc folder, outside any bundle.
  const std::string tool = proc.root() + "/../plain-tool";
  writeFile(tool, "binary", 0755);

  proc.entry(300, statLine(300, "Foo", 'S', 0, 50), foo);                // application, started later
  proc.entry(200, statLine(200, "a) b (c", 'S', 0, 50), bar);            // same start: pid decides
  proc.entry(100, statLine(100, "Foo", 'S', 0, 90), foo);                // started last
  proc.entry(101, statLine(101, "Foo", 'Z', 0, 10), foo);                // zombie
  proc.entry(102, std::nullopt, foo);                                     // half-written: no stat
  // Forty characters end after field 17, before the start time in field 22.
  proc.entry(103, statLine(103, "Foo", 'S', 0, 10).substr(0, 40), foo);  // half-written: truncated
  proc.entry(104, statLine(104, "kworker/0:1", 'I', 0x00200000, 1), std::nullopt);  // kernel thread
  // Has a live state and a bundle link just like 300, so the flag alone must rule it out.
  proc.entry(105, statLine(105, "Foo", 'S', 0x00200000, 1), foo);        // kernel-thread flag
  proc.entry(106, statLine(106, "plain-tool", 'S', 0, 1), tool);         // not in a bundle
  // The folder says 107 but the line says 999; such a mismatch must not be reported under either
  // pid.
  proc.entry(107, statLine(999, "Foo", 'S', 0, 1), foo);                 // stat of another pid
  // Real /proc also has folders whose names are not numbers.
  makeFolders(proc.root() + "/self");
  makeFolders(proc.root() + "/sys");

  BundleIdentifierCache cache;
  ProcReader reader(proc.root());
  auto apps = reader.scanApplications(cache);
  // Asserted rather than expected, because the checks below index the list.
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].pid, 200);
  EXPECT_EQ(apps[0].bundleIdentifier, "com.example.Bar");
  EXPECT_EQ(apps[1].pid, 300);
  EXPECT_EQ(apps[1].executablePath, foo);
  EXPECT_EQ(apps[1].bundlePath, foo.substr(0, foo.find("/Contents/")));
  EXPECT_EQ(apps[1].startTime, 50u);
  EXPECT_EQ(apps[2].pid, 100);

  EXPECT_EQ(reader.stat(200)->comm, "a) b (c");
  EXPECT_FALSE(reader.application(555, cache));  // a directory that vanished (or never was)
  // Entry 104 was made without an exe link.
  EXPECT_FALSE(reader.executable(104));
}

// A root that cannot be opened is not an error for callers: they see isOpen() false and empty
// lists.
TEST(ProcReader, MissingRootGivesNothing) {
  BundleIdentifierCache cache;
  ProcReader reader("/nonexistent/proc-root");
  EXPECT_FALSE(reader.isOpen());
  EXPECT_TRUE(reader.pids().empty());
  EXPECT_TRUE(reader.scanApplications(cache).empty());
}

TEST(BundleIdentifierCache, ReadsAgainWhenInfoPlistChanges) {
  FakeProc proc;
  const std::string exe = proc.bundle("Foo", "com.example.Foo");
  const std::string bundle = exe.substr(0, exe.find("/Contents/"));
  BundleIdentifierCache cache;
  EXPECT_EQ(cache.identifier(bundle), "com.example.Foo");
  writeInfoPlist(bundle, {{"CFBundleIdentifier", "com.example.Renamed"}});
  // Moves the modification time five seconds ahead, so that the rewrite differs from the first
  // version even if both fall within one timestamp tick. UTIME_NOW applies to the access time
  // only.
  struct timespec later[2] = {{0, UTIME_NOW}, {::time(nullptr) + 5, 0}};
  ::utimensat(AT_FDCWD, (bundle + "/Contents/Info.plist").c_str(), later, 0);
  EXPECT_EQ(cache.identifier(bundle), "com.example.Renamed");
  ::unlink((bundle + "/Contents/Info.plist").c_str());
  // A removed file must also drop the remembered identifier, not return the last one known.
  EXPECT_EQ(cache.identifier(bundle), std::nullopt);
}

namespace {

// Maps a name to the identifier to report. The tests look names up from several places: executable
// files, script process names, Flatpak ids and ids taken from unit names.
ApplicationRules testRules() {
  ApplicationRules rules;
  rules.aliases.add("gnome-screenshot", "org.gnome.Screenshot");
  rules.aliases.add("vmware-view", "com.vmware.horizon");
  rules.aliases.add("org.chromium.Chromium", "com.google.Chrome");
  rules.aliases.add("kazam", "kazam");
  rules.aliases.add("simplescreenrecorder", "simplescreenrecorder");
  return rules;
}

// The "0::" prefix marks the cgroup v2 hierarchy; the unit is the last part of the path.
std::string unifiedLine(const std::string& unit) {
  return "0::/user.slice/user-1000.slice/user@1000.service/app.slice/" + unit + "\n";
}

}  // namespace

// Flatpak ids, desktop-entry ids of application units and aliases over a fake tree: every awkward
// case of one process per row.
TEST(ProcReader, IdentifiesLinuxApplicationsOfAFakeTree) {
  FakeProc proc;
  // One process and what the reader should make of it. An empty comm stands for the executable's
  // file name, a missing cgroup or flatpakInfo means that file is not created, and a missing
  // identifier means the process is no application, in which case source is not checked.
  struct Row {
    const char* what;
    std::string exe;
    std::optional<std::string> cgroup;
    std::optional<std::string> flatpakInfo;
    std::string comm;
    std::optional<std::string> identifier;
    IdentifierSource source = IdentifierSource::Unit;
  };
  const std::string viewer = proc.tool("viewer");
  // A shell started in xterm's scope belongs to the terminal's unit but is not the terminal, so
  // its row expects no application.
  const std::string bash = proc.tool("bash");
  // A script's process runs the interpreter, so only comm can name the script. The kernel keeps 15
  // bytes of it: "simplescreenrecorder" has 20 and arrives as "simplescreenrec", which must still
  // find its alias.
  const std::string python = proc.tool("python3.11");
  // This file name is an alias key, and its rows expect the alias to win over the unit: in xterm's
  // scope the result is org.gnome.Screenshot, not xterm.
  const std::string screenshot = proc.tool("gnome-screenshot");
  const std::string bwrapped = proc.tool("gnome-calculator");
  // Unit ids lose the "app-" prefix, the launcher name and the trailing number, and then "\x2d"
  // becomes "-": "app-gnome-firefox\x2desr-77.scope" gives "firefox-esr". The service row yields
  // "vmware-view" the same way, ending at "@", and then goes through the aliases to
  // com.vmware.horizon. An id changed by an alias keeps the source where it was found, Unit or
  // Flatpak; the source Alias is for ids found through the executable or script name.
  const Row rows[] = {
      {"Flatpak by its info file", bwrapped, "0::/\n", "[Application]\nname=org.gnome.Calculator\n", "", "org.gnome.Calculator",
       IdentifierSource::Flatpak},
      {"Flatpak by its scope", bwrapped, unifiedLine("app-flatpak-org.gnome.Calculator-4242.scope"), std::nullopt, "",
       "org.gnome.Calculator", IdentifierSource::Flatpak},
      {"aliased Flatpak id", viewer, unifiedLine("app-flatpak-org.chromium.Chromium-7.scope"), std::nullopt, "",
       "com.google.Chrome", IdentifierSource::Flatpak},
      {"runtime-only sandbox", viewer, "0::/\n", "[Runtime]\nname=org.gnome.Platform\n", "", std::nullopt},
      {"escaped scope", viewer, unifiedLine(R"(app-gnome-firefox\x2desr-77.scope)"), std::nullopt, "", "firefox-esr"},
      {"service with an aliased id", viewer, unifiedLine(R"(app-gnome-vmware\x2dview@2f3a.service)"), std::nullopt, "",
       "com.vmware.horizon"},
      {"cgroup v1 line", viewer,
       "5:pids:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/"
       "app-org.kde.konsole-5e7a.scope\n0::/\n",
       std::nullopt, "", "org.kde.konsole"},
      {"scope that is no application", viewer, unifiedLine("vte-spawn-2b3c.scope"), std::nullopt, "", std::nullopt},
      {"login session", viewer, "0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt, "", std::nullopt},
      {"shell in an application scope", bash, unifiedLine("app-gnome-xterm-12.scope"), std::nullopt, "bash",
       std::nullopt},
      {"aliased executable in a terminal", screenshot, unifiedLine("vte-spawn-2b3c.scope"), std::nullopt, "",
       "org.gnome.Screenshot", IdentifierSource::Alias},
      {"aliased executable in another application's scope", screenshot, unifiedLine("app-gnome-xterm-12.scope"),
       std::nullopt, "", "org.gnome.Screenshot", IdentifierSource::Alias},
      {"aliased script", python, "0::/\n", std::nullopt, "kazam", "kazam", IdentifierSource::Alias},
      {"aliased script with a cut name", python, "0::/\n", std::nullopt, "simplescreenrec", "simplescreenrecorder",
       IdentifierSource::Alias},
      {"script without an alias", python, "0::/\n", std::nullopt, "other-script", std::nullopt},
      {"no cgroup file", viewer, std::nullopt, std::nullopt, "", std::nullopt},
  };
  // Rows get pids from 1001 upwards. The second loop starts again from 1000 and counts the same
  // way, so the row and its pid stay matched.
  pid_t pid = 1000;
  for (const auto& row : rows) {
    const std::string comm = row.comm.empty() ? row.exe.substr(row.exe.rfind('/') + 1) : row.comm;
    ++pid;
    // The start time is derived from the pid, 1011 for the first row, so a result mixed up with
    // another process fails the check below.
    proc.entry(pid, statLine(pid, comm, 'S', 0, 10 + static_cast<unsigned long long>(pid)), row.exe);
    if (row.cgroup) proc.cgroup(pid, *row.cgroup);
    if (row.flatpakInfo) writeFile(proc.flatpakInfoPath(pid), *row.flatpakInfo);
  }
  BundleIdentifierCache cache;
  ProcReader reader(proc.root(), testRules());
  pid = 1000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The pid advances here, before the continue below, so rows without an application do not
    // shift the later ones.
    auto app = reader.application(++pid, cache);
    ASSERT_EQ(app.has_value(), row.identifier.has_value());
    if (!app) continue;
    EXPECT_EQ(app->bundleIdentifier, row.identifier);
    EXPECT_EQ(app->source, row.source);
    EXPECT_EQ(app->executablePath, row.exe);
    EXPECT_EQ(app->bundlePath, "");
    EXPECT_EQ(app->startTime, 10u + static_cast<unsigned>(pid));
  }
}

TEST(ProcReader, SkipsVanishedZombieAndUnsafeEntriesOfApplicationUnits) {
  FakeProc proc;
  const std::string viewer = proc.tool("viewer");
  // A scope that does name an application: entries 201 to 203 would be listed but for the one
  // defect each of them has.
  const std::string scope = unifiedLine("app-gnome-org.example.Viewer-1.scope");
  proc.entry(201, statLine(201, "viewer", 'Z', 0, 5), viewer);  // zombie
  proc.cgroup(201, scope);
  proc.entry(202, std::nullopt, viewer);  // vanished between the reads: no stat
  proc.cgroup(202, scope);
  proc.entry(203, statLine(203, "viewer", 'S', 0, 5), std::nullopt);  // no executable link
  proc.cgroup(203, scope);
  // The sandbox's .flatpak-info is a FIFO (must not block) or a link out of the sandbox.
  proc.entry(204, statLine(204, "viewer", 'S', 0, 5), viewer);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo(proc.flatpakInfoPath(204).c_str(), 0644), 0);
  proc.entry(205, statLine(205, "viewer", 'S', 0, 5), viewer);
  // The text is valid, so following the link would report org.example.Stolen instead of nothing.
  writeFile(proc.root() + "/../elsewhere", "[Application]\nname=org.example.Stolen\n");
  ASSERT_EQ(::symlink((proc.root() + "/../elsewhere").c_str(), proc.flatpakInfoPath(205).c_str()), 0);

  BundleIdentifierCache cache;
  ProcReader reader(proc.root(), testRules());
  // The single lookup and the full scan must agree on leaving these out.
  for (pid_t pid : {201, 202, 203, 204, 205}) EXPECT_FALSE(reader.application(pid, cache)) << pid;
  EXPECT_TRUE(reader.scanApplications(cache).empty());
}

// One process is known by its bundle and one by its alias, so the user filter is checked for both
// kinds. No user and the test's own user both give two applications.
TEST(ProcReader, OnlyTheGivenUsersProcessesAreApplications) {
  FakeProc proc;
  const std::string exe = proc.bundle("Foo", "com.example.Foo");
  proc.entry(300, statLine(300, "Foo", 'S', 0, 50), exe);
  const std::string screenshot = proc.tool("gnome-screenshot");
  proc.entry(301, statLine(301, "gnome-screenshot", 'S', 0, 51), screenshot);
  BundleIdentifierCache cache;
  for (const std::optional<uid_t>& user : {std::optional<uid_t>(), std::optional<uid_t>(::geteuid())}) {
    ApplicationRules rules = testRules();
    rules.user = user;
    EXPECT_EQ(ProcReader(proc.root(), rules).scanApplications(cache).size(), 2u);
  }
  ApplicationRules other = testRules();
  other.user = ::geteuid() + 1;  // the fake tree belongs to the test's user
  ProcReader reader(proc.root(), other);
  EXPECT_TRUE(reader.scanApplications(cache).empty());
  // The filter holds for a direct lookup by pid as well as for a scan.
  EXPECT_FALSE(reader.application(300, cache));
}

// A memo keeps what a scan learnt per process: a later exec (a new executable link) is read anew,
// and so is a young process that is moved into an application unit after its start.
TEST(ProcReader, ScanMemoFollowsExecAndLateMovesIntoUnits) {
  FakeProc proc;
  const std::string viewer = proc.tool("viewer");
  const std::string screenshot = proc.tool("gnome-screenshot");
  proc.entry(400, statLine(400, "viewer", 'S', 0, 7), viewer);
  // A session service, not an application unit, so the first scan finds nothing and the memo has a
  // negative result to hold.
  proc.cgroup(400, "0::/user.slice/user-1000.slice/user@1000.service/session.slice/org.gnome.Shell@x11.service\n");
  BundleIdentifierCache cache;
  ScanMemo memo;
  ProcReader reader(proc.root(), testRules());
  EXPECT_TRUE(reader.scanApplications(cache, &memo).empty());

  // The launcher moves it into its application scope.
  proc.cgroup(400, unifiedLine("app-gnome-org.example.Viewer-400.scope"));
  // Only the cgroup file has changed; stat and the exe link are as before, so a memo that trusted
  // those two alone would still report nothing.
  auto apps = reader.scanApplications(cache, &memo);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].bundleIdentifier, "org.example.Viewer");
  // With nothing changed, an answer taken from the memo must equal the one read before.
  EXPECT_EQ(reader.scanApplications(cache, &memo), apps);

  // It executes another program: a new executable link.
  const std::string link = proc.root() + "/400/exe";
  ::unlink(link.c_str());
  // The old link has to go first, since symlink() fails when the name exists.
  ASSERT_EQ(::symlink(screenshot.c_str(), link.c_str()), 0);
  apps = reader.scanApplications(cache, &memo);
  ASSERT_EQ(apps.size(), 1u);
  // The cgroup file still names org.example.Viewer, so this also shows the executable's alias
  // winning over the unit.
  EXPECT_EQ(apps[0].bundleIdentifier, "org.gnome.Screenshot");
  EXPECT_EQ(apps[0].source, IdentifierSource::Alias);

  // It ends and its pid is reused at once by another process of the same executable: a new folder.
  std::filesystem::remove_all(proc.root() + "/400");
  // Same pid and same executable as before; the start time, 99 instead of 7, tells the two
  // processes apart.
  proc.entry(400, statLine(400, "gnome-screenshot", 'S', 0, 99), screenshot);
  apps = reader.scanApplications(cache, &memo);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].startTime, 99u);

  // Gone: forgotten.
  ::unlink(link.c_str());
  // Only the exe link was removed; stat is still there, yet the remembered application must not be
  // returned.
  EXPECT_TRUE(reader.scanApplications(cache, &memo).empty());
}
