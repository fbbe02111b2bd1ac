// Shotblock's decisions, driven tick by tick over the fakes: start-up and policy, the one-instance
// rule, the status connection, companion supervision, the stop marker, the protection state machine
// and its passes (capture tools, shortcuts, clipboard, remote-control applications), "ShutDownAll".
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "captureguard/capture_lists.h"
#include "captureguard/shotblock/shotblock_delegate.h"
#include "tests/captureguard/guard_fakes.h"
#include "tests/support/fakes/fakes.h"

namespace {

using namespace std::chrono_literals;

const std::string kHome = "/home/u";
const std::string kInstall = kHome + "/Library/Internet Plug-Ins";
const std::string kMarker = kInstall + "/a";
const std::string kTendril = kInstall + "/Tendril.app/Contents/MacOS/Tendril";
const std::string kHaltnote = kInstall + "/Haltnote.app/Contents/MacOS/Haltnote";
const std::string kHorizon = "com.vmware.horizon";
const std::string kGrab = "com.apple.grab";
const std::string kTeamViewer = "com.teamviewer.teamviewer";

// Everything Shotblock's delegate is built from, with fakes for the platform.
struct Rig : guardtest::GuardFakes {
  // The block callback only notes the requested waits here, so a test can add them up without any
  // time passing.
  std::vector<std::chrono::milliseconds> blocks;
  // Terminating only counts, so the delegate object stays alive after it has ended and a test can
  // check that it does nothing more.
  int terminations = 0;
  // Members are destroyed in reverse order: the delegate goes first, while the services and the
  // fakes it uses still exist. Keep it declared last.
  std::unique_ptr<captureguard::CaptureServices> services;
  std::unique_ptr<shotblock::AppDelegate> delegate;

  explicit Rig(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), kInstall + "/Shotblock.app/Contents/MacOS/Shotblock");
    files.existing = {kTendril, kHaltnote};
    workspace.add("com.kalvori.Shotblock", ::getpid());
    services.reset(new captureguard::CaptureServices(GuardFakes::services(
        "Shotblock", kInstall, std::move(arguments), [this](std::chrono::milliseconds d) { blocks.push_back(d); },
        [this] { ++terminations; })));
    delegate = std::make_unique<shotblock::AppDelegate>(*services);
  }
  Rig& start() {
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    return *this;
  }
  // One round of every scheduled timer, in the order they were scheduled.
  void tick() {
    auto& d = *delegate;
    if (d.checkSubAppTmr && d.checkSubAppTmr->isValid()) d.checkSubApp();
    if (d.checkProtectAppTmr && d.checkProtectAppTmr->isValid()) d.checkProtectApp();
    if (d.checkTerminateAppTmr && d.checkTerminateAppTmr->isValid()) d.checkTerminateApp();
    if (d.executeCaptureKillTmr && d.executeCaptureKillTmr->isValid()) d.executeCaptureKill();
    if (d.checkRemoteAppTmr && d.checkRemoteAppTmr->isValid()) d.checkRemoteApp();
    if (d.appCapKeyTmr && d.appCapKeyTmr->isValid()) d.captureKeyDisable();
  }
  platform::RunningApplication protectedApp() {
    for (const auto& app : workspace.apps) {
      if (app.bundleIdentifier == kHorizon) return app;
    }
    return workspace.add(kHorizon);
  }
  std::vector<std::string> launched() const { return launcher.launchedPaths(); }
  fakes::FakeLocalConnections::Connection& connection() { return *connections.made.at(0); }
};

// --- Start-up and policy ---

TEST(ShotblockStart, WithoutArgumentsEverythingBlocksAndTheTimersRun) {
  Rig rig;
  rig.start();
  const auto& d = *rig.delegate;
  EXPECT_TRUE(d.suppression.nBlockScreenCapture);
  EXPECT_TRUE(d.suppression.nBlockClipBoard);
  EXPECT_TRUE(d.nBlockRemoteApp);
  EXPECT_FALSE(d.nExecuteMode);
  EXPECT_FALSE(d.g_isProtectAppRunning);
  EXPECT_EQ(d.suppression.protectAppList, std::vector<std::string>{kHorizon});
  EXPECT_EQ(d.suppression.captureAppList.size(), captureguard::addCaptureAppList().size());
  EXPECT_EQ(d.suppression.remoteAppList[2], "com.rsupport.rvservicerecovery") << "lists are lower-cased";
  EXPECT_FALSE(d.appArgArray) << "no policy argument: nothing kept for the companion";
  EXPECT_EQ(d.suppression.pasteBoardCount, rig.pasteboard.count);

  // The status text goes "5", "4", "1" under "hookerserver".
  EXPECT_EQ(rig.connection().registeredName, "hookerserver");
  EXPECT_EQ(rig.connection().rootObjects, (std::vector<std::string>{"5", "4", "1"}));
  EXPECT_EQ(d.activeStatus(), "1");
  EXPECT_EQ(rig.hotKeys.restores, 1) << "shortcuts a killed guard left disabled come back";

  struct Timer {
    const std::unique_ptr<captureguard::GuardTimer>& timer;
    double interval;
  };
  for (const auto& [timer, interval] : {Timer{d.checkSubAppTmr, 0.4}, Timer{d.checkProtectAppTmr, 0.5},
                                        Timer{d.checkTerminateAppTmr, 0.33}, Timer{d.executeCaptureKillTmr, 0.51},
                                        Timer{d.checkRemoteAppTmr, 0.5}}) {
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->isValid());
    EXPECT_DOUBLE_EQ(timer->interval(), interval);
  }
  for (const auto& timer : rig.scheduler.timers) {
    EXPECT_EQ(timer->kind, fakes::FakeScheduler::Kind::MainLoop);
    EXPECT_DOUBLE_EQ(timer->tolerance, timer->interval * 0.1) << "a tick may come a tenth of its interval late";
  }
  EXPECT_FALSE(d.appCapKeyTmr) << "only while protecting";
  EXPECT_EQ(rig.workspace.observers.size(), 1u) << "did-launch is observed";
  EXPECT_FALSE(rig.active.observed()) << "activation only while protecting";

  // The companion is missing: started without arguments, by the first companion check (0.4 s).
  rig.scheduler.advance(0.39);
  EXPECT_TRUE(rig.launched().empty());
  rig.scheduler.advance(0.01);
  ASSERT_EQ(rig.launched(), std::vector<std::string>{kTendril});
  EXPECT_TRUE(rig.launcher.launches[0].arguments.empty());
  EXPECT_TRUE(rig.hotKeys.calls.empty()) << "idle: the shortcuts are never touched";
  EXPECT_EQ(rig.terminations, 0);
}

TEST(ShotblockStart, PolicyArgumentsAreReadInOrder) {
  struct Case {
    std::vector<std::string> arguments;
    bool executeMode, blockScreenCapture, blockClipBoard, blockRemoteApp;
    std::vector<std::string> protectList;  // after the built-in entry
    std::vector<std::string> captureExtra; // after the built-in entries
  };
  // Arguments are applied in turn: a later switch overrides an earlier one, so "Yes" followed by "
  // 0" ends as false, while list entries add up. A value of the wrong type, such as null for a
  // switch or a string for a list, leaves the default. An argument counts as policy only if it
  // starts with a brace: the one with a leading space is valid JSON and still has no effect.
  const Case cases[] = {
      {{R"({"executeMode":true,"blockScreenCapture":false,"blockClipBoard":"N","blockRemoteApp":0})"},
       true, false, false, false, {}, {}},
      {{R"({"executeMode":"Yes"})", R"({"executeMode":" 0"})"}, false, true, true, true, {}, {}},
      {{R"({"executeMode":" +007"})"}, true, true, true, true, {}, {}},
      {{R"({"protectList":["Com.Citrix.Viewer"],"captureList":["ORG.Example.Grabber"]})",
        R"({"protectList":["com.example.Second"]})"},
       false, true, true, true, {"com.citrix.viewer", "com.example.second"}, {"org.example.grabber"}},
      {{R"({"protectList":"com.example.notalist","captureList":{"a":1},"blockClipBoard":null})"},
       false, true, true, true, {}, {}},
      {{R"( {"executeMode":true})", "not a policy", "{broken", R"(["blockRemoteApp",false])"},
       false, true, true, true, {}, {}},
      {{R"({"uniqueProcessName":"x","uniqueProcessArgument":"y","unknown":false})"}, false, true, true, true, {}, {}},
  };
  for (const auto& c : cases) {
    Rig rig(c.arguments);
    rig.start();
    const auto& d = *rig.delegate;
    const std::string what = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(d.nExecuteMode, c.executeMode) << what;
    EXPECT_EQ(d.suppression.nBlockScreenCapture, c.blockScreenCapture) << what;
    EXPECT_EQ(d.suppression.nBlockClipBoard, c.blockClipBoard) << what;
    EXPECT_EQ(d.nBlockRemoteApp, c.blockRemoteApp) << what;
    EXPECT_EQ(static_cast<bool>(d.checkRemoteAppTmr), c.blockRemoteApp) << what;
    std::vector<std::string> protect{kHorizon};
    protect.insert(protect.end(), c.protectList.begin(), c.protectList.end());
    EXPECT_EQ(d.suppression.protectAppList, protect) << what;
    const std::size_t builtIn = captureguard::addCaptureAppList().size();
    ASSERT_EQ(d.suppression.captureAppList.size(), builtIn + c.captureExtra.size()) << what;
    EXPECT_TRUE(std::equal(c.captureExtra.begin(), c.captureExtra.end(),
                           d.suppression.captureAppList.begin() + static_cast<long>(builtIn)));
    // Every argument, policy or not, goes to the companion unchanged.
    EXPECT_EQ(d.appArgArray, c.arguments) << what;
    // The companion is not listed as running, so the first round launches it exactly once and its
    // arguments can be compared.
    rig.tick();
    ASSERT_EQ(rig.launcher.launches.size(), 1u);
    EXPECT_EQ(rig.launcher.launches[0].arguments, c.arguments) << what;
  }
}

TEST(ShotblockStart, ProtectListEntriesWithCapitalsMatch) {
  Rig rig({R"({"protectList":["Com.Citrix.ReceiverHelper"]})"});
  rig.start();
  // The policy entry and the running application differ in case from each other and from plain
  // lower case, so both sides have to be folded for a match.
  rig.workspace.add("com.citrix.RECEIVERhelper");
  rig.workspace.add(kGrab);
  rig.tick();
  EXPECT_TRUE(rig.delegate->g_isProtectAppRunning);
  EXPECT_EQ(rig.workspace.terminatedIdentifiers(), std::vector<std::string>{kGrab});
}

TEST(ShotblockStart, UrlEventsAreTakenAndOnlyLogged) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.urlEvents.handler);
  rig.urlEvents.send("pellux://open?x=1");
  EXPECT_TRUE(rig.workspace.terminated.empty());
  EXPECT_TRUE(rig.launcher.launches.empty());
  rig.delegate.reset();
  EXPECT_FALSE(rig.urlEvents.handler) << "the handler goes with the delegate";
}

// --- One instance and the status connection ---

TEST(ShotblockInstance, TheNewestEndsTheOthersAndWaitsForThemToBeGone) {
  Rig rig;
  // The rig's own entry is removed and added again to give it a start time: 100 against 50 for the
  // older instance, which is the one that is ended.
  rig.workspace.apps.clear();
  rig.workspace.add("com.kalvori.Shotblock", 0, 50);
  rig.workspace.add("com.kalvori.Shotblock", ::getpid(), 100);
  rig.workspace.add("com.kalvori.shotblock", 0, 60);  // another identifier: the match is exact
  rig.start();
  ASSERT_EQ(rig.workspace.terminated.size(), 1u);
  EXPECT_EQ(rig.workspace.terminated[0].startTime, 50u);
  EXPECT_TRUE(rig.blocks.empty()) << "the fake's terminated instance is gone at once";
  EXPECT_EQ(rig.connection().registeredName, "hookerserver");
  EXPECT_EQ(rig.terminations, 0);
}

TEST(ShotblockInstance, AnInstanceThatSurvivesIsWaitedForAtMostTheLimit) {
  Rig rig;
  rig.workspace.add("com.kalvori.Shotblock", 0, 50);
  rig.workspace.terminateAnswer = platform::TerminateResult::NotPermitted;  // it stays listed
  rig.start();
  // An instance that cannot be ended stays listed, so start-up waits for it; the sum of the waits
  // has to equal the limit exactly, however long each single wait is.
  std::chrono::milliseconds waited{0};
  for (auto b : rig.blocks) waited += b;
  EXPECT_EQ(waited, shotblock::kReplacedInstanceWait);
  EXPECT_EQ(rig.delegate->activeStatus(), "1") << "start-up goes on once the name is free";
}

TEST(ShotblockInstance, TheNameOfAnEndedInstanceIsWaitedFor) {
  Rig rig;
  rig.workspace.add("com.kalvori.Shotblock", 0, 50);
  rig.connections.taken.insert("hookerserver");  // the ended instance's socket is still open
  // Replaces the rig's callback to let the name go during the third wait. The old instance leaves
  // the list at once, so all three waits are for the name alone.
  rig.services->block = [&](std::chrono::milliseconds d) {
    rig.blocks.push_back(d);
    if (rig.blocks.size() == 3) rig.connections.taken.erase("hookerserver");
  };
  rig.start();
  EXPECT_EQ(rig.blocks.size(), 3u);
  EXPECT_EQ(rig.connection().registeredName, "hookerserver");
  EXPECT_EQ(rig.terminations, 0);
}

TEST(ShotblockInstance, ANameHeldElsewhereEndsThisProcessWithoutTouchingTheShortcuts) {
  Rig rig;
  // No older instance is listed, so the name belongs to something this process did not end: it
  // gives up, with its status left at the first value, "5".
  rig.connections.taken.insert("hookerserver");
  rig.start();
  EXPECT_EQ(rig.terminations, 1);
  EXPECT_TRUE(rig.delegate->terminated());
  EXPECT_FALSE(rig.delegate->checkSubAppTmr);
  EXPECT_EQ(rig.delegate->activeStatus(), "5");
  // The destructor is included because it must not switch the shortcuts back on either: that would
  // undo the work of the guard holding the name.
  rig.delegate.reset();
  EXPECT_TRUE(rig.hotKeys.calls.empty()) << "the guard that holds the name keeps them";
  EXPECT_EQ(rig.hotKeys.restores, 0);
}

TEST(ShotblockInstance, StatusRequestsAreSignedWithTheExclusiveOrOfTheirBytes) {
  EXPECT_EQ(shotblock::AuthenticatorTwo::signature({}), std::string(1, '\0'));
  EXPECT_EQ(shotblock::AuthenticatorTwo::signature({"", ""}), std::string(1, '\0'));
  // 0x0f ^ 0xf0 is 0xff, and ^ 0x01 gives 0xfe; where one component ends and the next begins does
  // not matter. With no bytes at all the result is still one byte, zero.
  EXPECT_EQ(shotblock::AuthenticatorTwo::signature({"\x0f", "\xf0\x01"}), std::string(1, '\xfe'));
  EXPECT_EQ(shotblock::describeData("\x0a\xff"), "<0aff>");

  Rig rig;
  rig.start();
  const platform::MessageComponents request{"rootObject"};
  const std::string good = shotblock::AuthenticatorTwo::signature(request);
  EXPECT_EQ(rig.connection().deliver(request, good), "1");
  // One flipped bit, no signature, and the right byte sent twice: each is refused, so the length
  // has to match too. A refusal is no reply at all, not an empty text.
  for (const std::string& bad : {std::string(1, good[0] ^ 1), std::string(), good + good}) {
    EXPECT_EQ(rig.connection().deliver(request, bad), std::nullopt) << "signature of length " << bad.size();
  }
}

// --- Companion and stop marker ---

TEST(ShotblockCompanion, StartedWhileMissingAndOnlyWhenItsExecutableExists) {
  Rig rig({R"({"blockRemoteApp":true})"});
  rig.start();
  rig.workspace.add("com.kalvori.tendril");  // the companion check is exact
  rig.tick();
  EXPECT_EQ(rig.launched(), std::vector<std::string>{kTendril});
  // The fake launcher does not list what it launched as running, so the test adds the companion by
  // hand; with the exact identifier present no second launch follows.
  rig.workspace.add("com.kalvori.Tendril");
  rig.tick();
  EXPECT_EQ(rig.launched().size(), 1u);
  rig.workspace.remove("com.kalvori.Tendril");
  // Both the process and its executable are gone, which leaves nothing to launch; the guard
  // carries on rather than ending itself.
  rig.files.existing.erase(kTendril);
  rig.tick();
  EXPECT_EQ(rig.launched().size(), 1u) << "a missing companion is not started";
  EXPECT_EQ(rig.terminations, 0);
}

TEST(ShotblockStop, TheMarkerEndsItWithTheShortcutsEnabled) {
  for (bool companionRunning : {true, false}) {
    Rig rig;
    rig.start();
    if (companionRunning) rig.workspace.add("com.kalvori.Tendril");
    rig.protectedApp();
    rig.tick();
    ASSERT_TRUE(rig.hotKeys.screenshotKeysAre(false));
    // With the companion running nothing has been launched by now, otherwise one launch has
    // happened; the check after the end compares with this count, not with a fixed number.
    const auto launches = rig.launched().size();
    // The marker is added only after the first round, since that round would otherwise end the
    // guard and leave no disabled shortcuts to restore.
    rig.files.existing.insert(kMarker);
    // Without the companion, its check sees the marker first; with it, the stop-marker check does.
    companionRunning ? rig.delegate->checkTerminateApp() : rig.delegate->checkSubApp();
    EXPECT_EQ(rig.terminations, 1) << companionRunning;
    EXPECT_TRUE(rig.hotKeys.screenshotKeysAre(true));
    EXPECT_TRUE(rig.workspace.observers.empty());
    EXPECT_FALSE(rig.active.observed());
    // The timer object remains after the end but is invalid, which is why the tick() below no
    // longer calls its method.
    EXPECT_FALSE(rig.delegate->checkProtectAppTmr->isValid());
    const auto calls = rig.hotKeys.calls.size();
    rig.tick();
    EXPECT_EQ(rig.terminations, 1) << "nothing runs after the end";
    EXPECT_EQ(rig.launched().size(), launches) << "the companion is not started once the marker is there";
    rig.delegate.reset();
    EXPECT_EQ(rig.hotKeys.calls.size(), calls);
  }
}

// --- Protection ---

TEST(ShotblockProtection, NothingIsTouchedWhileNoProtectedApplicationRuns) {
  Rig rig;
  rig.start();
  rig.workspace.add(kGrab);
  rig.workspace.add(kTeamViewer);
  // Keeps checkSubApp from launching anything, here and in the tests below that add it.
  rig.workspace.add("com.kalvori.Tendril");
  for (int i = 0; i < 3; ++i) rig.tick();
  const auto launched1 = rig.workspace.add("com.skillbrains.lightshot");
  // A launch notification reaches the guard without any timer, so that path needs its own check
  // that protection is off.
  rig.workspace.announceLaunch(launched1);
  EXPECT_TRUE(rig.workspace.terminated.empty());
  EXPECT_TRUE(rig.hotKeys.calls.empty());
  EXPECT_EQ(rig.pasteboard.clears, 0);
}

TEST(ShotblockProtection, ProtectingKillsCaptureToolsAndKeepsTheShortcutsOff) {
  Rig rig;
  rig.start();
  rig.workspace.add("com.kalvori.Tendril");
  rig.workspace.add("Com.Apple.Grab");  // running before protection begins
  rig.protectedApp();
  rig.tick();
  EXPECT_TRUE(rig.delegate->g_isProtectAppRunning);
  EXPECT_EQ(rig.workspace.terminatedIdentifiers(), std::vector<std::string>{"Com.Apple.Grab"});
  EXPECT_TRUE(rig.hotKeys.screenshotKeysAre(false));
  ASSERT_TRUE(rig.delegate->appCapKeyTmr);
  EXPECT_DOUBLE_EQ(rig.delegate->appCapKeyTmr->interval(), 0.33);
  EXPECT_TRUE(rig.active.observed());
  // The tool dies when protection starts, so a later pass in that round finds nothing and adds no
  // second clear; in the next test, where the tool survives, the first round clears at least
  // twice.
  EXPECT_EQ(rig.pasteboard.clears, 1) << "cleared once per capture tool found";

  // Started later: killed at its launch notification.
  const auto launched2 = rig.workspace.add("com.techsmith.snagit");
  rig.workspace.announceLaunch(launched2);
  EXPECT_EQ(rig.workspace.terminatedIdentifiers().back(), "com.techsmith.snagit");
  // One that survives a kill is met again by the 0.51 s pass.
  rig.workspace.terminateAnswer = platform::TerminateResult::NotPermitted;
  // Added without a launch announcement, so only the timed pass can meet it. Refused attempts are
  // recorded too: one for each of the first two tools and two for this one make four.
  rig.workspace.add("com.monosnap.monosnap");
  rig.delegate->executeCaptureKill();
  rig.delegate->executeCaptureKill();
  EXPECT_EQ(rig.workspace.terminated.size(), 4u);

  // Re-enabled from outside: off again at the next 0.33 s tick.
  rig.hotKeys.state[28] = true;
  rig.delegate->captureKeyDisable();
  EXPECT_TRUE(rig.hotKeys.screenshotKeysAre(false));

  // The protected application quits: everything is undone, and Shotblock keeps running.
  rig.workspace.terminateAnswer = platform::TerminateResult::Signalled;
  rig.workspace.remove(kHorizon);
  rig.tick();
  EXPECT_FALSE(rig.delegate->g_isProtectAppRunning);
  EXPECT_TRUE(rig.hotKeys.screenshotKeysAre(true));
  EXPECT_FALSE(rig.delegate->appCapKeyTmr);
  EXPECT_FALSE(rig.active.observed());
  EXPECT_EQ(rig.terminations, 0);
  // The tool that could not be ended is still listed, so an unchanged count covers it as well as
  // the new one.
  const auto killed = rig.workspace.terminated.size();
  const auto launched3 = rig.workspace.add(kGrab);
  rig.workspace.announceLaunch(launched3);
  rig.tick();
  EXPECT_EQ(rig.workspace.terminated.size(), killed) << "idle again";
}

TEST(ShotblockProtection, CaptureToolsStayWhenOnlyTheClipboardIsBlocked) {
  Rig rig({R"({"blockScreenCapture":false,"blockClipBoard":true})"});
  rig.start();
  rig.workspace.add("com.kalvori.Tendril");
  rig.workspace.add(kGrab);
  rig.protectedApp();
  rig.tick();
  // The tool is left running and each pass meets it again, so the clears of the first round are
  // only bounded from below; from here on one pass adds exactly one.
  const int afterFirst = rig.pasteboard.clears;
  EXPECT_GE(afterFirst, 2) << "the start of protection and the first pass";
  rig.delegate->executeCaptureKill();
  EXPECT_EQ(rig.pasteboard.clears, afterFirst + 1) << "each pass that finds a tool clears";
  EXPECT_TRUE(rig.workspace.terminated.empty());
  EXPECT_TRUE(rig.hotKeys.screenshotKeysAre(true));
  // Calls to the shortcuts are allowed as long as each one enables; none may switch a key off.
  for (const auto& [key, enabled] : rig.hotKeys.calls) EXPECT_TRUE(enabled) << key;
}

TEST(ShotblockProtection, WhatWasCopiedInsideTheProtectedApplicationIsWipedWhenItLeavesTheFront) {
  Rig rig;
  rig.start();
  rig.workspace.add("com.kalvori.Tendril");
  const auto horizon = rig.protectedApp();
  const auto editor = rig.workspace.add("org.example.Editor");
  rig.tick();
  ASSERT_TRUE(rig.active.observed());

  // What counts is whether the pasteboard was written between entering and leaving the protected
  // application; here it was, so leaving wipes it.
  rig.active.activate(horizon);
  rig.pasteboard.write();  // copied inside the protected application
  rig.active.activate(editor);
  EXPECT_EQ(rig.pasteboard.clears, 1);
  EXPECT_FALSE(rig.pasteboard.hasContent);

  // The guard's own clear just before is not taken for a copy, so this visit causes no second one.
  rig.active.activate(horizon);
  rig.active.activate(editor);  // nothing copied this time
  EXPECT_EQ(rig.pasteboard.clears, 1);

  // The write comes before the visit, so leaving keeps content that did not come from the
  // protected application.
  rig.pasteboard.write();  // copied in another application, then pasted into the protected one
  rig.active.activate(horizon);
  rig.active.activate(editor);
  EXPECT_EQ(rig.pasteboard.clears, 1);
  EXPECT_TRUE(rig.pasteboard.hasContent);

  // An empty RunningApplication has no identifier to match, and the editor was in front before it,
  // so no protected application is being left and nothing is wiped.
  rig.active.activate(platform::RunningApplication{});  // a window of no application
  EXPECT_EQ(rig.pasteboard.clears, 1);
}

TEST(ShotblockProtection, WithoutClipboardBlockingActivationIsNotObserved) {
  Rig rig({R"({"blockClipBoard":false})"});
  rig.start();
  rig.workspace.add("com.kalvori.Tendril");
  rig.workspace.add(kGrab);
  rig.protectedApp();
  rig.tick();
  EXPECT_FALSE(rig.active.observed());
  EXPECT_EQ(rig.pasteboard.clears, 0);
  EXPECT_EQ(rig.workspace.terminatedIdentifiers(), std::vector<std::string>{kGrab});
}

TEST(ShotblockRemote, RemoteApplicationsDieAndTheAlertStartsOncePerApplication) {
  Rig rig;
  rig.start();
  rig.workspace.add("com.kalvori.Tendril");
  rig.workspace.add(kTeamViewer);
  rig.workspace.add("com.rsupport.RVServiceRecovery");  // capital letters in the built-in list
  rig.delegate->checkRemoteApp();
  EXPECT_TRUE(rig.workspace.terminated.empty()) << "no protected application, no pass";

  rig.protectedApp();
  rig.delegate->checkRemoteApp();  // this pass does not wait for the state machine
  EXPECT_EQ(rig.workspace.terminatedIdentifiers(),
            (std::vector<std::string>{kTeamViewer, "com.rsupport.RVServiceRecovery"}));
  // Both applications are met in one pass and the alert was not running when it began, so it is
  // launched for each. The fake launcher lists neither launch as running, which is why the alert
  // is added by hand below.
  EXPECT_EQ(rig.launched(), (std::vector<std::string>{kHaltnote, kHaltnote}));
  EXPECT_TRUE(rig.delegate->suppression.alertRunning);
  EXPECT_EQ(rig.pasteboard.clears, 2);

  // With the alert running at the pass's start, it is not started again.
  rig.workspace.add("com.kalvori.Haltnote");
  rig.workspace.add("us.zoom.xos");
  rig.delegate->checkRemoteApp();
  EXPECT_EQ(rig.workspace.terminatedIdentifiers().back(), "us.zoom.xos");
  EXPECT_EQ(rig.launched().size(), 2u);

  // A missing alert is skipped; the termination still happens.
  rig.workspace.remove("com.kalvori.Haltnote");
  rig.files.existing.erase(kHaltnote);
  rig.workspace.add("com.philandro.anydesk");
  rig.delegate->checkRemoteApp();
  EXPECT_EQ(rig.workspace.terminatedIdentifiers().back(), "com.philandro.anydesk");
  EXPECT_EQ(rig.launched().size(), 2u);
}

TEST(ShotblockProtection, ShutDownAllEndsTheCompanionThenItself) {
  for (bool executeMode : {false, true}) {
    Rig rig({executeMode ? R"({"executeMode":true})" : R"({"executeMode":false})"});
    rig.start();
    rig.workspace.add("com.kalvori.Tendril");
    // Two entries are added directly, because protectedApp() would return the first one again.
    rig.workspace.add(kHorizon);
    rig.workspace.add(kHorizon);
    rig.tick();
    // Removes the second entry, the last one added, so the protected applications drop from two to
    // one without reaching none.
    rig.workspace.apps.pop_back();
    rig.tick();
    EXPECT_TRUE(rig.delegate->g_isProtectAppRunning) << "one protected application still runs";
    rig.workspace.remove(kHorizon);
    // Protection ends in this round. In execute mode the companion is then terminated and the
    // delegate asks to terminate itself; otherwise both keep running and only the shortcuts come
    // back.
    rig.tick();
    EXPECT_TRUE(rig.hotKeys.screenshotKeysAre(true));
    EXPECT_EQ(rig.terminations, executeMode ? 1 : 0);
    EXPECT_EQ(rig.workspace.terminatedIdentifiers(),
              executeMode ? std::vector<std::string>{"com.kalvori.Tendril"} : std::vector<std::string>{});
  }
}

}  // namespace
