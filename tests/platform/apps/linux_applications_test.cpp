// End to end on a Linux desktop: a copy of a small program named as a screenshot tool, started
// while one named as a protected remote-desktop client runs, is seen by the watermark's and the
// capture guard's checks over the real running-application list.
#include <gtest/gtest.h>

#include <algorithm>

#include "apps_fixture.h"
#include "captureguard/capture_lists.h"
#include "platform/linux/apps/linux_workspace.h"
#include "platform/linux_applications.h"
#include "watermark/app/overlay_support.h"
#include "watermark/policy_data.h"

using namespace appstest;
using platform::apps::LinuxWorkspace;
using platform::apps::WorkspaceOptions;

TEST(LinuxApplications, AScreenshotToolBesideAProtectedClientIsSeenByTheWatermarkAndTheCaptureGuard) {
  TempDir dir;
  makeFolders(dir.path() + "/bin");
  auto copy = [&](const std::string& name) {
    writeFile(dir.path() + "/bin/" + name, readFile(fixtureAppPath()), 0755);
    return std::make_unique<Child>(dir.path() + "/bin/" + name, std::vector<std::string>{},
                                   std::vector<std::string>{"FIXTURE_RECORD_DIR=" + dir.path()});
  };
  // The capture guard's lists with their Linux members, lower-cased as the guard compares them.
  auto captureTools = captureguard::addCaptureAppList();
  for (auto& id : platform::linuxCaptureApplications()) captureTools.push_back(id);
  captureguard::convertUppercaseToLowercase(captureTools);
  // The overlay's protect list when its policy names none.
  const std::vector<std::string> protectAppList{watermark::kDefaultProtectedApp};

  for (auto source : {WorkspaceOptions::EventSource::Automatic, WorkspaceOptions::EventSource::ProcScan}) {
    WorkspaceOptions options;
    options.eventSource = source;
    LinuxWorkspace workspace(options);
    SCOPED_TRACE(workspace.usesProcessConnector() ? "event-fed" : "scan");
    auto client = copy("vmware-view");
    auto tool = copy("gnome-screenshot");
    const auto find = [&](pid_t pid) -> std::optional<platform::RunningApplication> {
      for (const auto& app : workspace.runningApplications()) {
        if (app.pid == pid) return app;
      }
      return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return find(client->pid()) && find(tool->pid()); }));
    const auto clientEntry = find(client->pid());
    const auto toolEntry = find(tool->pid());
    ASSERT_TRUE(clientEntry && toolEntry);
    EXPECT_EQ(clientEntry->bundleIdentifier, "com.vmware.horizon");
    EXPECT_EQ(toolEntry->bundleIdentifier, "org.gnome.Screenshot");

    // Only this test's processes: other tests on the machine may run protected clients meanwhile.
    const pid_t clientPid = client->pid(), toolPid = tool->pid();
    const auto ours = [&] {
      platform::RunningApplications apps;
      for (const auto& app : workspace.runningApplications()) {
        if (app.pid == clientPid || app.pid == toolPid) apps.push_back(app);
      }
      return apps;
    };
    EXPECT_TRUE(watermark::protectedAppRunning(ours(), protectAppList));
    EXPECT_TRUE(captureguard::listContains(captureTools, *toolEntry));
    EXPECT_FALSE(captureguard::listContains(captureTools, *clientEntry));

    client->kill();
    EXPECT_TRUE(eventually([&] { return !watermark::protectedAppRunning(ours(), protectAppList); }));
  }
}
