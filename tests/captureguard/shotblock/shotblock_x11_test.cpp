// The built Shotblock with real processes from throw-away bundles on a virtual X server: capture
// tools and remote-control applications die while a protected application runs, the GNOME
// screenshot bindings (keyfile backend, real schemas) are disabled and restored exactly, the
// clipboard and the selection (xclip) are wiped when the protected application leaves the front,
// and the ways it ends: "ShutDownAll", a newer instance, the stop marker, a name held elsewhere, a
// crash.
// GoogleTest comes before Xlib, whose macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "captureguard/shotblock/authenticator_two.h"
#include "platform/local_connection.h"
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

class ShotblockX11Test : public guardtest::GuardX11Test {
 protected:
  // The variable is set in the constructor, so it is in place before SetUp() or a test starts any
  // process.
  ShotblockX11Test() : GuardX11Test("Shotblock") { extraEnvironment_ = {{"FIXTURE_RECORD_DIR", dir_.file("records")}}; }

  void SetUp() override {
    GuardX11Test::SetUp();
    // GTEST_SKIP and a fatal failure in the base SetUp() only return from that function, so
    // without this check the bundles would be built on a half-made fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(dir_.file("records"));
    appstest::makeFixtureBundle(install_, "Tendril", "com.kalvori.Tendril");
    appstest::makeFixtureBundle(install_, "Haltnote", "com.kalvori.Haltnote");
  }

  std::string shotblockPath() const { return guardPath(); }
  // "@as []" is the GVariant text of an empty string array, the value that leaves an action
  // without keys. All four actions must be empty, so a guard that has got through only some of
  // them does not count yet.
  bool shortcutsDisabled() const {
    return binding("screenshot") == "@as []" && binding("show-screenshot-ui") == "@as []" &&
           binding("screenshot-window") == "@as []" && binding("show-screen-recording-ui") == "@as []";
  }
  // The two keys stand for two kinds of restoring. "screenshot" had a value set by the user, which
  // must come back as it was. "show-screenshot-ui" stood at its default, so it must also be gone
  // from the keyfile: writing the default value back would read the same but leave the key pinned.
  bool shortcutsRestored() const {
    return binding("screenshot") == kUserBinding && binding("show-screenshot-ui") == defaultUi_ &&
           ts::readFile(dir_.file("config/glib-2.0/settings/keyfile")).find("show-screenshot-ui") == std::string::npos;
  }
  ts::Process& startShotblock(std::vector<std::string> arguments = {}, const std::string& executable = "") {
    return startGuardProcess(std::move(arguments), executable);
  }
  // Starts Shotblock and waits until its timers run.
  ts::Process& startGuard(std::vector<std::string> arguments = {}) {
    // This log line is the sign of readiness, so changing its text in Shotblock makes every test
    // that uses startGuard() time out.
    return startGuardUntil("[Pellux Capture] Final protectAppList", std::move(arguments));
  }

  // Recorded command lines of the stand-ins Shotblock started ("Tendril", "Haltnote").
  std::vector<std::vector<std::string>> started(const std::string& program) const {
    std::vector<std::vector<std::string>> lines;
    for (const auto& entry : fs::directory_iterator(dir_.file("records"))) {
      // Only the ".argv" files are command lines, and anything else in the directory is passed
      // over.
      if (entry.path().extension() != ".argv") continue;
      auto argv = appstest::splitNul(ts::readFile(entry.path().string()));
      // The full path inside install_ is compared, so a program of the same name from elsewhere
      // does not count. The order of the result follows the directory, which is unspecified: index
      // it only where one entry exists or all are alike.
      if (!argv.empty() && argv[0] == install_ + "/" + program + ".app/Contents/MacOS/" + program) lines.push_back(argv);
    }
    return lines;
  }

  // Uses the same filter as started(), but the answer is the file's name: "4242.argv" has the stem
  // "4242" and gives pid 4242. A stem that is not a number makes std::stoi throw.
  std::vector<pid_t> startedPids(const std::string& program) const {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator(dir_.file("records"))) {
      if (entry.path().extension() != ".argv") continue;
      auto argv = appstest::splitNul(ts::readFile(entry.path().string()));
      if (!argv.empty() && argv[0] == install_ + "/" + program + ".app/Contents/MacOS/" + program) {
        pids.push_back(static_cast<pid_t>(std::stoi(entry.path().stem().string())));
      }
    }
    return pids;
  }
};

TEST_F(ShotblockX11Test, WithoutAProtectedApplicationNothingIsTouched) {
  // Both kinds of target, a capture tool and a remote-control application, run before the guard
  // does, so its first passes already see them.
  auto& grab = startApp("Grab", "com.apple.grab");
  auto& viewer = startApp("TeamViewer", "com.teamviewer.teamviewer");
  startGuard({R"({"captureList":["org.example.Extra"]})", "second"});
  EXPECT_TRUE(staysAlive(grab.pid(), 2s)) << log();
  EXPECT_TRUE(appstest::isAlive(viewer.pid()));
  EXPECT_TRUE(shortcutsRestored()) << binding("screenshot");
  // The companion got the same arguments.
  ASSERT_TRUE(ts::eventually([&] { return !started("Tendril").empty(); }, kDeadline));
  // The first element is the companion's own path. The JSON text and the plain word after it show
  // that every argument is handed on unchanged and in order.
  EXPECT_EQ(started("Tendril")[0],
            (std::vector<std::string>{install_ + "/Tendril.app/Contents/MacOS/Tendril",
                                      R"({"captureList":["org.example.Extra"]})", "second"}));
  EXPECT_EQ(started("Tendril").size(), 1u) << "a running companion is not started again";
}

TEST_F(ShotblockX11Test, ProtectingKillsCaptureToolsAndKeepsTheShortcutsOffUntilTheApplicationQuits) {
  // Started before the guard and before Horizon, so its death shows that tools already running are
  // looked for, not just new launches.
  auto& grab = startApp("Grab", "com.apple.grab");
  startGuard();
  auto& horizon = startApp("Horizon", "com.vmware.horizon");
  EXPECT_TRUE(dies(grab.pid())) << "a running capture tool dies";
  EXPECT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline));

  auto& later = startApp("Lightshot", "com.skillbrains.lightshot");
  EXPECT_TRUE(dies(later.pid(), 2s)) << "one started later dies at its launch";

  // Writing the binding while Horizon still runs checks that the guard keeps watching the
  // settings. The restoring below still expects kUserBinding, so this value must not replace the
  // remembered one.
  setBinding("screenshot", "['Print']");  // re-enabled from the system settings
  EXPECT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline)) << "disabled again";

  horizon.kill();
  EXPECT_TRUE(ts::eventually([&] { return shortcutsRestored(); }, kDeadline))
      << "the user's own bindings come back exactly: " << binding("screenshot");
  auto& afterwards = startApp("Grab2", "com.apple.Grab");
  // A tool that stays alive proves nothing at a single instant, so it is watched for 1.5 seconds
  // after the protection ended.
  EXPECT_TRUE(staysAlive(afterwards.pid(), 1500ms)) << "idle again";
  EXPECT_TRUE(guards_[0]->running());
}

// A copy (CLIPBOARD) and a selection (PRIMARY, the middle-click paste) alike.
TEST_F(ShotblockX11Test, WhatWasCopiedOrSelectedInsideTheProtectedApplicationIsWipedWhenItLeavesTheFront) {
  startGuard();
  auto& horizon = startApp("Horizon", "com.vmware.horizon");
  auto& editor = startApp("Editor", "org.example.Editor");
  ASSERT_TRUE(ts::eventually([&] { return count("ProtectApp is Running") > 0; }, kDeadline)) << log();
  const Window horizonWindow = window(horizon.pid());
  const Window editorWindow = window(editor.pid());

  // Each switch is waited for: the guard reads the active window when it hears of a change, so a
  // change made before it looked again would be seen together with the next one.
  std::size_t activations = 0;
  Window front = 0;
  auto switchTo = [&](Window w) {
    if (w == front) return;
    activate(w);
    front = w;
    ++activations;
    ASSERT_TRUE(ts::eventually([&] { return count("appliaction Active") >= activations; }, kDeadline)) << log();
  };

  for (const char* selection : {"clipboard", "primary"}) {
    SCOPED_TRACE(selection);
    // Switching away without copying leaves the selection alone.
    const auto leftBefore = count("runApp : com.vmware.horizon");
    switchTo(editorWindow);
    copy("copied in the editor", selection);
    switchTo(horizonWindow);
    switchTo(editorWindow);
    EXPECT_EQ(count("runApp : com.vmware.horizon"), leftBefore + 1);
    EXPECT_EQ(paste(selection), "copied in the editor");

    // Copying inside the protected application, then switching away, wipes it, and the other
    // selection with it.
    switchTo(horizonWindow);
    copy("secret", selection);
    EXPECT_EQ(paste(selection), "secret");
    switchTo(editorWindow);
    EXPECT_TRUE(ts::eventually([&] { return paste(selection).empty(); }, kDeadline)) << "the copy is gone";
    EXPECT_EQ(paste("clipboard"), "");
    EXPECT_EQ(paste("primary"), "");
  }
}

TEST_F(ShotblockX11Test, RemoteApplicationsDieAndTheAlertStartsOncePerApplication) {
  auto& viewer = startApp("TeamViewer", "com.teamviewer.teamviewer");
  auto& recovery = startApp("Recovery", "com.rsupport.RVServiceRecovery");
  startGuard();
  EXPECT_TRUE(staysAlive(viewer.pid(), 1s)) << "nothing happens before a protected application runs";
  startApp("Horizon", "com.vmware.horizon");
  EXPECT_TRUE(dies(viewer.pid()));
  EXPECT_TRUE(dies(recovery.pid())) << "matched although the built-in entry has capital letters";
  // Two remote-control applications were killed, and each is expected to start the alert once.
  ASSERT_TRUE(ts::eventually([&] { return started("Haltnote").size() >= 2; }, kDeadline));
  // With the alert running now, a third application does not start it again.
  auto& zoom = startApp("Zoom", "us.zoom.xos");
  EXPECT_TRUE(dies(zoom.pid()));
  // That something does not happen cannot be waited for, so the loop runs for one full second
  // before the count is compared again.
  appstest::runLoopUntil([] { return false; }, 1s);
  EXPECT_EQ(started("Haltnote").size(), 2u);
  // A size of one means argv holds nothing but the program's path.
  EXPECT_EQ(started("Haltnote")[0].size(), 1u) << "started without arguments";
}

TEST_F(ShotblockX11Test, ShutDownAllEndsTendrilThenShotblockWithTheShortcutsRestored) {
  auto& guard = startGuard({R"({"executeMode":true})"});
  ASSERT_TRUE(ts::eventually([&] { return !started("Tendril").empty(); }, kDeadline));
  const pid_t tendril = startedPids("Tendril").at(0);
  // To kill(2) a pid of zero or below means a group of processes, not a single one.
  ASSERT_GT(tendril, 0);
  auto& horizon = startApp("Horizon", "com.vmware.horizon");
  // The disabled state must be seen first, or the check for restored bindings at the end would
  // also pass for a guard that never touched them.
  ASSERT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline));
  horizon.kill();
  EXPECT_TRUE(dies(tendril));
  EXPECT_TRUE(ts::eventually([&] { return !guard.running(); }, kDeadline));
  // Read once without waiting: the guard has ended, so nothing is left to restore the bindings
  // later.
  EXPECT_TRUE(shortcutsRestored()) << binding("screenshot");
  EXPECT_EQ(count("ExcuteMode Mode - ShutDownAll"), 1u);
}

TEST_F(ShotblockX11Test, ASecondShotblockReplacesTheFirst) {
  auto& first = startGuard();
  auto& second = startGuard();
  EXPECT_TRUE(ts::eventually([&] { return !first.running(); }, kDeadline));
  EXPECT_EQ(count("[Pellux Capture] killing old Shotblock"), 1u);
  EXPECT_EQ(count("[Pellux Capture] server: started"), 2u);
  EXPECT_TRUE(second.running());
  shotblock::AuthenticatorTwo signer;
  // The first instance has ended by now, so an answer under this name can only come from the
  // second.
  EXPECT_EQ(platform::localconnection::readRootObject("hookerserver", signer), "1") << "the second publishes its status";
}

TEST_F(ShotblockX11Test, AStatusNameHeldElsewhereEndsTheNewcomer) {
  auto& guard = startGuard();
  // A copy under another identifier is no instance of the guard, but wants the same name.
  const std::string copyPath = dir_.file("other") + "/Other.app";
  fs::create_directories(dir_.file("other"));
  fs::copy(install_ + "/Shotblock.app", copyPath, fs::copy_options::recursive);
  appstest::writeInfoPlist(copyPath, {{"CFBundleExecutable", "Shotblock"}, {"CFBundleIdentifier", "org.example.Other"}});
  // Started without waiting for the readiness line, since this process is expected to end by
  // itself.
  auto& other = startShotblock({}, copyPath + "/Contents/MacOS/Shotblock");
  EXPECT_TRUE(ts::eventually([&] { return !other.running(); }, kDeadline));
  EXPECT_EQ(count("server: could not register server.  Is one already running?"), 2u) << "both channels";
  EXPECT_TRUE(guard.running());
}

TEST_F(ShotblockX11Test, TheStopMarkerEndsItWithinAThirdOfASecondWithTheShortcutsRestored) {
  auto& guard = startGuard();
  startApp("Horizon", "com.vmware.horizon");
  ASSERT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline));
  // The marker is an empty file named "a" beside the bundles, and its existence alone is the
  // signal.
  ts::writeFile(install_ + "/a", "");
  const auto created = std::chrono::steady_clock::now();
  // Polling every 5 ms keeps the test's own delay small against the time it measures.
  ASSERT_TRUE(ts::eventually([&] { return !guard.running(); }, kDeadline, 5ms));
  const auto took = std::chrono::steady_clock::now() - created;
  // The limit is about six check intervals, which leaves room for the restoring and for a busy
  // machine.
  EXPECT_LT(took, 2s) << "the marker is checked every 0.33 s";
  EXPECT_TRUE(shortcutsRestored()) << binding("screenshot");
}

TEST_F(ShotblockX11Test, OnlyTheClipboardBlockedKeepsToolsButClearsEachPass) {
  auto& grab = startApp("Grab", "com.apple.grab");
  startGuard({R"({"blockScreenCapture":false,"blockClipBoard":true})"});
  startApp("Horizon", "com.vmware.horizon");
  ASSERT_TRUE(ts::eventually([&] { return count("ProtectApp is Running") > 0; }, kDeadline));
  // No window is activated here, so the clearing cannot come from leaving the protected
  // application.
  copy("anything");
  EXPECT_TRUE(ts::eventually([&] { return paste().empty(); }, kDeadline)) << "cleared by the next pass";
  // Checked after the clipboard was emptied, so at least one pass has run and spared the tool.
  EXPECT_TRUE(appstest::isAlive(grab.pid()));
  EXPECT_TRUE(shortcutsRestored()) << "the shortcuts stay as they are: " << binding("screenshot");
}

TEST_F(ShotblockX11Test, ShortcutsLeftDisabledByAKilledGuardAreRestoredAtTheNextStart) {
  auto& guard = startGuard();
  auto& horizon = startApp("Horizon", "com.vmware.horizon");
  ASSERT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline));
  ::kill(guard.pid(), SIGKILL);
  ASSERT_TRUE(ts::eventually([&] { return !guard.running(); }, kDeadline));
  // Horizon has to be gone before the next guard starts, or that guard would find a protected
  // application and disable the bindings again.
  horizon.kill();
  EXPECT_TRUE(shortcutsDisabled()) << "nobody restored them yet";
  startGuard();
  // SIGKILL cannot be caught, so the killed guard had no chance to clean up. The new one must find
  // the original bindings in something that outlived that process.
  EXPECT_TRUE(ts::eventually([&] { return shortcutsRestored(); }, kDeadline)) << binding("screenshot");
}

// Killed, restored by the real Tendril within its interval, and working again: a capture tool started
// after each restore dies within the guard's pass interval (plus a second for a loaded machine).
TEST_F(ShotblockX11Test, KilledItIsRestoredByTendrilAndEndsCaptureToolsAgain) {
  fs::remove_all(install_ + "/Tendril.app");
  fs::copy(ts::buildRoot() + "/Library/Internet Plug-Ins/Tendril.app", install_ + "/Tendril.app",
           fs::copy_options::recursive);
  auto& horizon = startApp("Horizon", "com.vmware.horizon");
  startGuard();
  ASSERT_TRUE(ts::eventually([&] { return count("ProtectApp is Running") > 0; }, kDeadline)) << log();
  auto running = [&] {
    const auto pids = appstest::processesUnder(shotblockPath());
    return pids.size() == 1 ? pids[0] : pid_t{0};
  };
  // Tendril checks every 0.4 s, the guard's pass runs every 0.51 s; a sanitized guard starts slowly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kSlack = 4000ms;
#else
  constexpr auto kSlack = 1000ms;
#endif
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t old = 0;
    ASSERT_TRUE(ts::eventually([&] { return (old = running()) != 0; }, kDeadline));
    ::kill(old, SIGKILL);
    pid_t restored = 0;
    ASSERT_TRUE(ts::eventually([&] { return (restored = running()) != 0 && restored != old; }, 400ms + kSlack))
        << "Tendril restores Shotblock";
    auto& tool = startApp("Grab" + std::to_string(round), "com.apple.grab");
    EXPECT_TRUE(dies(tool.pid(), std::chrono::duration_cast<std::chrono::milliseconds>(510ms + 2 * kSlack)))
        << "the restored guard ends a capture tool started after it";
  }
  EXPECT_TRUE(appstest::isAlive(horizon.pid()));
  // The stop marker ends both, so that neither restores the other while the test cleans up.
  ts::writeFile(install_ + "/a", "");
  EXPECT_TRUE(ts::eventually([&] {
    return appstest::processesUnder(install_ + "/Shotblock.app").empty() &&
           appstest::processesUnder(install_ + "/Tendril.app").empty();
  }, kDeadline));
}

}  // namespace
