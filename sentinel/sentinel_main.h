// The object graph of Vigil, built in one place: the live event source, process search and
// launcher, the settings (ApplicationsDirectory, AgentUnit), its own user id, and the delegate;
// then the event socket that serves the source's launch records to the users' programs.
#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/event_socket.h"
#include "platform/log.h"
#include "platform/process_events.h"
#include "platform/process_launcher.h"
#include "platform/process_search.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "platform/user_units.h"
#include "common/shared_settings.h"
#include "sentinel/app_delegate.h"

namespace vigil {

inline int runSentinelProgram(std::string_view programName) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto shared = wardhost::SharedSettings::read(platform::Settings::shared());
  platform::initLogging(programName, shared.logging);
  auto events = platform::ProcessEventSource::create({sentinel::kFiligro, sentinel::kShotblock, sentinel::kWardhost});
  sentinel::SentinelServices services{
      .events = *events,
      .processSearch = platform::ProcessSearch::shared(),
      .launcher = platform::ProcessLauncher::shared(),
      .signalProcess = platform::signalProcess,
      .applicationsDirectory = shared.applicationsDirectory,
      .uid = ::geteuid(),
      .agentUnit = platform::serviceUnitSetting(
          platform::Settings::shared(), "AgentUnit",
          "starting the agent's executable instead (only for an agent of Vigil's own user)"),
      .systemctlPath = platform::systemctlPath(),
      .userName = platform::userNameOf,
  };
  AppDelegate delegate(services);
  if (!delegate.start()) return 1;
  platform::EventSocketServer::Options socketOptions{.path = platform::EventSocketServer::defaultPath()};
  // Tests shrink the subscribers' queues to make one overflow.
  if (const char* records = std::getenv("WARDHOST_EVENT_QUEUE_RECORDS"); records && std::atoi(records) > 0) {
    socketOptions.queueRecords = static_cast<std::size_t>(std::atoi(records));
  }
  std::string reason;
  auto eventSocket = platform::EventSocketServer::start(events->launchRecords(), socketOptions, &reason);
  if (eventSocket) {
    platform::os_log("[Vigil_Log] launch events served on " + socketOptions.path);
  } else {
    platform::os_log("[Vigil_Log] launch events not served (" + reason + ")");
  }
  platform::RunLoop::runUntilQuitSignal();
  eventSocket.reset();
  delegate.stop();
  return 0;
}

}  // namespace vigil
