// Vigil's figures on the real program, run from an installed copy with its real logging:
// 1. From a SIGKILL of Filigro to both protected clients ended (median of N rounds), beside the
//    bench ending the same two clients itself (the floor of ending two processes).
// 2. The sentinel idle while the machine runs a fork/exec/exit storm (R short processes a second for
//    S seconds): its user and system CPU as a share of one core, its memory, and the events it lost;
//    then the same storm with eight subscribers of its event socket (as root, so each gets every
//    record), what they received and whether any was told of an overflow.
//
//   sudo build/bench/sentinel/sentinel_bench [build dir] [rounds] [storm seconds] [storm rate]
//
// It runs itself again in a pid namespace of its own (util-linux unshare) where the system allows
// one, so the sentinel sees only the bench's processes and its stop actions end nothing else.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/apps/sentinel_events.h"

#include "platform/process_search.h"
#include "platform/read_file.h"
#include "sentinel/app_delegate.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr const char* kIdentifier = "com.kalvori.localwardhost.Vigil";

std::string root;

// The whole file (the sentinel's log, a /proc entry), whatever its size; empty when it cannot be read.
std::string readAll(const std::string& path) {
  return platform::readFile(path, std::numeric_limits<std::size_t>::max()).value_or(std::string());
}

std::string exeOf(pid_t pid) {
  std::error_code error;
  auto path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : path.string();
}

// <folder>/<name>.app with a copy of sleep as its executable; returns the executable.
std::string bundle(const std::string& folder, const std::string& name) {
  const std::string exe = folder + "/" + name + ".app/Contents/MacOS/" + name;
  fs::create_directories(fs::path(exe).parent_path());
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  return exe;
}

// <folder>/<name>: a copy of sleep; returns its path.
std::string program(const std::string& folder, const std::string& name) {
  fs::create_directories(folder);
  fs::copy_file("/bin/sleep", folder + "/" + name, fs::copy_options::overwrite_existing);
  return folder + "/" + name;
}

pid_t spawn(const std::string& path, const std::vector<std::string>& args, const std::string& output = "/dev/null") {
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env1 = "WARDHOST_PREFERENCES=" + root + "/settings.plist";
  std::string env2 = "HOME=" + root + "/home";
  std::string env3 = "WARDHOST_EVENT_SOCKET=" + root + "/process-events.sock";
  std::vector<char*> envp{env1.data(), env2.data(), env3.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits until the child runs its own program.
bool running(pid_t pid, const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (exeOf(pid) == path) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Every event before this call has been handled once the sentinel logs a probe signal sent now.
bool handled(pid_t vigil, pid_t probe, const std::string& log) {
  const int before = countLines(readAll(log), "event signal : 28");
  for (int i = 0; i < 6000; ++i) {  // 30 s: loading the programs takes seconds on a busy machine
    if (i % 20 == 0) ::kill(probe, SIGWINCH);  // again, in case the sentinel was not listening yet
    if (countLines(readAll(log), "event signal : 28") > before) return true;
    if (::kill(vigil, 0) != 0) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

int pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

// Milliseconds until both processes have ended.
double untilEnded(int a, int b, Clock::time_point start) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  int left = 2;
  while (left > 0) {
    if (::poll(fds, 2, 2000) <= 0) return -1;
    for (auto& f : fds) {
      if (f.revents & POLLIN) {
        f.fd = -f.fd - 1;  // ignored from now on
        --left;
      }
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void reap(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct CpuTicks {
  long user = 0;
  long system = 0;
};
CpuTicks cpuOf(pid_t pid) {
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  CpuTicks ticks;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ticks.user = std::stol(field);
    if (i == 15) ticks.system = std::stol(field);
  }
  return ticks;
}

std::string statusField(pid_t pid, const std::string& key) {
  std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      auto value = line.substr(key.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  return "?";
}

std::string loadAverage() {
  std::istringstream in(readAll("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kMarker = "WARDHOST_SENTINEL_BENCH_NAMESPACE";
  if (::geteuid() == 0 && !std::getenv(kMarker) &&
      std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0) {
    ::setenv(kMarker, "1", 1);
    std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--pid"), const_cast<char*>("--fork"),
                            const_cast<char*>("--mount-proc"), const_cast<char*>("--kill-child")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
  }
  const std::string build = argc > 1 ? argv[1] : "build";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int stormSeconds = argc > 3 ? std::atoi(argv[3]) : 30;
  const int stormRate = argc > 4 ? std::atoi(argv[4]) : 1000;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "sentinel_bench: needs root (the sentinel loads eBPF programs)\n");
    return 2;
  }
  // The sentinel's stop actions end processes of these names machine-wide.
  std::vector<std::string> stopped = vigil::stopProcessNames();
  stopped.insert(stopped.end(), {"Filigro", "Shotblock"});
  for (const auto& name : stopped) {
    for (pid_t pid : platform::ProcessSearch::shared().findByName(name)) {
      std::fprintf(stderr, "sentinel_bench: %s runs (%d %s); the sentinel would end it: run the bench without it\n",
                   name.c_str(), pid, exeOf(pid).c_str());
      return 2;
    }
  }
  char pattern[] = "/tmp/vigil-bench.XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  root = pattern;
  const std::string log = root + "/vigil.log";
  fs::create_directories(root + "/home");
  {
    std::ofstream settings(root + "/settings.plist");
    settings << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             << "<key>LogFile</key><string>" << log << "</string>"
             << "<key>ApplicationsDirectory</key><string>" << root << "/Applications</string></dict></plist>\n";
  }
  const std::string installed = root + "/SystemExtensions/" + kIdentifier + ".systemextension";
  fs::create_directories(installed);
  fs::copy(build + "/root/Applications/Wardhost.app/Contents/Library/SystemExtensions/" + kIdentifier + ".systemextension",
           installed, fs::copy_options::recursive);

  const std::string probePath = bundle(root + "/probe", "Probe");
  const pid_t probe = spawn(probePath, {"100000"});
  const pid_t vigil = spawn(installed + "/Contents/MacOS/" + kIdentifier, {});
  int status = 0;
  if (!running(probe, probePath) || !handled(vigil, probe, log)) {
    std::fprintf(stderr, "sentinel_bench: the sentinel did not start:\n%s\n", readAll(log).c_str());
    ::kill(vigil, SIGKILL);
    ::kill(probe, SIGKILL);
    fs::remove_all(root);
    return 1;
  }
  std::printf("load average at start: %s (2 cores shared with other builds)%s\n", loadAverage().c_str(),
              std::getenv(kMarker) ? "; in a pid namespace of its own" : "");

  // 1. SIGKILL of Filigro to both protected clients ended.
  // The clients under their Linux executables' names, installed as plain programs.
  const std::string horizon = program(root + "/clients/bin", "vmware-view");
  const std::string citrix = program(root + "/clients/opt/Citrix/ICAClient", "wfica");
  const std::string agent = bundle(root + "/Applications", "Wardhost");
  const std::string filigro = bundle(root + "/home/Library/Internet Plug-Ins", "Filigro");
  std::vector<double> sentinelMs, floorMs;
  for (int round = 0; round < rounds; ++round) {
    for (bool bySentinel : {true, false}) {
      const pid_t h = spawn(horizon, {"1000"});
      const pid_t c = spawn(citrix, {"1000"});
      const pid_t a = spawn(agent, {"1000"});
      const pid_t f = spawn(filigro, {"1000"});
      if (!running(h, horizon) || !running(c, citrix) || !running(a, agent) || !running(f, filigro) ||
          !handled(vigil, probe, log)) {
        std::fprintf(stderr, "sentinel_bench: round %d did not start\n", round);
        return 1;
      }
      const int hfd = pidfd(h), cfd = pidfd(c);
      const auto start = Clock::now();
      if (bySentinel) {
        ::kill(f, SIGKILL);
      } else {
        ::kill(h, SIGTERM);
        ::kill(c, SIGTERM);
      }
      const double ms = untilEnded(hfd, cfd, start);
      (bySentinel ? sentinelMs : floorMs).push_back(ms);
      ::close(hfd);
      ::close(cfd);
      if (!bySentinel) {
        ::kill(f, SIGKILL);  // a forced end: the sentinel ends the agent and the (gone) clients
      }
      for (pid_t p : {h, c, a, f}) reap(p);
      handled(vigil, probe, log);  // the agent's end (ignored once) is handled before the next round
    }
  }
  auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("SIGKILL of Filigro -> both clients ended: median %.2f ms, worst %.2f ms (%d rounds; target: median <= 20 ms)\n",
              median(sentinelMs), worst(sentinelMs), rounds);
  std::printf("reference, the bench ending both clients itself: median %.2f ms, worst %.2f ms\n", median(floorMs),
              worst(floorMs));

  // 2. Idle during a fork/exec/exit storm, then the same with subscribers of the event socket.
  const long tick = ::sysconf(_SC_CLK_TCK);
  auto storm = [&](const char* label) {
    const std::string hwmBefore = statusField(vigil, "VmHWM");
    const CpuTicks before = cpuOf(vigil);
    const auto stormStart = Clock::now();
    long started = 0;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    const long stepNs = 1000000000L / std::max(1, stormRate);
    const std::string truePath = "/bin/true";
    while (Clock::now() - stormStart < std::chrono::seconds(stormSeconds)) {
      if (spawn(truePath, {}) > 0) ++started;
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      next.tv_nsec += stepNs;
      while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const double wall = std::chrono::duration<double>(Clock::now() - stormStart).count();
    handled(vigil, probe, log);
    const CpuTicks after = cpuOf(vigil);
    const double userPct = 100.0 * static_cast<double>(after.user - before.user) / static_cast<double>(tick) / wall;
    const double systemPct = 100.0 * static_cast<double>(after.system - before.system) / static_cast<double>(tick) / wall;
    const std::string text = readAll(log);
    std::printf("storm%s: %ld processes in %.1f s (%.0f a second; asked for %d)\n", label, started, wall,
                static_cast<double>(started) / wall, stormRate);
    std::printf("sentinel during the storm%s: user CPU %.2f%% of one core (target <= 1%%), system %.2f%%\n", label,
                userPct, systemPct);
    std::printf("sentinel memory: VmRSS %s, VmHWM %s (before the storm %s; target RSS <= 15 MB)\n",
                statusField(vigil, "VmRSS").c_str(), statusField(vigil, "VmHWM").c_str(), hwmBefore.c_str());
    std::printf("lost events logged: %d (target 0)\n", countLines(text, "events lost"));
  };
  storm("");

  constexpr int kSubscribers = 8;
  std::vector<std::unique_ptr<platform::apps::SentinelEvents>> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    std::string error;
    auto subscriber = platform::apps::SentinelEvents::open(root + "/process-events.sock", error);
    if (!subscriber) {
      std::fprintf(stderr, "sentinel_bench: no subscription to the event socket: %s\n", error.c_str());
      break;
    }
    subscribers.push_back(std::move(subscriber));
  }
  std::atomic<bool> stop{false};
  std::atomic<long> received{0}, overflows{0};
  std::thread reader([&] {
    std::vector<pollfd> fds;
    for (auto& subscriber : subscribers) fds.push_back({subscriber->fd(), POLLIN, 0});
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const auto result = subscribers[i]->drain([&](const platform::apps::ProcEvent&) { ++received; });
        if (result == platform::apps::ProcEventSource::DrainResult::Overflow) ++overflows;
      }
    }
  });
  storm(" with 8 subscribers");
  stop = true;
  reader.join();
  std::printf("the subscribers received %ld events (%.0f each), %ld overflow notices\n",
              received.load(), static_cast<double>(received.load()) / kSubscribers, overflows.load());
  subscribers.clear();
  std::printf("load average at end: %s\n", loadAverage().c_str());

  ::kill(vigil, SIGTERM);
  ::waitpid(vigil, &status, 0);
  ::kill(probe, SIGKILL);
  ::waitpid(probe, nullptr, 0);
  fs::remove_all(root);
  return 0;
}
