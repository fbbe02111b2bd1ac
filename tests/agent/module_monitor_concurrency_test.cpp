// The monitor's ticks on this thread while four other threads change ServerModule's fields and
// launch modules, as the web service's handlers do: real processes, real workspace, real files and
// process search (the ThreadSanitizer build checks the sharing).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "agent/module_monitor.h"
#include "agent/server_module.h"
#include "tests/agent/agent_test_services.h"
#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/fakes/fake_system_extension_manager.h"

namespace wardhost {

// Writes the fields a module-run request writes, and reaches the launcher's list entry point.
class MonitorConcurrencyPeer : public ServerModule {
 public:
  using ServerModule::ServerModule;
  using ServerModule::launchModuleByModuleList;
  void setWatermark(std::string policy) {
    std::lock_guard lock(mutex_);
    fields_.moduleList = {watermarkCode};
    fields_.watermarkPolicyString = std::move(policy);
  }
};

namespace {

TEST(ModuleMonitorConcurrency, TicksWhileHandlersLaunchAndWriteFields) {
  appstest::TempDir home;
  const std::string plugIns = home.path() + "/Library/Internet Plug-Ins";
  appstest::makeFolders(plugIns);
  appstest::makeFixtureBundle(plugIns, "Filigro", "com.kalvori.Filigro");
  appstest::makeFixtureBundle(plugIns, "Hostkeeper", "com.kalvori.watchModule");
  appstest::makeFixtureBundle(plugIns, "VigilAlert", "com.kalvori.VigilAlert");
  const std::string client = appstest::makeFixtureBundle(home.path() + "/clients", "Horizon", "com.vmware.horizon");
  // Every fixture process ends by itself soon; none is left behind.
  ::setenv("FIXTURE_LIFETIME", "0.3", 1);

  fakes::FakeSystemExtensionManager extensions;  // used by the ticking thread only
  test::TestAgentServices agent(platform::Workspace::shared(), platform::ProcessLauncher::shared(), extensions,
                                home.path(),
                                {.files = &platform::FileManager::shared(),
                                 .processSearch = &platform::ProcessSearch::shared()});
  agent.settings.applicationsDirectory = home.path() + "/Applications";
  appstest::makeFolders(agent.settings.applicationsDirectory + "/Wardhost.app/Contents/MacOS");
  appstest::writeFile(agent.settings.applicationsDirectory + "/Wardhost.app/Contents/MacOS/Wardhost", "", 0755);
  MonitorConcurrencyPeer module(agent.services);
  ModuleMonitor monitor(agent.services, module);

  constexpr int kHandlers = 4;
  constexpr int kRounds = 15;
  constexpr int kMinimumTicks = 10;
  std::atomic<int> failedLaunches{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> handlers;
  for (int h = 0; h < kHandlers; ++h) {
    handlers.emplace_back([&, h] {
      for (int i = 0; i < kRounds; ++i) {
        module.setWatermark("{\"handler\":" + std::to_string(h) + "}");
        if (module.launchModuleByModuleList() != 0) ++failedLaunches;
        module.isModuleRunning(ServerModule::watermarkCode);
        (void)module.fields();
      }
      ++finished;
    });
  }
  for (int tick = 0; tick < kMinimumTicks || finished < kHandlers; ++tick) {
    // Now and then a protected client for the enforcement to end.
    if (tick % 3 == 0) platform::ProcessLauncher::shared().launch(client, {});
    EXPECT_EQ(monitor.checkModuleState(), ModuleMonitor::Outcome::Continue);
  }
  for (auto& t : handlers) t.join();
  EXPECT_EQ(failedLaunches.load(), 0);
  // However fast the ticks above were, one sees a client eventually.
  platform::ProcessLauncher::shared().launch(client, {});
  EXPECT_TRUE(appstest::eventually([&] {
    monitor.checkModuleState();
    return !extensions.submitted.empty();
  }));

  for (const auto& app : platform::Workspace::shared().runningApplications()) {
    if (app.bundlePath.rfind(home.path(), 0) == 0) ::kill(app.pid, SIGKILL);
  }
  ::unsetenv("FIXTURE_LIFETIME");
}

}  // namespace
}  // namespace wardhost
