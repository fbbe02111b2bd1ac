// Running-application snapshots with ~300 and ~2000 processes on the machine, beside `pgrep -x`
// over the same processes, and the CPU a process spends taking a snapshot every 0.33 s.
//
//   apps_snapshot_bench [--cpu-seconds N]   (default 60; 0 skips the CPU measurement)
//
// The benchmark starts the sleeping processes itself (one in ten inside fake bundles, one in ten
// under the name of a known Linux executable), and ends and reaps them before it exits. Needs root
// for the event-fed table; without it only the /proc scan is measured. "first scan" is a scan by a
// new workspace: every process examined once (executable link, cgroup, .flatpak-info, stat), which
// is what the event-fed table spends per exec; later scans only look at what changed.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/apps/linux_workspace.h"
#include "platform/linux/apps/proc_reader.h"
#include "platform/process_launcher.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBundles = 20;

void mkdirs(const std::string& path) {
  for (std::size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    ::mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

double medianMicros(int repetitions, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class Sleepers {
 public:
  Sleepers() {
    char pattern[] = "/tmp/wardhost-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::string binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < kBundles; ++i) {
      const std::string name = "Bench" + std::to_string(i);
      const std::string bundle = dir_ + "/" + name + ".app/Contents";
      mkdirs(bundle + "/MacOS");
      std::ofstream(bundle + "/Info.plist")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
             "<string>com.example.bench" << i << "</string></dict></plist>\n";
      const std::string exe = bundle + "/MacOS/" + name;
      std::ofstream(exe, std::ios::binary) << binary;
      ::chmod(exe.c_str(), 0755);
      bundleExecutables_.push_back(exe);
    }
    // Known Linux executables (aliases of the built-in table), outside any bundle.
    for (const char* name : {"gnome-screenshot", "flameshot", "vmware-view", "obs"}) {
      const std::string exe = dir_ + "/" + name;
      std::ofstream(exe, std::ios::binary) << binary;
      ::chmod(exe.c_str(), 0755);
      aliasedExecutables_.push_back(exe);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Starts sleepers until the machine runs about `total` processes.
  void fillTo(std::size_t total) {
    std::size_t now = platform::apps::ProcReader().pids().size();
    for (; now < total; ++now) {
      const bool inBundle = pids_.size() % 10 == 0;
      const bool aliased = pids_.size() % 10 == 5;
      const std::string exe = inBundle  ? bundleExecutables_[pids_.size() / 10 % kBundles]
                              : aliased ? aliasedExecutables_[pids_.size() / 10 % aliasedExecutables_.size()]
                                        : "/bin/sleep";
      char arg0[] = "sleep";
      char arg1[] = "3600";
      char* argv[] = {inBundle || aliased ? const_cast<char*>(exe.c_str()) : arg0, arg1, nullptr};
      pid_t pid = 0;
      if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
  }

 private:
  std::string dir_;
  std::vector<std::string> bundleExecutables_;
  std::vector<std::string> aliasedExecutables_;
  std::vector<pid_t> pids_;
};

}  // namespace

int main(int argc, char** argv) {
  double cpuWindow = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--cpu-seconds") == 0) cpuWindow = std::atof(argv[i + 1]);
  }
  using platform::apps::LinuxWorkspace;
  using platform::apps::WorkspaceOptions;
  WorkspaceOptions scanOptions;
  scanOptions.eventSource = WorkspaceOptions::EventSource::ProcScan;
  LinuxWorkspace scan(scanOptions);
  std::optional<Sleepers> sleepers;
  sleepers.emplace();

  for (std::size_t total : {300u, 2000u}) {
    sleepers->fillTo(total);
    LinuxWorkspace table;  // built after the sleepers started: measures the steady state
    const std::size_t processes = platform::apps::ProcReader().pids().size();
    auto& launcher = platform::ProcessLauncher::shared();
    std::size_t matches = 0;
    const double pgrep = medianMicros(21, [&] {
      auto out = launcher.runAndRead("/usr/bin/pgrep", {"-x", "sleep"});
      matches = static_cast<std::size_t>(std::count(out.standardOutput.begin(), out.standardOutput.end(), '\n'));
    });
    std::size_t apps = 0;
    const double first = medianMicros(11, [&] {
      LinuxWorkspace fresh(scanOptions);
      apps = fresh.runningApplications().size();
    });
    // Steady state: a scan looks again at a process that is no application only while it is young.
    scan.runningApplications();
    std::this_thread::sleep_for(platform::apps::ScanMemo::kSettleTime + std::chrono::milliseconds(100));
    scan.runningApplications();
    const double scanned = medianMicros(21, [&] { apps = scan.runningApplications().size(); });
    std::printf("%zu processes (pgrep -x sleep: %zu, applications: %zu)\n", processes, matches, apps);
    std::printf("  pgrep -x            %10.1f us\n", pgrep);
    std::printf("  /proc first scan    %10.1f us  (%.1f us per process)\n", first, first / static_cast<double>(processes));
    std::printf("  /proc scan snapshot %10.1f us  (1/%.0f of pgrep)\n", scanned, pgrep / scanned);
    if (table.usesProcessConnector()) {
      table.runningApplications();
      const double fed = medianMicros(2001, [&] { apps = table.runningApplications().size(); });
      std::printf("  event-fed snapshot  %10.1f us  (1/%.0f of pgrep, %zu applications)\n", fed, pgrep / fed, apps);
    } else {
      std::printf("  event-fed snapshot: unavailable (%s)\n", table.connectorError().c_str());
    }
  }

  if (cpuWindow > 0) {
    // Back to about 300 processes: end the sleepers started for the 2000 case.
    sleepers.reset();
    sleepers.emplace();
    sleepers->fillTo(300);
    for (auto source : {WorkspaceOptions::EventSource::Automatic, WorkspaceOptions::EventSource::ProcScan}) {
      WorkspaceOptions options;
      options.eventSource = source;
      LinuxWorkspace workspace(options);
      const char* name = workspace.usesProcessConnector() ? "event-fed" : "/proc scan";
      const double cpuStart = cpuSeconds();
      const auto start = Clock::now();
      auto next = start;
      std::size_t snapshots = 0;
      while (Clock::now() - start < std::chrono::duration<double>(cpuWindow)) {
        workspace.runningApplications();
        ++snapshots;
        next += std::chrono::milliseconds(330);
        std::this_thread::sleep_until(next);
      }
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      const double cpu = cpuSeconds() - cpuStart;
      std::printf("%s, a snapshot every 0.33 s for %.0f s with %zu processes: %zu snapshots, "
                  "%.1f ms CPU = %.3f%% of one core\n",
                  name, wall, platform::apps::ProcReader().pids().size(), snapshots, cpu * 1e3, 100 * cpu / wall);
    }
  }
  return 0;
}
