// Shotblock as a user runs it (installed bundle, its log file, GSettings through the keyfile
// backend, a virtual X server): how fast a capture tool started while protecting dies, and
// Shotblock's own CPU and memory while idle and while protecting.
//
//   build/bench/captureguard/shotblock_bench BUILD_DIR [seconds-per-phase] [launches]   (60, 50)
//
// Latency is from the tool's spawn to its death as its parent sees it (waitpid), beside the
// reference of the same program spawned with an immediate exit (what exec and reaping cost alone);
// the launches are made twice, on the machine as it is and beside a storm of process starts (a
// loop executing /bin/true as fast as it can). CPU is Shotblock's user+system time over each phase
// as a percentage of one core, from the tick-sampled times and from the scheduler's exact run
// times; memory is its resident set at the end of the phase and its peak.
#include <memory>

#include "bench/captureguard/guard_bench_support.h"
#include "captureguard/guard_timer.h"
#include "platform/run_loop.h"
#include "platform/scheduler.h"

namespace {

using namespace guardbench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The reference of the idle phase: a process with the platform's main loop and timers at the guard's
// intervals (0.4, 0.5, 0.33, 0.51 and 0.5 s) and tolerance that do nothing, i.e. what the wake-ups
// alone cost.
pid_t startTimerReference() {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::vector<std::unique_ptr<captureguard::GuardTimer>> timers;
  for (double interval : {0.4, 0.5, 0.33, 0.51, 0.5}) {
    timers.push_back(std::make_unique<captureguard::GuardTimer>(platform::Scheduler::shared(), interval, [] {}));
  }
  platform::RunLoop::run();
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto run = prepareRun(argc, argv, "Shotblock");
  if (!run) return argc < 2 ? 2 : 1;
  const int seconds = run->seconds;
  const int count = run->count;
  const std::string& fixture = run->fixture;
  const std::string& work = run->work;
  const std::string& install = run->install;
  makeBundle(install, "Tendril", "com.kalvori.Tendril", fixture);
  // The protected application and the capture tool have identifiers of their own (given in the
  // policy), so that other guards running on the machine leave them alone.
  makeBundle(work + "/apps", "Protected", "org.example.bench-protected", fixture);
  makeBundle(work + "/apps", "Grab", "org.example.bench-capture", fixture);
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

  const pid_t shotblock =
      spawn(install + "/Shotblock.app/Contents/MacOS/Shotblock",
            {R"({"protectList":["org.example.bench-protected"],"captureList":["org.example.bench-capture"]})"}, env);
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

  const pid_t protectedApp = spawn(work + "/apps/Protected.app/Contents/MacOS/Protected", {}, env);
  started.push_back(protectedApp);
  if (!waitFor([&] { return logHas("ProtectApp is Running"); }, 30s)) {
    std::fprintf(stderr, "Shotblock did not start protecting\n");
    cleanup();
    return 1;
  }
  const std::string grab = work + "/apps/Grab.app/Contents/MacOS/Grab";
  const Protecting figures = measureProtecting(shotblock, grab, count, seconds, env);
  const std::string events = eventSourceLine(work + "/shotblock.log");
  const auto& times = figures.times;
  const auto& stormTimes = figures.stormTimes;
  const Phase& protecting = figures.phase;
  // Another program on the machine may end the protected application (or Shotblock): then the
  // figures say nothing about Shotblock.
  const bool disturbed = ::waitpid(protectedApp, nullptr, WNOHANG) == protectedApp || ::waitpid(shotblock, nullptr, WNOHANG) == shotblock;
  cleanup();
  const double machineForks = forksPerSecond(5);

  if (times.empty() || stormTimes.empty()) {
    std::fprintf(stderr, "no capture tool could be started\n");
    return 1;
  }
  if (disturbed) std::printf("DISTURBED: the protected application or Shotblock was ended by another program\n");
  std::printf("as uid %u, %s\n", static_cast<unsigned>(::getuid()), events.c_str());
  printLaunches("Shotblock", count, figures, reference);
  std::printf("Shotblock over %d s (target: CPU <= 0.1%% of one core, RSS <= 10 MB):\n", seconds);
  for (const auto& [label, phase] : {std::pair{"idle      ", idle}, std::pair{"protecting", protecting}}) {
    std::printf("  %s  CPU %6.3f %% (scheduler %6.3f %%, main thread %6.3f %%)   RSS %6.1f MB   peak %6.1f MB\n", label,
                phase.cpuPercent, phase.scheduledPercent, phase.mainThreadPercent, phase.rssKb / 1024.0,
                phase.peakKb / 1024.0);
    printThreads(phase);
  }
  std::printf("  reference: a main loop with five timers at the guard's intervals and tolerance that do nothing: CPU %6.3f %% "
              "(scheduler %6.3f %%)\n",
              timersPercent, idle.referenceScheduledPercent);
  std::printf("  reference: the machine started %.0f processes per second meanwhile (each one an event the\n"
              "  application table reads; other work on the machine shows here)\n", machineForks);
  return 0;
}
