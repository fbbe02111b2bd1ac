// A program that logs the way the tests need, through initLogging() and the settings named by
// WARDHOST_PREFERENCES (LogFile set):
//
//   log_probe burst <tag> <count>          burstText(tag, i) on burstChannel(i), i = 0..count-1, then
//                                          returns from main()
//   log_probe serve                        "ready", then a thread prints "tick <n>" until SIGTERM or
//                                          SIGINT ends runUntilQuitSignal(); then "stopped after <n>"
//   log_probe trickle <count> <gap> <quiet> "line <i>" every <gap> ms, after <quiet> ms "last", then
//                                          waits without flushing until killed
//   log_probe crash <abort|segv>           "doomed <i>" for i = 0..499, then crashes
//   log_probe fork                         "before fork", a child that prints "child" and exits, then
//                                          "forked <child pid>"
//   log_probe flush <count>                "line <i>" for i = 0..count-1, flushLogs(), then _exit(0),
//                                          which skips the flush at normal exit
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/shared_settings.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "probe_lines.h"

namespace {

void burst(const std::string& tag, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string text = logprobe::burstText(tag, i);
    const std::string_view channel = logprobe::burstChannel(i);
    if (channel == "log") {
      platform::log(text);
    } else if (channel == "os_log") {
      platform::os_log(text, "com.kalvori.probe", "burst");
    } else {
      platform::print(text);
    }
  }
}

int serve() {
  std::atomic<bool> stop{false};
  long printed = 0;
  std::thread ticker([&] {
    while (!stop.load()) {
      for (int i = 0; i < 50; ++i) platform::print("tick " + std::to_string(printed++));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  platform::print("ready");
  platform::RunLoop::runUntilQuitSignal();
  stop = true;
  ticker.join();
  platform::print("stopped after " + std::to_string(printed));
  return 0;
}

[[noreturn]] void trickle(int count, int gapMs, int quietMs) {
  for (int i = 0; i < count; ++i) {
    platform::print("line " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
  platform::print("last");
  for (;;) pause();
}

[[noreturn]] void crash(const std::string& how) {
  for (int i = 0; i < 500; ++i) platform::print("doomed " + std::to_string(i));
  if (how == "segv") {
    // A real fault (not a sent signal), at an address nothing maps.
    volatile std::uintptr_t unmapped = 16;
    *reinterpret_cast<volatile int*>(unmapped) = 1;
  }
  std::abort();
}

int forkChild() {
  platform::print("before fork");
  const pid_t child = fork();
  if (child == 0) {
    platform::print("child");
    std::exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  platform::print("forked " + std::to_string(child));
  return 0;
}

[[noreturn]] void flushThenVanish(int count) {
  for (int i = 0; i < count; ++i) platform::print("line " + std::to_string(i));
  platform::flushLogs();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  platform::initLogging("log_probe", wardhost::SharedSettings::read(platform::Settings::shared()).logging);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "burst" && argc == 4) burst(argv[2], std::atoi(argv[3]));
  if (mode == "serve") return serve();
  if (mode == "trickle" && argc == 5) trickle(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "crash" && argc == 3) crash(argv[2]);
  if (mode == "fork") return forkChild();
  if (mode == "flush" && argc == 3) flushThenVanish(std::atoi(argv[2]));
  return 0;
}
