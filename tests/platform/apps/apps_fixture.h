// Helpers of the applications-and-processes tests: throw-away bundles holding the fixture
// application, children started by hand, and running the main loop. Folders, files and polling come
// from tests/support.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace appstest {

using namespace std::chrono_literals;

using testsupport::eventually;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

std::string fixtureAppPath();
void makeFolders(const std::string& path);
// Writes <bundle>/Contents/Info.plist with the given keys (string values).
void writeInfoPlist(const std::string& bundlePath, const std::vector<std::pair<std::string, std::string>>& keys);

// <folder>/<name>.app with the fixture as Contents/MacOS/<executableName> (default: name) and the
// identifier (none: no Info.plist key). Returns the executable's path.
std::string makeFixtureBundle(const std::string& folder, const std::string& name,
                              const std::optional<std::string>& identifier,
                              const std::string& executableName = "");

// A child started with posix_spawn (not through the platform launcher), killed and reaped on
// destruction unless released.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args = {},
        const std::vector<std::string>& extraEnvironment = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // SIGKILL and reap.
  void kill();
  // SIGKILL without reaping: the child stays a zombie until kill() or destruction.
  void killLeavingZombie();
  // Forgets the child (after the test reaped it itself), so that nothing is signalled later.
  void forget() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
};

// Whether a live (non-zombie) process has this pid.
bool isAlive(pid_t pid);
// The process state letter from /proc/<pid>/stat, or none when the entry is gone.
std::optional<char> processState(pid_t pid);
// The executable of a process, read from /proc ("" when it has ended or cannot be read).
std::string executableOf(pid_t pid);
// Every process in /proc, zombies included.
std::vector<pid_t> allProcesses();
// Running applications are machine-wide: another copy of a program running outside a test's root (a
// benchmark, a user's session) would answer for the test's own. The first of `identifiers` that a
// bundle application running outside `root` has, with its path; none when there is none.
std::optional<std::string> applicationRunningOutside(const std::string& root, const std::vector<std::string>& identifiers);
// Live processes whose executable is `path`, or lies under it when it names a folder, read from
// /proc (not from the running-applications table, which may not list a process started a moment
// ago).
std::vector<pid_t> processesUnder(const std::string& path);
// Sends SIGKILL to every process whose executable lies under `folder`.
void killEverythingUnder(const std::string& folder);

// Runs the main loop until `condition` holds or `timeout` passes; returns the condition.
bool runLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);

std::vector<std::string> splitNul(const std::string& text);

}  // namespace appstest
