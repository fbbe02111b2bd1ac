#include "apps_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "platform/bundle.h"
#include "platform/run_loop.h"
#include "tests/support/test_paths.h"

extern char** environ;

namespace appstest {

std::string fixtureAppPath() { return testpaths::kFixtureApp; }

// Makes each parent before its child: for "/tmp/a" the first slash found is at 4, giving "/tmp",
// then npos makes substr() return the whole path and ends the loop. mkdir() results are ignored,
// so existing folders are fine.
void makeFolders(const std::string& path) {
  for (std::size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    ::mkdir(path.substr(0, pos).c_str(), 0755);
  }
}


// Keys and values go into the XML unescaped, so they must not contain & or <.
void writeInfoPlist(const std::string& bundlePath, const std::vector<std::pair<std::string, std::string>>& keys) {
  makeFolders(bundlePath + "/Contents");
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : keys) xml += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
  xml += "</dict>\n</plist>\n";
  writeFile(bundlePath + "/Contents/Info.plist", xml);
}

std::string makeFixtureBundle(const std::string& folder, const std::string& name,
                              const std::optional<std::string>& identifier, const std::string& executableName) {
  const std::string bundle = folder + "/" + name + ".app";
  const std::string exeName = executableName.empty() ? name : executableName;
  makeFolders(bundle + "/Contents/MacOS");
  std::vector<std::pair<std::string, std::string>> keys = {{"CFBundleExecutable", exeName}};
  if (identifier) keys.emplace_back("CFBundleIdentifier", *identifier);
  writeInfoPlist(bundle, keys);
  const std::string exe = bundle + "/Contents/MacOS/" + exeName;
  writeFile(exe, readFile(fixtureAppPath()), 0755);
  return exe;
}

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& extraEnvironment) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
  // Pointers are taken only once env is complete, because growing that vector would move its
  // strings; all and argv follow the same order.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
}

Child::~Child() { kill(); }

void Child::kill() {
  // Passing -1 to ::kill() would signal every process the user may signal, and 0 the caller's own
  // group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Keeps pid_, so that kill() can still reap the zombie.
void Child::killLeavingZombie() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  siginfo_t info{};
  // Wait until it is a zombie, without reaping it.
  ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
}

std::optional<char> processState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself hold parentheses, so the last one counts: in "7 (x)) S 1" it is at 5 and
  // the state at 7.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

bool isAlive(pid_t pid) {
  auto state = processState(pid);
  return state && *state != 'Z' && *state != 'X';
}

std::string executableOf(pid_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

std::vector<pid_t> allProcesses() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Drops names such as "self", which parse to 0, and digits followed by other text.
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

std::vector<pid_t> processesUnder(const std::string& path) {
  // The added slash keeps "/a/bc" from counting as under "/a/b".
  const std::string folder = path.ends_with("/") ? path : path + "/";
  std::vector<pid_t> found;
  for (pid_t pid : allProcesses()) {
    const std::string exe = executableOf(pid);
    if ((exe == path || exe.starts_with(folder)) && isAlive(pid)) found.push_back(pid);
  }
  return found;
}

void killEverythingUnder(const std::string& folder) {
  for (pid_t pid : processesUnder(folder)) ::kill(pid, SIGKILL);
}

bool runLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool done = condition();
  if (done) return true;
  platform::RepeatingTimer timer(0.01, [&] {
    // The condition is tested before the deadline, so one that turns true on the last tick still
    // counts.
    done = condition();
    if (done || std::chrono::steady_clock::now() >= deadline) platform::RunLoop::quit();
  });
  platform::RunLoop::run();
  timer.invalidate();
  return done;
}

// Each NUL ends an entry: "a\0\0b\0" gives "a", "" and "b", with no empty entry after the last
// NUL. Text without a final NUL keeps its last piece.
std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return parts;
}

std::optional<std::string> applicationRunningOutside(const std::string& root, const std::vector<std::string>& identifiers) {
  for (pid_t pid : allProcesses()) {
    const std::string path = executableOf(pid);
    if (path.empty() || path.rfind(root + "/", 0) == 0) continue;
    const auto bundle = platform::bundlePathOfExecutable(path);
    if (!bundle) continue;
    const auto identifier = platform::infoPlistString(*bundle, "CFBundleIdentifier");
    for (const auto& wanted : identifiers) {
      if (identifier == wanted) return wanted + " already runs on this machine: " + path;
    }
  }
  return std::nullopt;
}

}  // namespace appstest
