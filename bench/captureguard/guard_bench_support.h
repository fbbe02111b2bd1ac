// Shared pieces of the capture guards' benchmarks: spawning with an environment, throw-away bundles,
// CPU and memory of a process from /proc, spawn-to-death times and percentiles.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/read_file.h"

extern char** environ;

namespace guardbench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The whole file (a log of the guard, a /proc entry), whatever its size; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  return platform::readFile(path, std::numeric_limits<std::size_t>::max()).value_or(std::string());
}
inline void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

inline pid_t spawn(const std::string& path, const std::vector<std::string>& args, const std::map<std::string, std::string>& extra) {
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

inline void makeBundle(const std::string& folder, const std::string& name, const std::string& identifier,
                const std::string& fixture) {
  const std::string bundle = folder + "/" + name + ".app";
  fs::create_directories(bundle + "/Contents/MacOS");
  writeFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" +
                name + "</string><key>CFBundleIdentifier</key><string>" + identifier + "</string></dict></plist>\n");
  fs::copy_file(fixture, bundle + "/Contents/MacOS/" + name, fs::copy_options::overwrite_existing);
  fs::permissions(bundle + "/Contents/MacOS/" + name, fs::perms(0755));
}

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// User+system clock ticks of a process (or, with `task`, of one of its threads).
inline long cpuTicks(pid_t pid, pid_t task = 0) {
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

// Nanoseconds on a CPU of all live threads of a process, as the scheduler counts them
// (/proc/PID/task/TID/schedstat). Unlike the tick-sampled user+system times it is exact for threads
// that wake often and run briefly.
inline long long scheduledNanoseconds(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(readFile((task.path() / "schedstat").string()));
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Per thread of a process: its name, nanoseconds on a CPU and times it was scheduled in
// (/proc/PID/task/TID/{comm,schedstat}).
struct ThreadTimes {
  std::string name;
  long long ns = 0;
  long long slices = 0;
};
inline std::map<pid_t, ThreadTimes> threadTimes(pid_t pid) {
  std::map<pid_t, ThreadTimes> threads;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadTimes times;
    times.name = readFile((task.path() / "comm").string());
    if (!times.name.empty() && times.name.back() == '\n') times.name.pop_back();
    std::istringstream in(readFile((task.path() / "schedstat").string()));
    long long waited = 0;
    if (!(in >> times.ns >> waited >> times.slices)) continue;
    threads[std::atoi(task.path().filename().c_str())] = times;
  }
  return threads;
}

// Processes the kernel has started since boot (machine-wide).
inline long processesStarted() {
  std::istringstream in(readFile("/proc/stat"));
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "processes" && in >> value) return value;
  }
  return 0L;
}

// A "VmRSS"-style field of /proc/PID/status, in kB.
inline long statusKb(pid_t pid, const std::string& key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

struct Phase {
  double cpuPercent;
  double scheduledPercent;   // the same from the scheduler's exact run times
  double mainThreadPercent;  // the timers, notifications and passes
  long rssKb;
  long peakKb;
  double referenceScheduledPercent = 0;  // the reference's scheduler run time, when one was given
  // Each thread alive over the whole phase, in thread-id order: its name, its share of one core from
  // the scheduler's run times, and how often per second it was scheduled in.
  struct Thread {
    pid_t tid;
    std::string name;
    double percent;
    double wakeupsPerSecond;
    bool main;
  };
  std::vector<Thread> threads;
  // Processes started machine-wide per second over the phase: the events the application table
  // reads, and a sign of other work on the machine.
  double machineForksPerSecond = 0;
};

// The per-thread lines of a phase.
inline void printThreads(const Phase& phase) {
  std::printf("      (the machine started %.1f processes per second meanwhile)\n", phase.machineForksPerSecond);
  for (const auto& thread : phase.threads) {
    std::printf("      thread %-7d %-12s %6.3f %%   %6.1f runs/s%s\n", thread.tid, thread.name.c_str(), thread.percent,
                thread.wakeupsPerSecond, thread.main ? "   (main)" : "");
  }
}
// Measures `pid` over `seconds`, and `reference` (when given) over the same time.
inline Phase measure(pid_t pid, int seconds, pid_t reference = 0, double* referencePercent = nullptr) {
  const long hz = sysconf(_SC_CLK_TCK);
  const long start = cpuTicks(pid);
  const long mainStart = cpuTicks(pid, pid);
  const long referenceStart = reference ? cpuTicks(reference) : 0;
  const long long scheduledStart = scheduledNanoseconds(pid);
  const long long referenceScheduledStart = reference ? scheduledNanoseconds(reference) : 0;
  const auto threadsStart = threadTimes(pid);
  const long forksStart = processesStarted();
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long forksEnd = processesStarted();
  const auto threadsEnd = threadTimes(pid);
  const long end = cpuTicks(pid);
  const long mainEnd = cpuTicks(pid, pid);
  const long referenceEnd = reference ? cpuTicks(reference) : 0;
  const long long scheduledEnd = scheduledNanoseconds(pid);
  const long long referenceScheduledEnd = reference ? scheduledNanoseconds(reference) : 0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  auto percent = [&](long ticks) { return 100.0 * static_cast<double>(ticks) / static_cast<double>(hz) / elapsed; };
  if (referencePercent) *referencePercent = percent(referenceEnd - referenceStart);
  auto scheduled = [&](long long ns) { return 100.0 * static_cast<double>(ns) / 1e9 / elapsed; };
  Phase phase{percent(end - start), scheduled(scheduledEnd - scheduledStart), percent(mainEnd - mainStart),
              statusKb(pid, "VmRSS"), statusKb(pid, "VmHWM"), scheduled(referenceScheduledEnd - referenceScheduledStart),
              {}, static_cast<double>(forksEnd - forksStart) / elapsed};
  for (const auto& [tid, times] : threadsEnd) {
    const auto before = threadsStart.find(tid);
    if (before == threadsStart.end()) continue;
    phase.threads.push_back({tid, times.name, scheduled(times.ns - before->second.ns),
                             static_cast<double>(times.slices - before->second.slices) / elapsed, tid == pid});
  }
  return phase;
}

// Processes the kernel started machine-wide per second (each is a process-connector event that
// Shotblock's application table reads).
inline double forksPerSecond(int seconds) {
  const long before = processesStarted();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return static_cast<double>(processesStarted() - before) / seconds;
}

inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::min<double>(values.size() - 1, std::ceil(p * values.size()) - 1));
  return values[index];
}

// Spawn-to-death times in milliseconds of `count` runs of `executable`; `killed` tells whether each
// ended by SIGKILL. A run still alive after `patience` is killed here and left out of the times
// (counted in `survived`): a guard that missed it, or whose protected application was ended by
// something else on the machine, does not hang the benchmark.
inline std::vector<double> launches(const std::string& executable, int count, const std::map<std::string, std::string>& env,
                             int& killed, int* survived = nullptr, std::chrono::milliseconds patience = 5s) {
  std::vector<double> times;
  killed = 0;
  if (survived) *survived = 0;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    const pid_t pid = spawn(executable, {}, env);
    if (pid < 0) continue;
    int status = 0;
    // The pidfd turns readable when the process ends: waited on with a time limit.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = true;
    if (pidfd >= 0) {
      pollfd exited{pidfd, POLLIN, 0};
      ended = ::poll(&exited, 1, static_cast<int>(patience.count())) > 0;
      ::close(pidfd);
    }
    if (ended) ::waitpid(pid, &status, 0);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (survived) ++*survived;
    } else {
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed;
    }
    // Launches apart, as a user starts tools: each comes after a quiet spell.
    std::this_thread::sleep_for(200ms);
  }
  return times;
}

// A storm of process starts beside the measurement: a child that forks and executes /bin/true as
// fast as it can until it is killed. Each start is three process-connector events (fork, exec,
// exit) that the guard's application table has to read.
inline pid_t startStorm() {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  char truePath[] = "/bin/true";
  char* argv[] = {truePath, nullptr};
  for (;;) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execv(truePath, argv);
      ::_exit(127);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
}
inline void stopStorm(pid_t storm) {
  if (storm <= 0) return;
  ::kill(storm, SIGKILL);
  ::waitpid(storm, nullptr, 0);
}

// A guard's benchmark run: its arguments, and a throw-away home with the built guard installed.
struct Run {
  int seconds = 60;  // per measured phase
  int count = 50;    // launches per series
  std::string fixture;  // the fixture application, installed under other names
  std::string work;     // the throw-away folder (home, apps)
  std::string install;  // <work>/home/Library/Internet Plug-Ins, holding <program>.app
};
// Reads "BUILD_DIR [seconds-per-phase] [launches]" and installs `program` from the build's root;
// none (after saying why on stderr) when the arguments or the build are not usable.
inline std::optional<Run> prepareRun(int argc, char** argv, const std::string& program) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUILD_DIR [seconds-per-phase] [launches]\n", argv[0]);
    return std::nullopt;
  }
  const std::string build = fs::canonical(argv[1]).string();
  Run run;
  run.seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  run.count = argc > 3 ? std::atoi(argv[3]) : 50;
  const std::string plugins = build + "/root/Library/Internet Plug-Ins";
  run.fixture = build + "/tests/platform/apps/apps_fixture_app";
  for (const auto& need : {plugins + "/" + program + ".app", run.fixture}) {
    if (!fs::exists(need)) {
      std::fprintf(stderr, "missing %s: build %s and apps_fixture_app first\n", need.c_str(), program.c_str());
      return std::nullopt;
    }
  }
  std::string name = program;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string pattern = "/tmp/" + name + "-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  run.work = pattern;
  run.install = run.work + "/home/Library/Internet Plug-Ins";
  fs::create_directories(run.install);
  fs::create_directories(run.work + "/apps");
  fs::copy(plugins + "/" + program + ".app", run.install + "/" + program + ".app", fs::copy_options::recursive);
  return run;
}

// What a guard does once it protects: `count` launches of `tool`, the guard's CPU and memory over
// `seconds`, then `count` launches beside a storm of process starts.
struct Protecting {
  std::vector<double> times, stormTimes;
  int killed = 0, survived = 0, stormKilled = 0, stormSurvived = 0;
  Phase phase;
  double stormForks = 0;
};
inline Protecting measureProtecting(pid_t guard, const std::string& tool, int count, int seconds,
                                    const std::map<std::string, std::string>& env) {
  // Protection has just begun: the guard saves and empties the screenshot shortcuts (with the
  // keyfile backend, each write replaces and syncs a file), which holds its main thread for tens of
  // milliseconds on a loaded disk. Tools are launched once that has settled, as in use.
  std::this_thread::sleep_for(1s);
  Protecting figures;
  figures.times = launches(tool, count, env, figures.killed, &figures.survived);
  figures.phase = measure(guard, seconds);
  const pid_t storm = startStorm();
  std::this_thread::sleep_for(1s);
  figures.stormForks = forksPerSecond(2);
  figures.stormTimes = launches(tool, count, env, figures.stormKilled, &figures.stormSurvived);
  stopStorm(storm);
  return figures;
}

// The line in which the guard's application table said where its process events come from (the
// kernel's process connector, Vigil's event socket, or none), from the guard's log.
inline std::string eventSourceLine(const std::string& log) {
  const std::string text = readFile(log);
  const auto at = text.find("[Workspace] process events: ");
  if (at == std::string::npos) return "(not logged)";
  return text.substr(at, text.find('\n', at) - at);
}

// The launch lines of a guard's report.
inline void printLaunches(const char* guard, int count, const Protecting& f, const std::vector<double>& reference) {
  std::printf("capture tool spawn to death, %d launches while protecting (%d killed by SIGKILL, %d alive after 5 s):\n",
              count, f.killed, f.survived);
  std::printf("  %-15s median %7.2f ms   p99 %7.2f ms   max %7.2f ms   (target: median <= 10, p99 <= 50)\n", guard,
              percentile(f.times, 0.5), percentile(f.times, 0.99), percentile(f.times, 1.0));
  std::printf("  under a storm   median %7.2f ms   p99 %7.2f ms   max %7.2f ms   (%.0f process starts/s; %d killed, %d alive after 5 s)\n",
              percentile(f.stormTimes, 0.5), percentile(f.stormTimes, 0.99), percentile(f.stormTimes, 1.0), f.stormForks,
              f.stormKilled, f.stormSurvived);
  std::printf("  reference exit  median %7.2f ms   p99 %7.2f ms   (the same program exiting at once)\n",
              percentile(reference, 0.5), percentile(reference, 0.99));
}

}  // namespace guardbench
