// Wardhost: the agent. Builds the object graph, runs the launch sequence and the main loop.
#include <csignal>

#include "agent/app_delegate.h"
#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/settings.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  platform::initLogging("Wardhost");

  const platform::Settings& settings = platform::Settings::shared();
  wardhost::TelegraphConfig config;
  config.resourcesPath = platform::mainBundle().resourcesPath;
  config.tlsPassphrase = settings.tlsPassphrase();
  config.port = static_cast<std::uint16_t>(settings.servicePort());

  wardhost::AppDelegate delegate(std::move(config));
  delegate.applicationWillFinishLaunching();
  delegate.applicationDidFinishLaunching();

  platform::RunLoop::runUntilQuitSignal();
  delegate.applicationWillTerminate();
  return 0;
}
