// The /proc reader against fake /proc trees: awkward entries must be skipped, never misread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps_fixture.h"
#include "platform/linux/apps/bundle_cache.h"
#include "platform/linux/apps/proc_reader.h"

using namespace appstest;
using platform::apps::BundleIdentifierCache;
using platform::apps::parseStat;
using platform::apps::ProcReader;

namespace {

// A stat line with the given fields; the rest are zeros, as many as the kernel writes.
std::string statLine(pid_t pid, const std::string& comm, char state, unsigned flags, unsigned long long start) {
  std::string line = std::to_string(pid) + " (" + comm + ") " + state + " 1 1 1 0 -1 " + std::to_string(flags) +
                     " 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start);
  for (int i = 0; i < 30; ++i) line += " 0";
  return line + "\n";
}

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
    writeFile(bundle + "/Contents/MacOS/" + name, "binary", 0755);
    return bundle + "/Contents/MacOS/" + name;
  }
  void entry(pid_t pid, const std::optional<std::string>& stat, const std::optional<std::string>& exe) {
    std::string dir = root_ + "/" + std::to_string(pid);
    makeFolders(dir);
    if (stat) writeFile(dir + "/stat", *stat);
    if (exe) ::symlink(exe->c_str(), (dir + "/exe").c_str());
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

TEST(ProcReader, ListsOnlyLiveBundleProcessesOfAFakeTree) {
  FakeProc proc;
  const std::string foo = proc.bundle("Foo", "com.example.Foo");
  const std::string bar = proc.bundle("Bar", "com.example.Bar");
  const std::string tool = proc.root() + "/../plain-tool";
  writeFile(tool, "binary", 0755);

  proc.entry(300, statLine(300, "Foo", 'S', 0, 50), foo);                // application, started later
  proc.entry(200, statLine(200, "a) b (c", 'S', 0, 50), bar);            // same start: pid decides
  proc.entry(100, statLine(100, "Foo", 'S', 0, 90), foo);                // started last
  proc.entry(101, statLine(101, "Foo", 'Z', 0, 10), foo);                // zombie
  proc.entry(102, std::nullopt, foo);                                     // half-written: no stat
  proc.entry(103, statLine(103, "Foo", 'S', 0, 10).substr(0, 40), foo);  // half-written: truncated
  proc.entry(104, statLine(104, "kworker/0:1", 'I', 0x00200000, 1), std::nullopt);  // kernel thread
  proc.entry(105, statLine(105, "Foo", 'S', 0x00200000, 1), foo);        // kernel-thread flag
  proc.entry(106, statLine(106, "plain-tool", 'S', 0, 1), tool);         // not in a bundle
  proc.entry(107, statLine(999, "Foo", 'S', 0, 1), foo);                 // stat of another pid
  makeFolders(proc.root() + "/self");
  makeFolders(proc.root() + "/sys");

  BundleIdentifierCache cache;
  ProcReader reader(proc.root());
  auto apps = reader.scanApplications(cache);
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
  EXPECT_FALSE(reader.executable(104));
}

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
  struct timespec later[2] = {{0, UTIME_NOW}, {::time(nullptr) + 5, 0}};
  ::utimensat(AT_FDCWD, (bundle + "/Contents/Info.plist").c_str(), later, 0);
  EXPECT_EQ(cache.identifier(bundle), "com.example.Renamed");
  ::unlink((bundle + "/Contents/Info.plist").c_str());
  EXPECT_EQ(cache.identifier(bundle), std::nullopt);
}
