// Shotblock as a user runs it (installed bundle, its log file, GSettings through the keyfile
// backend, a virtual X server): how fast a capture tool started while protecting dies, and
// Shotblock's own CPU and memory while idle and while protecting.
//
//   build/bench/captureguard/shotblock_bench BUILD_DIR [seconds-per-phase] [launches]   (60, 50)
//
// Latency is from the tool's spawn to its death as its parent sees it (waitpid), beside the
// reference of the same program spawned with an immediate exit (what exec and reaping cost alone).
// CPU is Shotblock's user+system time over each phase as a percentage of one core; memory is its
// resident set at the end of the phase and its peak.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_loop.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

pid_t spawn(const std::string& path, const std::vector<std::string>& args, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void makeBundle(const std::string& folder, const std::string& name, const std::string& identifier,
                const std::string& fixture) {
  const std::string bundle = folder + "/" + name + ".app";
  fs::create_directories(bundle + "/Contents/MacOS");
  writeFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" +
                name + "</string><key>CFBundleIdentifier</key><string>" + identifier + "</string></dict></plist>\n");
  fs::copy_file(fixture, bundle + "/Contents/MacOS/" + name, fs::copy_options::overwrite_existing);
  fs::permissions(bundle + "/Contents/MacOS/" + name, fs::perms(0755));
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// User+system clock ticks of a process (or, with `task`, of one of its threads).
long cpuTicks(pid_t pid, pid_t task = 0) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + (task ? "/task/" + std::to_string(task) : "") + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A "VmRSS"-style field of /proc/PID/status, in kB.
long statusKb(pid_t pid, const std::string& key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

struct Phase {
  double cpuPercent;
  double mainThreadPercent;  // the timers, notifications and passes
  long rssKb;
  long peakKb;
};
// Measures `pid` over `seconds`, and `reference` (when given) over the same time.
Phase measure(pid_t pid, int seconds, pid_t reference = 0, double* referencePercent = nullptr) {
  const long hz = sysconf(_SC_CLK_TCK);
  const long start = cpuTicks(pid);
  const long mainStart = cpuTicks(pid, pid);
  const long referenceStart = reference ? cpuTicks(reference) : 0;
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long end = cpuTicks(pid);
  const long mainEnd = cpuTicks(pid, pid);
  const long referenceEnd = reference ? cpuTicks(reference) : 0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  auto percent = [&](long ticks) { return 100.0 * static_cast<double>(ticks) / static_cast<double>(hz) / elapsed; };
  if (referencePercent) *referencePercent = percent(referenceEnd - referenceStart);
  return {percent(end - start), percent(mainEnd - mainStart), statusKb(pid, "VmRSS"), statusKb(pid, "VmHWM")};
}

// The reference of the idle phase: a process with the platform's main loop and timers at the guard's
// intervals (0.4, 0.5, 0.33, 0.51 and 0.5 s) that do nothing, i.e. what the wake-ups alone cost.
pid_t startTimerReference() {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::vector<std::unique_ptr<platform::RepeatingTimer>> timers;
  for (double interval : {0.4, 0.5, 0.33, 0.51, 0.5}) {
    timers.push_back(std::make_unique<platform::RepeatingTimer>(interval, [] {}));
  }
  platform::RunLoop::run();
  ::_exit(0);
}

// Processes the kernel started machine-wide per second (each is a process-connector event that
// Shotblock's application table reads).
double forksPerSecond(int seconds) {
  auto forks = [] {
    std::istringstream in(readFile("/proc/stat"));
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == "processes" && in >> value) return value;
    }
    return 0L;
  };
  const long before = forks();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return static_cast<double>(forks() - before) / seconds;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::min<double>(values.size() - 1, std::ceil(p * values.size()) - 1));
  return values[index];
}

// Spawn-to-death times in milliseconds of `count` runs of `executable`; `killed` tells whether each
// ended by SIGKILL.
std::vector<double> launches(const std::string& executable, int count, const std::map<std::string, std::string>& env,
                             int& killed) {
  std::vector<double> times;
  killed = 0;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    const pid_t pid = spawn(executable, {}, env);
    if (pid < 0) continue;
    int status = 0;
    ::waitpid(pid, &status, 0);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed;
    // Launches apart, as a user starts tools: each comes after a quiet spell.
    std::this_thread::sleep_for(200ms);
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUILD_DIR [seconds-per-phase] [launches]\n", argv[0]);
    return 2;
  }
  const std::string build = fs::canonical(argv[1]).string();
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int count = argc > 3 ? std::atoi(argv[3]) : 50;
  const std::string plugins = build + "/root/Library/Internet Plug-Ins";
  const std::string fixture = build + "/tests/platform/apps/apps_fixture_app";
  for (const auto& need : {plugins + "/Shotblock.app", fixture}) {
    if (!fs::exists(need)) {
      std::fprintf(stderr, "missing %s: build Shotblock and apps_fixture_app first\n", need.c_str());
      return 1;
    }
  }

  char pattern[] = "/tmp/shotblock-bench-XXXXXX";
  const std::string work = ::mkdtemp(pattern);
  const std::string install = work + "/home/Library/Internet Plug-Ins";
  fs::create_directories(install);
  fs::create_directories(work + "/apps");
  fs::copy(plugins + "/Shotblock.app", install + "/Shotblock.app", fs::copy_options::recursive);
  makeBundle(install, "Tendril", "com.kalvori.Tendril", fixture);
  makeBundle(work + "/apps", "Horizon", "com.vmware.horizon", fixture);
  makeBundle(work + "/apps", "Grab", "com.apple.grab", fixture);
  makeBundle(work + "/apps", "Plain", "org.example.plain", fixture);
  writeFile(work + "/settings.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>LogFile</key><string>" + work +
                "/shotblock.log</string></dict></plist>\n");

  int display = 300 + static_cast<int>(::getpid() % 300);
  while (fs::exists("/tmp/.X" + std::to_string(display) + "-lock")) ++display;
  const std::string name = ":" + std::to_string(display);
  const pid_t xvfb = spawn("/usr/bin/Xvfb", {name, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, {});
  std::vector<pid_t> started{xvfb};
  auto cleanup = [&] {
    for (pid_t pid : started) ::kill(pid, SIGKILL);
    // Shotblock started its companion itself: end what still runs from the work folder.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const auto exe = fs::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe.string().rfind(work + "/", 0) == 0) ::kill(std::atoi(entry.path().filename().c_str()), SIGKILL);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    fs::remove_all(work);
  };
  if (!waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 20s)) {
    std::fprintf(stderr, "Xvfb did not start\n");
    cleanup();
    return 1;
  }

  const std::map<std::string, std::string> env{{"HOME", work + "/home"},
                                               {"WARDHOST_PREFERENCES", work + "/settings.plist"},
                                               {"DISPLAY", name},
                                               {"GSETTINGS_BACKEND", "keyfile"},
                                               {"XDG_CONFIG_HOME", work + "/config"},
                                               {"XDG_STATE_HOME", work + "/state"},
                                               {"FIXTURE_RECORD_DIR", work}};
  auto logHas = [&](const std::string& text) { return readFile(work + "/shotblock.log").find(text) != std::string::npos; };

  // The reference: the same program exiting at once (exec, exit and reaping alone).
  int ignored = 0;
  auto quick = env;
  quick["FIXTURE_LIFETIME"] = "0";
  const auto reference = launches(work + "/apps/Plain.app/Contents/MacOS/Plain", count, quick, ignored);

  const pid_t shotblock = spawn(install + "/Shotblock.app/Contents/MacOS/Shotblock", {}, env);
  started.push_back(shotblock);
  if (!waitFor([&] { return logHas("Final protectAppList"); }, 30s)) {
    std::fprintf(stderr, "Shotblock did not start\n");
    cleanup();
    return 1;
  }
  std::this_thread::sleep_for(2s);  // the companion is started and settles
  const pid_t timers = startTimerReference();
  started.push_back(timers);
  double timersPercent = 0;
  const Phase idle = measure(shotblock, seconds, timers, &timersPercent);

  const pid_t horizon = spawn(work + "/apps/Horizon.app/Contents/MacOS/Horizon", {}, env);
  started.push_back(horizon);
  if (!waitFor([&] { return logHas("ProtectApp is Running"); }, 30s)) {
    std::fprintf(stderr, "Shotblock did not start protecting\n");
    cleanup();
    return 1;
  }
  int killed = 0;
  const auto times = launches(work + "/apps/Grab.app/Contents/MacOS/Grab", count, env, killed);
  const Phase protecting = measure(shotblock, seconds);
  cleanup();
  const double machineForks = forksPerSecond(5);

  if (times.empty()) {
    std::fprintf(stderr, "no capture tool could be started\n");
    return 1;
  }
  std::printf("capture tool spawn to death, %d launches while protecting (%d killed by SIGKILL):\n", count, killed);
  std::printf("  Shotblock       median %7.2f ms   p99 %7.2f ms   max %7.2f ms   (target: median <= 10, p99 <= 50)\n",
              percentile(times, 0.5), percentile(times, 0.99), percentile(times, 1.0));
  std::printf("  reference exit  median %7.2f ms   p99 %7.2f ms   (the same program exiting at once)\n",
              percentile(reference, 0.5), percentile(reference, 0.99));
  std::printf("Shotblock over %d s (target: CPU <= 0.1%% of one core, RSS <= 10 MB):\n", seconds);
  for (const auto& [label, phase] : {std::pair{"idle      ", idle}, std::pair{"protecting", protecting}}) {
    std::printf("  %s  CPU %6.3f %% (main thread %6.3f %%)   RSS %6.1f MB   peak %6.1f MB\n", label, phase.cpuPercent,
                phase.mainThreadPercent, phase.rssKb / 1024.0, phase.peakKb / 1024.0);
  }
  std::printf("  reference: a main loop with five timers at the guard's intervals that do nothing: CPU %6.3f %%\n",
              timersPercent);
  std::printf("  reference: the machine started %.0f processes per second meanwhile (each one an event the\n"
              "  application table reads; other work on the machine shows here)\n", machineForks);
  return 0;
}
