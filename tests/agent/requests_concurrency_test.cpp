// The four module routes on four threads at once, one of them waiting for a slow administration
// server, while the main thread runs the one-second monitor's tick: run under ThreadSanitizer, it
// shows the ServerModule's fields are only touched under its lock, and that the waiting request
// holds up neither the other routes nor the tick.
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "agent/module_monitor.h"
#include "agent/server_module.h"
#include "tests/agent/admin_stand_in.h"
#include "tests/agent/agent_test_services.h"
#include "tests/support/fakes/fakes.h"
#include "tests/support/test_support.h"

namespace wardhost {
namespace {

// Platform stand-ins that many threads may call at once.
class LockedWorkspace : public fakes::FakeWorkspace {
 public:
  // The overrides in these three classes take the lock and then call the fake's own method by its
  // qualified name, which keeps two threads out of its records. The mutex is not recursive, so a
  // fake's method that called another override while the lock is held would block.
  platform::RunningApplications runningApplications() override {
    std::lock_guard lock(mutex_);
    return FakeWorkspace::runningApplications();
  }
  std::optional<std::string> applicationPathForBundleIdentifier(const std::string& identifier) override {
    std::lock_guard lock(mutex_);
    return FakeWorkspace::applicationPathForBundleIdentifier(identifier);
  }
  platform::TerminateResult forceTerminate(const platform::RunningApplication& application) override {
    std::lock_guard lock(mutex_);
    return FakeWorkspace::forceTerminate(application);
  }

 private:
  std::mutex mutex_;
};

class LockedLauncher : public fakes::FakeLauncher {
 public:
  platform::LaunchResult launch(const std::string& path, const std::vector<std::string>& arguments,
                                platform::TerminationHandler onExit) override {
    std::lock_guard lock(mutex_);
    return FakeLauncher::launch(path, arguments, std::move(onExit));
  }
  platform::RunOutput runAndRead(const std::string& path, const std::vector<std::string>& arguments,
                                 std::optional<double> timeout) override {
    std::lock_guard lock(mutex_);
    return FakeLauncher::runAndRead(path, arguments, timeout);
  }
  int runShell(const std::string& command) override {
    std::lock_guard lock(mutex_);
    return FakeLauncher::runShell(command);
  }
  // Reads the size under the same lock as launch(), which may be adding an entry on another
  // thread.
  std::size_t launchCount() {
    std::lock_guard lock(mutex_);
    return launches.size();
  }

 private:
  std::mutex mutex_;
};

class LockedFiles : public fakes::FakeFiles {
 public:
  bool fileExists(const std::string& path) override {
    std::lock_guard lock(mutex_);
    return FakeFiles::fileExists(path);
  }
  std::optional<std::string> copyItem(const std::string& from, const std::string& to) override {
    std::lock_guard lock(mutex_);
    return FakeFiles::copyItem(from, to);
  }

 private:
  std::mutex mutex_;
};

TEST(RequestsConcurrency, FourRoutesAndTheTickShareTheServerModule) {
  if (!test::independentSealingAvailable()) GTEST_SKIP() << "the openssl command line with SEED is missing";
  testsupport::TempDir home;
  LockedWorkspace workspace;
  workspace.add("com.kalvori.Filigro");
  workspace.applicationPaths["us.zoom.xos"] = "/Applications/zoom.us.app";
  LockedLauncher launcher;
  fakes::FakeSystemExtensionManager extensions;
  LockedFiles files;
  files.existing.insert("/Applications/zoom.us.app");
  test::TestAgentServices agent(workspace, launcher, extensions, home.path(),
                                {.files = &files,
                                 .processSearch = &platform::ProcessSearch::shared(),
                                 .httpClient = &platform::http::HttpClient::shared()},
                                test::kAdminTestKey);
  agent.settings.challengeAddend = 1;
  ServerModule module(agent.services);
  ModuleMonitor monitor(agent.services, module);

  test::AdminStandIn slowServer;
  slowServer.answer(test::independentSeal(R"({"reason":{"UserGroup":{},"MacPelluxGroup":{"SetProtect":"00"}}})"),
                    std::chrono::milliseconds(1500));
  const std::string command = test::independentSeal(R"({"module":["pellux"],"pellux":{"e":1},"checkData":"1"})",
                                                    test::kAdminTestKey, false);
  const auto parse = [](const std::string& json) { return boost::json::parse(json).as_object(); };

  std::atomic<int> finished{0};
  std::atomic<int> othersDoneDuringWait{0};
  std::atomic<bool> waiting{false};
  std::vector<std::thread> threads;
  // One thread asks the slow server; while it waits, the other routes go on.
  threads.emplace_back([&] {
    waiting = true;
    const auto reply = module.receiveStartModuleData(parse(R"({"module":["brovex"],"admin":{"url":")" + slowServer.url() + "\"}}"));
    waiting = false;
    EXPECT_EQ(reply.at("result"), 1);
    ++finished;
  });
  const std::function<PolicyDictionary(int)> routes[] = {
      [&](int i) { return module.receiveStartModuleData(parse(R"({"module":["watermark"],"watermark":{"i":)" + std::to_string(i) + "}}")); },
      [&](int) { return module.serverEncData(PolicyDictionary{{"FullEncData", command}}); },
      [&](int i) { return module.receiveRunningCheckData(parse(i % 2 ? R"({"module":["watermark"]})" : "{}")); },
      [&](int) { return module.receiveProtectListInstallCheckData(parse(R"({"protectList":["us.zoom.xos"]})")); },
  };
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!waiting && finished == 0) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        const PolicyDictionary reply = routes[(t + i) % 4](i);
        EXPECT_TRUE(reply.contains("result"));
        if (waiting) ++othersDoneDuringWait;
      }
      ++finished;
    });
  }
  int ticks = 0;
  while (finished < 4) {
    monitor.checkModuleState();
    ++ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& thread : threads) thread.join();

  EXPECT_GT(ticks, 0);
  EXPECT_GT(othersDoneDuringWait, 0);
  EXPECT_EQ(slowServer.received().size(), 1u);
  EXPECT_GT(launcher.launchCount(), 0u);
}

}  // namespace
}  // namespace wardhost
