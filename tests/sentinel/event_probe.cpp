// A subscriber of Vigil's event socket for the tests, run as the user under test.
//   event_probe events PATH [STALL_MS]  prints "connected" (or "error: <why>"), waits STALL_MS
//                                       without reading, then one line per event: "exec PID",
//                                       "exit PID", "fork PID PARENT", "overflow", and "ended"
//                                       when the sentinel goes.
//   event_probe workspace                the running-application table of this user, as the
//                                       programs have it: prints "sentinel 1" or "sentinel 0"
//                                       whenever it starts or stops reading the socket.
// Both run until SIGTERM and then exit normally, so that queued log lines are written.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/shared_settings.h"
#include "platform/linux/apps/linux_workspace.h"
#include "platform/linux/apps/sentinel_events.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onTerm(int) { g_stop = 1; }

int events(const std::string& path, int stallMilliseconds) {
  std::string error;
  auto source = platform::apps::SentinelEvents::open(path, error);
  if (!source) {
    std::printf("error: %s\n", error.c_str());
    return 2;
  }
  std::printf("connected\n");
  for (int waited = 0; waited < stallMilliseconds && !g_stop; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  using Event = platform::apps::ProcEvent;
  using Result = platform::apps::ProcEventSource::DrainResult;
  while (!g_stop) {
    pollfd p{source->fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const Result result = source->drain([](const Event& event) {
      switch (event.type) {
        case Event::Type::Exec: std::printf("exec %d\n", event.tgid); break;
        case Event::Type::Exit: std::printf("exit %d\n", event.tgid); break;
        case Event::Type::Fork: std::printf("fork %d %d\n", event.tgid, event.parentTgid); break;
      }
    });
    if (result == Result::Overflow) std::printf("overflow\n");
    if (result == Result::Failed) {
      std::printf("ended\n");
      break;
    }
  }
  return 0;
}

int workspace() {
  platform::initLogging("event_probe", wardhost::SharedSettings::read(platform::Settings::shared()).logging);
  platform::apps::LinuxWorkspace table;
  int shown = -1;
  while (!g_stop) {
    table.runningApplications();
    const int now = table.usesSentinelEvents() ? 1 : 0;
    if (now != shown) {
      std::printf("sentinel %d\n", shown = now);
      std::fflush(stdout);  // the log set-up buffers standard output
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  platform::flushLogs();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction action {};
  action.sa_handler = onTerm;
  ::sigaction(SIGTERM, &action, nullptr);
  if (argc >= 3 && std::strcmp(argv[1], "events") == 0) return events(argv[2], argc >= 4 ? std::atoi(argv[3]) : 0);
  if (argc >= 2 && std::strcmp(argv[1], "workspace") == 0) return workspace();
  std::fprintf(stderr, "usage: event_probe events PATH [STALL_MS] | event_probe workspace\n");
  return 64;
}
