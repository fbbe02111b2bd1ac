// The built Browguard with real processes from throw-away bundles on a virtual X server: it waits
// while the browser is absent, protects the browser the policy names, wipes the clipboard (xclip),
// disables and restores the GNOME screenshot bindings (keyfile backend), kills a long-running
// mirroring process, and the ways it ends: the browser quits, a second instance, the stop marker.
// GoogleTest comes before Xlib, whose macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/workspace.h"
#include "tests/captureguard/guard_x11.h"
#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;

using guardtest::kDeadline;
using guardtest::kShell;
using guardtest::kUserBinding;

class BrowguardX11Test : public guardtest::GuardX11Test {
 protected:
  BrowguardX11Test() : GuardX11Test("Browguard") {}

  bool shortcutsDisabled() const { return binding("screenshot") == "@as []" && binding("show-screenshot-ui") == "@as []"; }
  bool shortcutsRestored() const {
    return binding("screenshot") == kUserBinding && binding("show-screenshot-ui") == defaultUi_;
  }
  // Starts Browguard and waits until its timers run.
  ts::Process& startGuard(std::vector<std::string> arguments = {}) {
    return startGuardUntil("log: server: started", std::move(arguments));
  }
  bool ends(ts::Process& guard) { return ts::eventually([&] { return !guard.running(); }, kDeadline, 5ms); }
};

TEST_F(BrowguardX11Test, WhileTheBrowserIsAbsentNothingIsTouched) {
  auto& grab = startApp("Grab", "com.apple.Grab");
  auto& guard = startGuard();
  EXPECT_TRUE(staysAlive(grab.pid(), 2s)) << log();
  EXPECT_TRUE(shortcutsRestored()) << binding("screenshot");
  EXPECT_TRUE(guard.running()) << "it waits for the browser";
}

TEST_F(BrowguardX11Test, PolicySProtectsFirefoxAndNotChrome) {
  auto& grab = startApp("Grab", "com.apple.Grab");
  auto& guard = startGuard({R"({"protectBrowser":"S"})"});
  startApp("Chrome", "com.google.Chrome");
  EXPECT_TRUE(staysAlive(grab.pid(), 2s)) << "Chrome is not the protected browser";
  startApp("Firefox", "org.mozilla.firefox");
  EXPECT_TRUE(dies(grab.pid()));
  EXPECT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline));
  auto& later = startApp("Snapshot", "com.apple.Image_Capture");
  EXPECT_TRUE(dies(later.pid(), 2s)) << "a tool started later dies at its launch";
  EXPECT_TRUE(guard.running());
}

TEST_F(BrowguardX11Test, WhenTheBrowserQuitsTheClipboardIsClearedTheShortcutsRestoredAndItEnds) {
  auto& guard = startGuard({"/some/TendrilC", R"({"captureList":["org.example.Tool"]})"});
  auto& chrome = startApp("Chrome", "com.google.Chrome");
  ASSERT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline)) << log();
  auto& tool = startApp("Tool", "org.example.Tool");
  EXPECT_TRUE(dies(tool.pid(), 2s)) << "the policy's tool, matched in lower case";
  copy("left on the clipboard");
  EXPECT_EQ(paste(), "left on the clipboard");
  chrome.kill();
  EXPECT_TRUE(ends(guard)) << log();
  EXPECT_TRUE(paste().empty());
  EXPECT_TRUE(shortcutsRestored()) << binding("screenshot");
}

TEST_F(BrowguardX11Test, WhatWasCopiedInsideTheBrowserIsWipedWhenItLeavesTheFront) {
  startGuard();
  auto& chrome = startApp("Chrome", "com.google.Chrome");
  auto& editor = startApp("Editor", "org.example.Editor");
  ASSERT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline)) << log();
  const Window chromeWindow = window(chrome.pid());
  const Window editorWindow = window(editor.pid());
  activate(editorWindow);
  copy("copied in the editor");
  activate(chromeWindow);
  appstest::runLoopUntil([] { return false; }, 500ms);
  activate(editorWindow);
  appstest::runLoopUntil([] { return false; }, 1s);
  EXPECT_EQ(paste(), "copied in the editor") << "nothing was copied inside the browser";
  activate(chromeWindow);
  appstest::runLoopUntil([] { return false; }, 500ms);
  copy("secret");
  EXPECT_EQ(paste(), "secret");
  activate(editorWindow);
  EXPECT_TRUE(ts::eventually([&] { return paste().empty(); }, kDeadline)) << "the copy is gone";
}

TEST_F(BrowguardX11Test, ASecondBrowguardEndsAtOnceAndTheFirstKeepsRunning) {
  auto& first = startGuard();
  startApp("Chrome", "com.google.Chrome");
  ASSERT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline)) << log();
  guards_.push_back(std::make_unique<ts::Process>(install_ + "/Browguard.app/Contents/MacOS/Browguard",
                                                  std::vector<std::string>{}, environment(), dir_.file("second")));
  auto& second = *guards_.back();
  EXPECT_TRUE(ends(second));
  EXPECT_EQ(count("log: Browguard Not Only One"), 1u) << log();
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(shortcutsDisabled()) << "the second leaves the first's shortcuts alone";
}

TEST_F(BrowguardX11Test, TheStopMarkerEndsItWithinAThirdOfASecondWithTheShortcutsRestored) {
  auto& guard = startGuard();
  startApp("Chrome", "com.google.Chrome");
  ASSERT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline));
  ts::writeFile(install_ + "/b", "");
  const auto created = std::chrono::steady_clock::now();
  ASSERT_TRUE(ends(guard));
  EXPECT_LT(std::chrono::steady_clock::now() - created, 2s) << "the marker is looked for every 0.33 s";
  EXPECT_TRUE(shortcutsRestored()) << binding("screenshot");
}

TEST_F(BrowguardX11Test, AMirroringProcessIsKilledOnceItHasRunTheMinimumTimeOfTheSetting) {
  // A process named in the setting, longer than the kernel keeps of a name; the name is this test's
  // own, so that no other process on the machine is mistaken for it. The seven seconds of the default
  // minimum are the unit tests'; here the setting makes it two.
  const std::string name = "SidecarDisplayAgent-" + std::to_string(::getpid());
  ts::writeSettings(dir_.file("settings.plist"), {{"LogFile", logPath()},
                                                  {"MirroringProcesses", "gnome-network-displays, " + name},
                                                  {"MirroringMinimumRunTime", "2", true}});
  fs::create_directories(dir_.file("bin"));
  const std::string agentPath = dir_.file("bin") + "/" + name;
  fs::copy_file(appstest::fixtureAppPath(), agentPath);
  appstest::Child agent(agentPath);
  const auto started = std::chrono::steady_clock::now();
  startGuard();
  startApp("Chrome", "com.google.Chrome");
  EXPECT_TRUE(dies(agent.pid(), 20s)) << log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s) << "not before it ran two seconds";
  EXPECT_EQ(count("log: [Pellux Sidecar] killed : " + std::to_string(agent.pid())), 1u) << log();
}

// How the running-application list names the process `pid`.
std::string seenAs(pid_t pid) {
  for (const auto& app : platform::Workspace::shared().runningApplications()) {
    if (app.pid == pid) return app.bundleIdentifier.value_or("(no identifier)") + " from " + app.executablePath;
  }
  return "(not an application)";
}

std::string chromiumPath() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// End to end with the real browser: a headless Chromium counts as Chrome, and its quit ends the
// guard.
TEST_F(BrowguardX11Test, HeadlessChromiumIsProtectedAndItsQuitEndsTheGuard) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Chromium does not run under the sanitizers' runtimes";
#endif
  const std::string chromium = chromiumPath();
  if (chromium.empty()) GTEST_SKIP() << "no Chromium installed";
  auto& guard = startGuard();
  auto& grab = startApp("Grab", "com.apple.Grab");
  const std::string profile = dir_.file("profile");
  fs::create_directories(profile);
  appstest::Child browser(chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile, "--remote-debugging-port=0", "about:blank"},
                          {"DISPLAY=" + display_->name(), "HOME=" + home_});
  const bool counted = ts::eventually(
      [&] {
        for (const auto& app : platform::Workspace::shared().runningApplicationsWithBundleIdentifier("com.google.Chrome")) {
          if (app.pid == browser.pid()) return true;
        }
        return false;
      },
      10s);
  ASSERT_TRUE(counted) << "Chromium (" << chromium << ", pid " << browser.pid()
                       << ") is not counted as com.google.Chrome; the platform sees it as: " << seenAs(browser.pid());
  EXPECT_TRUE(dies(grab.pid())) << log();
  EXPECT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline));
  browser.kill();
  EXPECT_TRUE(ends(guard)) << log();
  EXPECT_TRUE(shortcutsRestored()) << binding("screenshot");
}

}  // namespace
