// Wardhost: the agent. Builds the object graph, runs the launch sequence and the main loop.
#include <csignal>

#include "agent/app_delegate.h"
#include "common/shared_settings.h"
#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/scheduler.h"
#include "platform/settings.h"
#include "platform/user_trust_store.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const auto shared = wardhost::SharedSettings::read(platform::Settings::shared());
  platform::initLogging("Wardhost", shared.logging);
  // A background agent has no terminal to hang up on it, and no use for the user signals: they are
  // logged and otherwise ignored (SIGTERM and SIGINT end it).
  platform::RunLoop::handleSignal(SIGHUP, [] { platform::log("[Pellux Server] SIGHUP received; ignored"); });
  platform::RunLoop::handleSignal(SIGUSR1, [] { platform::log("[Pellux Server] SIGUSR1 received; ignored"); });

  const auto settings = wardhost::AgentSettings::read(platform::Settings::shared());
  if (auto missing = settings.missingDeploymentSettings()) platform::notice(*missing);
  const wardhost::SealingKeySource sealingKeys(settings.sealingKey);
  const wardhost::CryptoUtil crypto(sealingKeys);
  auto identity = platform::IdentitySources::system();
  identity.osMajorVersion = [version = settings.osMajorVersion] { return version; };
  // Never destroyed: its bus replies may arrive until the process ends. Held by a static so that it
  // stays reachable (and no leak checker takes it for one) after main returns.
  static platform::SystemExtensionManager* const extensionManager =
      platform::SystemExtensionManager::create(
          {.unit = settings.systemExtensionUnit, .installDirectory = settings.systemExtensionsDirectory})
          .release();
  auto& extensions = *extensionManager;
  const wardhost::AgentServices services{
      .workspace = platform::Workspace::shared(shared.workspace()),
      .launcher = platform::ProcessLauncher::shared(),
      .extensions = extensions,
      .crypto = crypto,
      .settings = settings,
      .files = platform::FileManager::shared(),
      .processSearch = platform::ProcessSearch::shared(),
      .identity = identity,
      .userTrust = platform::UserTrustStore::shared(),
      .desktopExtensions = platform::DesktopExtensions::shared(),
      .httpClient = platform::http::HttpClient::shared(),
      .servers = platform::http::ServerFactory::shared(),
      .scheduler = platform::Scheduler::shared(),
      .homeDirectory = platform::homeDirectory(),
      .resourcesPath = platform::mainBundle().resourcesPath,
      .bundleIdentifier = platform::mainBundle().identifier,
  };
  wardhost::ServerModule serverModule(services);
  wardhost::TelegraphObject serverLib(services, serverModule);
  wardhost::AppDelegate delegate(services, serverLib);

  delegate.applicationWillFinishLaunching();
  delegate.applicationDidFinishLaunching();
  platform::RunLoop::runUntilQuitSignal();
  delegate.applicationWillTerminate();
  return 0;
}
