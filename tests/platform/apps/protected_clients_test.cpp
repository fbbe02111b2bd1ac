// The protected remote-desktop clients as the alias table names them, walked row by row against
// every program that looks for them: the agent's enforcement ends the client, the sentinel's stop
// actions name its executable, and the watermark and the capture guard see it running when their
// policy names it. A client row added to the table is thus covered everywhere, or this fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/module_monitor.h"
#include "agent/server_module.h"
#include "captureguard/shotblock/shotblock_delegate.h"
#include "platform/linux/apps/app_identity.h"
#include "platform/linux_applications.h"
#include "sentinel/app_delegate.h"
#include "tests/agent/agent_test_services.h"
#include "tests/captureguard/guard_fakes.h"
#include "tests/support/fakes/fakes.h"
#include "watermark/app/overlay_support.h"
#include "watermark/app/filigro.h"
#include "watermark/policy_data.h"

namespace {

using Lines = std::vector<std::string>;

std::string upperCased(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The name a row's program runs under: a path key's file name, a name key itself.
std::string processName(std::string_view key) {
  const auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// The agent's monitor over fakes, the agent installed and the sentinel absent: each tick ends the
// protected clients it finds.
struct AgentRig {
  fakes::FakeWorkspace workspace;
  fakes::FakeLauncher launcher;
  fakes::FakeSystemExtensionManager extensions;
  fakes::FakeProcessSearch search;
  fakes::FakeFiles files;
  wardhost::test::TestAgentServices agent{workspace, launcher, extensions, "/home/u",
                                        {.files = &files, .processSearch = &search}};

  AgentRig() {
    agent.settings.applicationsDirectory = "/srv/Applications";
    files.existing = {"/srv/Applications/Wardhost.app/Contents/MacOS/Wardhost"};
  }
  // The identifiers one tick force-terminated.
  Lines terminatedByATick() {
    wardhost::ServerModule module(agent.services);
    wardhost::ModuleMonitor monitor(agent.services, module);
    monitor.checkModuleState();
    return workspace.terminatedIdentifiers();
  }
};

// Shotblock over fakes, started with `policy` as its argument.
struct ShotblockRig : guardtest::GuardFakes {
  std::unique_ptr<captureguard::CaptureServices> services;
  std::unique_ptr<shotblock::AppDelegate> delegate;

  explicit ShotblockRig(const std::string& policy) {
    const std::string install = "/home/u/Library/Internet Plug-Ins";
    workspace.add("com.kalvori.Shotblock", ::getpid());
    services.reset(new captureguard::CaptureServices(GuardFakes::services(
        "Shotblock", install, {install + "/Shotblock.app/Contents/MacOS/Shotblock", policy},
        [](std::chrono::milliseconds) {}, [] {})));
    delegate = std::make_unique<shotblock::AppDelegate>(*services);
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
  }
  // Whether the guard's protection check sees a protected application.
  bool protects() {
    delegate->checkProtectApp();
    return delegate->g_isProtectAppRunning;
  }
};

TEST(ProtectedClients, EveryClientRowIsFoundByEveryProgramThatLooksForClients) {
  platform::apps::ApplicationAliasTable table;
  for (const auto& alias : platform::builtInApplicationAliases()) table.add(alias.key, alias.identifier);
  watermark::PolicyEnvironment environment;
  environment.hostname = [] { return std::optional<std::string>("ws-042"); };
  const Lines stopNames = vigil::stopProcessNames();

  std::size_t rows = 0;
  for (const auto& row : platform::builtInApplicationAliases()) {
    if (row.role != platform::AliasRole::ProtectedClient) continue;
    ++rows;
    SCOPED_TRACE(std::string(row.key));
    const std::string identifier(row.identifier);

    // The platform identifies the client's program by this row, as it does a running process.
    const std::string* found = row.key.starts_with('/') ? table.forPath(row.key) : table.forName(row.key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, identifier);
    platform::RunningApplication client{.pid = 4242, .startTime = 1, .bundleIdentifier = identifier};

    // The agent ends the client while the sentinel is not installed.
    {
      AgentRig rig;
      rig.workspace.add(identifier);
      EXPECT_EQ(rig.terminatedByATick(), Lines{identifier}) << "agent";
    }

    // The sentinel's stop actions end the program by its name.
    EXPECT_NE(std::find(stopNames.begin(), stopNames.end(), processName(row.key)), stopNames.end()) << "sentinel";

    // The watermark shows while the client runs, with a policy that names it in any letter case,
    // and with no policy at all for its default client.
    {
      watermark::WatermarkPolicyData policy(filigro::kVariant.policy, environment);
      policy.setAdminWatermarkPolicy(boost::json::object{{"protectList", boost::json::array{upperCased(identifier)}}});
      EXPECT_TRUE(watermark::protectedAppRunning({client}, policy.protectAppList)) << "watermark";
      const watermark::WatermarkPolicyData unset(filigro::kVariant.policy, environment);
      EXPECT_EQ(watermark::protectedAppRunning({client}, unset.protectAppList),
                identifier == watermark::kDefaultProtectedApp)
          << "watermark without a policy";
    }

    // The capture guard protects while the client runs, with a policy that names it.
    {
      ShotblockRig rig(R"({"protectList":[")" + upperCased(identifier) + R"("]})");
      EXPECT_FALSE(rig.protects());
      rig.workspace.add(identifier);
      EXPECT_TRUE(rig.protects()) << "capture guard";
    }
  }
  EXPECT_EQ(platform::protectedClientIdentifiers(), (Lines{"com.vmware.horizon", "com.citrix.receiver.icaviewer.mac"}));
  EXPECT_GE(rows, 4u) << "the Horizon and Citrix clients' executables";
}

}  // namespace
