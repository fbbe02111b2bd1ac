// ExtensionManager over the system extension as a systemd unit, against a stand-in for systemd on
// a private bus: the installed check parses the listing the unit's state gives, and the pending
// request clears once the unit is active.
#include <gtest/gtest.h>

#include "agent/extension_manager.h"
#include "platform/linux/apps/systemd_system_extension.h"
#include "tests/platform/apps/apps_fixture.h"
#include "tests/platform/apps/systemd_bus.h"

namespace wardhost {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnit = "wardhost-vigil.service";

TEST(ExtensionManagerOverSystemd, InstalledOnceTheUnitIsEnabledAndActive) {
  appstest::TempDir dir;
  const std::string host = dir.path() + "/Wardhost.app";
  const std::string vigil = host + "/Contents/Library/SystemExtensions/" + kVigilIdentifier + ".systemextension";
  appstest::makeFolders(vigil + "/Contents/MacOS");
  appstest::writeInfoPlist(vigil, {{"CFBundleIdentifier", kVigilIdentifier},
                                   {"CFBundleShortVersionString", "4.71"},
                                   {"CFBundleVersion", "4.71"}});
  appstest::SystemdBus bus;
  bus.startSystemd({{kUnit, "enabled", "inactive", 0}});
  bus.setStart("done", "org.freedesktop.DBus.Error.AccessDenied");
  platform::apps::SystemdExtensionOptions options;
  options.unit = kUnit;
  options.hostBundlePath = host;  // the extension the unit runs is the one the host carries
  options.busAddress = bus.address();
  platform::apps::SystemdExtensionManager extensions(options);
  ExtensionManager manager(extensions);

  EXPECT_FALSE(manager.isVigilInstalled());
  manager.installVigil();
  const auto request = manager.currentRequest();
  ASSERT_TRUE(request);
  // Refused: pending, and asked once only.
  appstest::runLoopUntil([] { return false; }, 500ms);
  EXPECT_EQ(manager.currentRequest(), request);
  manager.installVigil();
  EXPECT_EQ(manager.currentRequest(), request);

  // An administrator starts the unit: the pending request finishes and the listing shows it.
  bus.setUnit({kUnit, "enabled", "active", 42});
  ASSERT_TRUE(appstest::runLoopUntil([&] { return !manager.currentRequest(); }, 10s));
  EXPECT_TRUE(manager.isVigilInstalled());
  EXPECT_EQ(bus.calls("StartUnit"), 1);

  bus.setUnit({kUnit, "disabled", "active", 42});
  EXPECT_FALSE(manager.isVigilInstalled());
}

}  // namespace
}  // namespace wardhost
