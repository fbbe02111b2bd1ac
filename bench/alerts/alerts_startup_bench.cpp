// Start-up time and memory of window programs: for each program, starts it `runs` times (after one
// unmeasured warm-up run) on the display named by DISPLAY, measures the time from the start to the
// mapping of its first top-level window (MapNotify of a window whose _NET_WM_PID is the program),
// reads its resident memory once the window has settled, and ends it with SIGTERM.
//
//   alerts_startup_bench <runs> <executable>...
//
// Prints, per program: median, minimum and maximum start-up time; the median CPU time the program
// used until then (on a loaded machine the wall time stretches, this does not); median resident and
// proportional memory; the highest peak resident memory seen.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Time a started program is given to map its window before the run counts as failed.
constexpr auto kMapDeadline = std::chrono::seconds(20);
// Time after mapping before memory is read: the first frames are drawn by then.
constexpr auto kSettle = std::chrono::milliseconds(500);

struct Run {
  double startupMs = 0;
  double cpuMs = 0;  // of the program itself until its window was mapped: what the load of others does not stretch
  double rssMb = 0;
  double pssMb = 0;
  double peakMb = 0;
};

// A "Key:   1234 kB" line of a /proc file, in MB.
double procKb(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  return 0;
}

// Time the process has run on a CPU, from /proc/<pid>/schedstat (nanoseconds, all threads).
double cpuMsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double nanoseconds = 0;
  in >> nanoseconds;
  return nanoseconds / 1e6;
}

long windowPid(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data && count == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

bool runOnce(Display* display, const std::string& executable, Run& run) {
  while (XPending(display)) {
    XEvent stale;
    XNextEvent(display, &stale);
  }
  std::vector<char*> argv{const_cast<char*>(executable.c_str()), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  if (posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", executable.c_str());
    return false;
  }
  bool mapped = false;
  while (!mapped && Clock::now() - start < kMapDeadline) {
    if (!XPending(display)) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, 20);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify && windowPid(display, event.xmap.window) == pid) {
      run.startupMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      run.cpuMs = cpuMsOf(pid);
      mapped = true;
    }
  }
  if (mapped) {
    std::this_thread::sleep_for(kSettle);
    const std::string proc = "/proc/" + std::to_string(pid);
    run.rssMb = procKb(proc + "/status", "VmRSS:");
    run.peakMb = procKb(proc + "/status", "VmHWM:");
    run.pssMb = procKb(proc + "/smaps_rollup", "Pss:");
  } else {
    std::fprintf(stderr, "%s mapped no window within %lld s\n", executable.c_str(),
                 static_cast<long long>(kMapDeadline.count()));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return mapped;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <runs> <executable>...\n", argv[0]);
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display (DISPLAY)\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  std::printf("%-16s %8s %8s %8s %9s %9s %9s %9s   (%d runs after one warm-up)\n", "program", "median", "min", "max",
              "cpu", "rss", "pss", "peak rss", runs);
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string executable = argv[i];
    Run warmUp;
    runOnce(display, executable, warmUp);
    std::vector<double> startup, cpu, rss, pss;
    double peak = 0;
    for (int n = 0; n < runs; ++n) {
      Run run;
      if (!runOnce(display, executable, run)) {
        ++failures;
        continue;
      }
      startup.push_back(run.startupMs);
      cpu.push_back(run.cpuMs);
      rss.push_back(run.rssMb);
      pss.push_back(run.pssMb);
      peak = std::max(peak, run.peakMb);
    }
    if (startup.empty()) continue;
    const std::string name = executable.substr(executable.find_last_of('/') + 1);
    std::printf("%-16s %5.0f ms %5.0f ms %5.0f ms %6.0f ms %6.1f MB %6.1f MB %6.1f MB\n", name.c_str(), median(startup),
                *std::min_element(startup.begin(), startup.end()), *std::max_element(startup.begin(), startup.end()),
                median(cpu), median(rss), median(pss), peak);
  }
  XCloseDisplay(display);
  return failures == 0 ? 0 : 1;
}
