// Browguard as a user runs it (installed bundle, its log file, GSettings through the keyfile
// backend, a virtual X server, the default mirroring processes): how fast a capture tool started
// while the browser runs dies, and Browguard's own CPU and memory while waiting for the browser and
// while protecting it (its kill loop and mirroring worker both poll).
//
//   build/bench/captureguard/browguard_bench BUILD_DIR [seconds-per-phase] [launches]   (60, 50)
//
// Latency is from the tool's spawn to its death as its parent sees it (waitpid), beside the
// reference of the same program spawned with an immediate exit; the launches are made twice, on the
// machine as it is and beside a storm of process starts (/bin/true as fast as it can). CPU is Browguard's user+system time
// over each phase as a percentage of one core, from the tick-sampled user+system times and from the
// scheduler's exact run times (the samples charge a whole tick to a thread that happens to run when
// it falls, which overstates threads that wake often and run briefly); memory is its resident set at the end of the phase
// and its peak.
#include "bench/captureguard/guard_bench_support.h"

using namespace guardbench;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const auto run = prepareRun(argc, argv, "Browguard");
  if (!run) return argc < 2 ? 2 : 1;
  const int seconds = run->seconds;
  const int count = run->count;
  const std::string& fixture = run->fixture;
  const std::string& work = run->work;
  const std::string& install = run->install;
  makeBundle(work + "/apps", "Chrome", "com.google.Chrome", fixture);
  // The capture tool has an identifier of its own (given in the policy), so that other guards
  // running on the machine leave it alone.
  makeBundle(work + "/apps", "Grab", "org.example.bench-capture", fixture);
  makeBundle(work + "/apps", "Plain", "org.example.plain", fixture);
  writeFile(work + "/settings.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>LogFile</key><string>" + work +
                "/browguard.log</string></dict></plist>\n");

  int display = 300 + static_cast<int>(::getpid() % 300);
  while (fs::exists("/tmp/.X" + std::to_string(display) + "-lock")) ++display;
  const std::string name = ":" + std::to_string(display);
  const pid_t xvfb = spawn("/usr/bin/Xvfb", {name, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, {});
  std::vector<pid_t> started{xvfb};
  auto cleanup = [&] {
    for (pid_t pid : started) ::kill(pid, SIGKILL);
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
  auto logHas = [&](const std::string& text) { return readFile(work + "/browguard.log").find(text) != std::string::npos; };

  int ignored = 0;
  auto quick = env;
  quick["FIXTURE_LIFETIME"] = "0";
  const auto reference = launches(work + "/apps/Plain.app/Contents/MacOS/Plain", count, quick, ignored);

  const pid_t browguard = spawn(install + "/Browguard.app/Contents/MacOS/Browguard",
                                {R"({"captureList":["org.example.bench-capture"]})"}, env);
  started.push_back(browguard);
  if (!waitFor([&] { return logHas("server: started"); }, 30s)) {
    std::fprintf(stderr, "Browguard did not start\n");
    cleanup();
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const Phase waiting = measure(browguard, seconds);

  const pid_t chrome = spawn(work + "/apps/Chrome.app/Contents/MacOS/Chrome", {}, env);
  started.push_back(chrome);
  if (!waitFor([&] { return logHas("sidecarKillStart in"); }, 30s)) {
    std::fprintf(stderr, "Browguard did not start protecting\n");
    cleanup();
    return 1;
  }
  const std::string grab = work + "/apps/Grab.app/Contents/MacOS/Grab";
  const Protecting figures = measureProtecting(browguard, grab, count, seconds, env);
  const std::string events = eventSourceLine(work + "/browguard.log");
  const auto& times = figures.times;
  const auto& stormTimes = figures.stormTimes;
  const Phase& protecting = figures.phase;
  const bool alive = ::waitpid(browguard, nullptr, WNOHANG) == 0;
  // Another program on the machine may end the browser: then the figures say nothing of Browguard.
  const bool disturbed = ::waitpid(chrome, nullptr, WNOHANG) == chrome;
  cleanup();
  const double machineForks = forksPerSecond(5);

  if (times.empty() || stormTimes.empty() || !alive) {
    std::fprintf(stderr, "no capture tool could be started, or Browguard ended\n");
    return 1;
  }
  if (disturbed) std::printf("DISTURBED: the browser was ended by another program\n");
  std::printf("as uid %u, %s\n", static_cast<unsigned>(::getuid()), events.c_str());
  printLaunches("Browguard", count, figures, reference);
  std::printf("Browguard over %d s (target: CPU <= 0.2%% of one core, RSS <= 10 MB):\n", seconds);
  for (const auto& [label, phase] : {std::pair{"waiting   ", waiting}, std::pair{"protecting", protecting}}) {
    std::printf("  %s  CPU %6.3f %% (scheduler %6.3f %%, main thread %6.3f %%)   RSS %6.1f MB   peak %6.1f MB\n", label,
                phase.cpuPercent, phase.scheduledPercent, phase.mainThreadPercent, phase.rssKb / 1024.0,
                phase.peakKb / 1024.0);
    printThreads(phase);
  }
  std::printf("  reference: the machine started %.0f processes per second meanwhile\n", machineForks);
  return 0;
}
