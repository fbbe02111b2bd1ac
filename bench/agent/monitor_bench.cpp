// The agent's one-second module-state tick, and the idle agent's CPU.
//
//   agent_monitor_bench [--processes N] [--ticks N] [--idle-seconds N] [--agent PATH]
//
// 1. The tick (ModuleMonitor::checkModuleState) over the live platform, on the main loop as in the
//    agent, with the agent's logging into a log file and the extension stand-in answering each
//    activation request: CPU of the main thread per tick (the tick itself, and the tick together
//    with the loop's work it causes), median and 90th percentile, for
//      - nothing to do: the agent installed, its watchdog running ("Safe" every tick);
//      - a protected client running and the sentinel installed and running.
//    The machine is filled to about N processes (default 300) with sleeping processes first.
// 2. The built agent (default build/root/Applications/Wardhost.app) started on a temporary root and
//    left idle with its tick running: its CPU over --idle-seconds (default 60; 0 skips it).
//
// Standard output carries the tick's print lines; the figures go to standard error.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/module_monitor.h"
#include "agent/server_module.h"
#include "common/shared_settings.h"
#include "platform/linux/apps/linux_system_extension.h"
#include "platform/linux/apps/proc_reader.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/scheduler.h"
#include "platform/settings.h"
#include "platform/user_trust_store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kVigil = "com.kalvori.localwardhost.Vigil";

double threadCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

void writeInfoPlist(const std::string& bundle, const std::string& identifier, const std::string& executable) {
  writeText(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
            "<key>CFBundleExecutable</key><string>" + executable + "</string>"
            "<key>CFBundleShortVersionString</key><string>4.71</string>"
            "<key>CFBundleVersion</key><string>4.71</string></dict></plist>\n");
}

// A bundle whose executable is a copy of /bin/sleep. Returns the executable.
std::string sleeperBundle(const std::string& bundle, const std::string& identifier, const std::string& executable) {
  writeInfoPlist(bundle, identifier, executable);
  const std::string exe = bundle + "/Contents/MacOS/" + executable;
  fs::create_directories(fs::path(exe).parent_path());
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  return exe;
}

class Children {
 public:
  ~Children() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  pid_t start(const std::string& exe, std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 0;
    pids_.push_back(pid);
    return pid;
  }
  // A child that was reaped already.
  void forget(pid_t pid) { std::erase(pids_, pid); }
  void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::erase(pids_, pid);
  }

 private:
  std::vector<pid_t> pids_;
};

struct Figures {
  double median = 0;
  double p90 = 0;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

// Runs `ticks` ticks on the main loop, 5 ms apart, after 5 warm-up ticks. Per tick: the tick's own
// CPU, and the main thread's CPU from one tick to the next (the loop's work in between included).
// A tick counts only when `valid` (called around it, outside the measured time) holds before and
// after it; invalid ticks are run again.
std::pair<Figures, Figures> measureTicks(wardhost::ModuleMonitor& monitor, int ticks,
                                         const std::function<bool()>& valid = [] { return true; }) {
  std::vector<double> own, withLoop;
  int done = 0;
  double lastEnd = 0;
  platform::RepeatingTimer timer(0.005, [&] {
    const double checkStart = threadCpuMicros();
    const bool validBefore = valid();
    const double start = threadCpuMicros();
    monitor.checkModuleState();
    const double end = threadCpuMicros();
    if (done >= 5 && validBefore && valid()) {
      own.push_back(end - start);
      withLoop.push_back(end - lastEnd - (start - checkStart));
    }
    lastEnd = threadCpuMicros();
    if (++done >= 5 && own.size() == static_cast<std::size_t>(ticks)) platform::RunLoop::quit();
  });
  platform::RunLoop::run();
  return {figures(own), figures(withLoop)};
}

// The run time of each thread of `pid` in seconds, to the nanosecond (the scheduler's account in
// /proc/PID/task/TID/schedstat). /proc/PID/stat counts in clock ticks of 10 ms, too coarse for an
// idle process; it serves as a cross-check.
std::map<pid_t, double> threadRunSeconds(pid_t pid) {
  std::map<pid_t, double> threads;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) threads[static_cast<pid_t>(std::stol(task.path().filename()))] = static_cast<double>(ns) / 1e9;
  }
  return threads;
}

double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t processes = 300;
  int ticks = 2000;
  double idleSeconds = 60;
  std::string agentBundle = "build/root/Applications/Wardhost.app";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--processes")) processes = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--ticks")) ticks = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--idle-seconds")) idleSeconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--agent")) agentBundle = argv[i + 1];
  }

  char pattern[] = "/tmp/wardhost-monitor-bench-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  const std::string home = root + "/home";
  const std::string plugIns = home + "/Library/Internet Plug-Ins";
  const std::string apps = root + "/Applications";
  const std::string installDir = root + "/SystemExtensions";
  writeText(root + "/settings.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>LogFile</key><string>" + root + "/bench.log</string>"
            "<key>ApplicationsDirectory</key><string>" + apps + "</string>"
            "<key>SystemExtensionsDirectory</key><string>" + installDir + "</string></dict></plist>\n");
  ::setenv("WARDHOST_PREFERENCES", (root + "/settings.plist").c_str(), 1);
  platform::initLogging("Wardhost", wardhost::SharedSettings::read(platform::Settings::shared()).logging);

  Children children;
  for (std::size_t now = platform::apps::ProcReader().pids().size(); now < processes; ++now) {
    children.start("/bin/sleep", {"3600"});
  }

  // The agent installed, with the sentinel in its bundle; the watchdog running.
  const std::string host = apps + "/Wardhost.app";
  writeText(host + "/Contents/MacOS/Wardhost", "", 0755);
  const std::string bundledVigil = host + "/Contents/Library/SystemExtensions/" + kVigil + ".systemextension";
  sleeperBundle(bundledVigil, kVigil, kVigil);
  const std::string watchdog = sleeperBundle(plugIns + "/Hostkeeper.app", "com.kalvori.watchModule", "Hostkeeper");
  children.start(watchdog, {"3600"});

  platform::apps::SystemExtensionOptions extensionOptions;
  extensionOptions.hostBundlePath = host;
  extensionOptions.installDirectory = installDir;
  platform::apps::LinuxSystemExtensionManager extensions(extensionOptions);
  const auto settings = wardhost::AgentSettings::read(platform::Settings::shared());
  const wardhost::SealingKeySource keys(std::nullopt);
  const wardhost::CryptoUtil crypto(keys);
  const auto identity = platform::IdentitySources::system();
  const wardhost::AgentServices services{
      .workspace = platform::Workspace::shared(),
      .launcher = platform::ProcessLauncher::shared(),
      .extensions = extensions,
      .crypto = crypto,
      .settings = settings,
      .files = platform::FileManager::shared(),
      .processSearch = platform::ProcessSearch::shared(),
      .identity = identity,
      .userTrust = platform::UserTrustStore::shared(),
      .desktopExtensions = platform::DesktopExtensions::shared(),
      .httpClient = platform::http::HttpClient::shared(),
      .servers = platform::http::ServerFactory::shared(),
      .scheduler = platform::Scheduler::shared(),
      .homeDirectory = home,
      .resourcesPath = host + "/Contents/Resources",
  };
  wardhost::ServerModule module(services);
  wardhost::ModuleMonitor monitor(services, module);
  const std::size_t running = platform::apps::ProcReader().pids().size();

  const auto idle = measureTicks(monitor, ticks);
  std::fprintf(stderr, "%zu processes, %d ticks each, main-thread CPU per tick (median / p90)\n", running, ticks);
  std::fprintf(stderr, "  nothing to do (watchdog safe)       tick %6.1f / %6.1f us   with loop %6.1f / %6.1f us\n",
               idle.first.median, idle.first.p90, idle.second.median, idle.second.p90);
  // The parts every tick pays for, measured alone the same way.
  const auto part = [&](auto work) {
    std::vector<double> samples;
    for (int i = 0; i < 200; ++i) {
      const double start = threadCpuMicros();
      work();
      samples.push_back(threadCpuMicros() - start);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return figures(samples).median;
  };
  const double recentList = part([] { platform::Workspace::shared().recentApplications(); });
  const double snapshot = part([] { platform::Workspace::shared().runningApplications(); });
  const double logLine = part([] { platform::log("[Pellux Server] checkModuleState - Safe"); });
  const double fileCheck = part([&] { platform::FileManager::shared().fileExists(monitor.paths().stopMarker); });
  // The floor of this way of measuring on this machine: the cheapest system call.
  const double syscall = part([] { ::getppid(); });
  std::fprintf(stderr,
               "    of which: the recent list %.1f us (a fresh snapshot: %.1f us), one log line %.1f us, "
               "one file check %.1f us; "
               "reference: getppid() %.1f us (medians)\n",
               recentList, snapshot, logLine, fileCheck, syscall);

  // A protected client, and the sentinel installed (as an activation leaves it) and running.
  const std::string client = sleeperBundle(root + "/clients/Horizon.app", "com.vmware.horizon", "Horizon");
  pid_t clientPid = children.start(client, {"3600"});
  children.start(sleeperBundle(installDir + "/" + kVigil + ".systemextension", kVigil, kVigil), {"3600"});
  const auto clientListed = [] {
    return !platform::Workspace::shared().runningApplicationsWithBundleIdentifier("com.vmware.horizon").empty();
  };
  while (!clientListed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Bundles written moments ago are read anew each time (their file times are too fresh to trust);
  // an installed extension is older than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Another agent running as root on this machine (a test) ends protected clients it finds without
  // its own sentinel. Ticks during which the client was not running do not count; it is started
  // again, and counts once the tick's snapshot can hold it (events reach the table within 50 ms).
  int restarts = 0;
  Clock::time_point listedSince = Clock::now();
  const auto clientRuns = [&] {
    int status = 0;
    if (::waitpid(clientPid, &status, WNOHANG) == 0) return Clock::now() >= listedSince;
    children.forget(clientPid);
    clientPid = children.start(client, {"3600"});
    listedSince = Clock::now() + std::chrono::milliseconds(100);
    ++restarts;
    return false;
  };
  const auto guarded = measureTicks(monitor, ticks, clientRuns);
  std::fprintf(stderr, "  protected client, sentinel running  tick %6.1f / %6.1f us   with loop %6.1f / %6.1f us\n",
               guarded.first.median, guarded.first.p90, guarded.second.median, guarded.second.p90);
  if (restarts > 0) std::fprintf(stderr, "    (the client was ended %d times by another program and started again)\n", restarts);
  // This monitor ends the client only when it does not see the sentinel.
  platform::flushLogs();
  std::ifstream logFile(root + "/bench.log");
  const std::string logText((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  if (logText.find("forceTerminate protectApp") != std::string::npos) {
    std::fprintf(stderr, "  (the client was ended: the sentinel was not seen, the figures are not valid)\n");
  }

  if (idleSeconds > 0) {
    // The built agent from a copy of its bundle, as installed, idle with its tick running.
    const std::string idleRoot = root + "/idle";
    fs::create_directories(idleRoot + "/Applications");
    fs::create_directories(idleRoot + "/home");
    fs::copy(agentBundle, idleRoot + "/Applications/Wardhost.app", fs::copy_options::recursive);
    fs::remove_all(idleRoot + "/Applications/Wardhost.app/Contents/Library/SystemExtensions");
    writeText(idleRoot + "/settings.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>LogFile</key><string>" + idleRoot + "/agent.log</string>"
              "<key>ServicePort</key><integer>52799</integer>"
              "<key>ApplicationsDirectory</key><string>" + idleRoot + "/Applications</string>"
              "<key>SystemExtensionsDirectory</key><string>" + idleRoot + "/SystemExtensions</string>"
              "</dict></plist>\n");
    ::setenv("WARDHOST_PREFERENCES", (idleRoot + "/settings.plist").c_str(), 1);
    ::setenv("HOME", (idleRoot + "/home").c_str(), 1);
    const pid_t agent = children.start(idleRoot + "/Applications/Wardhost.app/Contents/MacOS/Wardhost", {});
    std::this_thread::sleep_for(std::chrono::seconds(3));  // started and ticking
    const double before = processCpuSeconds(agent);
    const auto runBefore = threadRunSeconds(agent);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const auto runAfter = threadRunSeconds(agent);
    const double cpu = processCpuSeconds(agent) - before;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double run = 0;
    std::string perThread;
    for (const auto& [tid, seconds] : runAfter) {
      const auto earlier = runBefore.find(tid);
      const double used = seconds - (earlier == runBefore.end() ? 0 : earlier->second);
      run += used;
      if (used * 1e3 >= 0.5) {
        std::ifstream comm("/proc/" + std::to_string(agent) + "/task/" + std::to_string(tid) + "/comm");
        std::string name;
        std::getline(comm, name);
        perThread += "  " + name + "[" + std::to_string(tid) + "] " + std::to_string(static_cast<int>(used * 1e3 + 0.5)) + " ms";
      }
    }
    std::fprintf(stderr, "idle agent over %.0f s: %.1f ms CPU = %.3f%% of one core (in clock ticks: %.0f ms = %.3f%%)\n",
                 wall, run * 1e3, 100 * run / wall, cpu * 1e3, 100 * cpu / wall);
    std::fprintf(stderr, "  threads (main first):%s\n", perThread.c_str());
    children.stop(agent);
  }
  platform::flushLogs();
  fs::remove_all(root);
  return 0;
}
