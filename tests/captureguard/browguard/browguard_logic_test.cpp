// Browguard's decisions, driven tick by tick over the fakes: the one-instance rule, the policy
// keys, the capture list, the protection state machine and its passes (capture tools at launch, on
// the kill loop's round and at the protection's edges, shortcuts, the clipboard wipe), the end when
// the browser quits and the browser stop marker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "captureguard/browguard/browguard_delegate.h"
#include "captureguard/browguard/browguard_settings.h"
#include "captureguard/capture_lists.h"
#include "platform/linux_applications.h"
#include "platform/settings.h"
#include "tests/captureguard/guard_fakes.h"
#include "tests/support/fakes/fakes.h"

namespace {

const std::string kHome = "/home/u";
const std::string kInstall = kHome + "/Library/Internet Plug-Ins";
const std::string kProgram = kInstall + "/Browguard.app/Contents/MacOS/Browguard";
const std::string kChrome = "com.google.Chrome";
const std::string kFirefox = "org.mozilla.firefox";

struct Rig : guardtest::GuardFakes {
  fakes::FakeNamedProcesses processes;
  std::vector<std::function<void()>> posted;
  fakes::FakeScheduler mirroring;  // the mirroring worker's, apart from the guard's timers and kill loop
  std::vector<std::string> mirroringLines;
  int terminations = 0;
  std::unique_ptr<captureguard::CaptureServices> services;
  std::unique_ptr<browguard::BrowguardServices> browguardServices;
  std::unique_ptr<browguard::AppDelegate> delegate;

  explicit Rig(std::vector<std::string> arguments = {}, bool programPathFirst = true) {
    if (programPathFirst) arguments.insert(arguments.begin(), kProgram);
    workspace.add("com.kalvori.Browguard", ::getpid());
    services.reset(new captureguard::CaptureServices(GuardFakes::services(
        "Browguard", kInstall, std::move(arguments), [](std::chrono::milliseconds) {}, [this] { ++terminations; })));
    browguardServices.reset(new browguard::BrowguardServices{
        .sidecar = {.processes = processes,
                    .scheduler = mirroring,
                    .processNames = {"SidecarDisplayAgent"},
                    .log = [this](const std::string& line) { mirroringLines.push_back(line); }},
        .post = [this](std::function<void()> work) { posted.push_back(std::move(work)); },
    });
    delegate = std::make_unique<browguard::AppDelegate>(*services, *browguardServices);
  }
  Rig& start() {
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    return *this;
  }
  void tick() {
    auto& d = *delegate;
    if (d.appLunchTmr && d.appLunchTmr->isValid()) d.checkBrowserApp();
    if (d.appUnistTmr && d.appUnistTmr->isValid()) d.checkUninstApp();
    if (d.appCapKeyTmr && d.appCapKeyTmr->isValid()) d.captureKeyDisable();
  }
  void runPosted() {
    auto work = std::move(posted);
    posted.clear();
    for (auto& w : work) w();
  }
};

TEST(BrowguardStart, WithoutArgumentsChromeIsProtectedWithTheBuiltInList) {
  Rig rig;
  rig.start();
  const auto& d = *rig.delegate;
  EXPECT_EQ(d.stBrowse, kChrome);
  EXPECT_FALSE(d.bCheckApp);
  EXPECT_FALSE(d.appArgArray);
  EXPECT_EQ(d.activeStatus(), "1");
  const auto& list = d.suppression.captureAppList;
  EXPECT_EQ(list.size(), captureguard::addBrowserCaptureAppList().size() + 1) << "the browser guard's tools and Grab";
  EXPECT_EQ(list.back(), "com.apple.grab") << "appended, then lower-cased";
  EXPECT_TRUE(std::find(list.begin(), list.end(), "com.apple.image_capture") != list.end());
  for (const auto& excluded : captureguard::kBrowserExcludedCaptureApps) {
    // The capture list is kept in lower case, so the excluded names are lowered too; compared as
    // written, a name with capitals would never be found and the check would pass for nothing.
    EXPECT_TRUE(std::find(list.begin(), list.end(), captureguard::lowercased(excluded)) == list.end()) << excluded;
  }
  ASSERT_TRUE(d.appLunchTmr && d.appUnistTmr);
  EXPECT_DOUBLE_EQ(d.appLunchTmr->interval(), 0.5);
  EXPECT_DOUBLE_EQ(d.appUnistTmr->interval(), 0.33);
  EXPECT_FALSE(d.appCapKeyTmr);
  EXPECT_EQ(d.exitFilePath, kInstall + "/b");
  EXPECT_EQ(rig.workspace.observers.size(), 1u);
  EXPECT_TRUE(rig.launcher.launches.empty()) << "Browguard starts nothing";
  EXPECT_EQ(rig.hotKeys.restores, 1) << "shortcuts a killed guard left disabled come back";
}

TEST(BrowguardStart, ShortcutsAreNotRestoredWhileTheCaptureGuardRuns) {
  Rig rig;
  // Added before start(), because whether to restore the shortcuts is decided during launch.
  rig.workspace.add("com.kalvori.Shotblock");
  rig.start();
  EXPECT_EQ(rig.hotKeys.restores, 0);
}

TEST(BrowguardStart, PolicyArguments) {
  struct Case {
    std::vector<std::string> arguments;
    std::string browser;
    std::vector<std::string> extraTools;  // appended, lower case
  };
  const std::string tendrilc = kInstall + "/TendrilC.app/Contents/MacOS/TendrilC";
  for (const auto& c : {
           Case{{R"({"protectBrowser":"S"})"}, kFirefox, {}},
           Case{{R"({"protectBrowser":"s"})"}, kFirefox, {}},
           Case{{R"({"protectBrowser":"safari"})"}, kChrome, {}},
           Case{{R"({"protectBrowser":1})"}, kChrome, {}},
           Case{{R"({"captureList":["Org.Example.Tool","x.y"]})"}, kChrome, {"org.example.tool", "x.y"}},
           Case{{R"({"captureList":"org.example.tool"})"}, kChrome, {}},
           Case{{"not json", R"({"protectBrowser":"S")", "[1]"}, kChrome, {}},
           // TendrilC's restart: its own path comes first and is no policy.
           Case{{tendrilc, R"({"protectBrowser":"S","captureList":["a.b"]})"}, kFirefox, {"a.b"}},
           Case{{R"({"protectBrowser":"S"})", R"({"protectBrowser":"c"})"}, kFirefox, {}},
       }) {
    SCOPED_TRACE(c.arguments.front());
    Rig rig(c.arguments);
    rig.start();
    const auto& d = *rig.delegate;
    EXPECT_EQ(d.stBrowse, c.browser);
    ASSERT_TRUE(d.appArgArray);
    EXPECT_EQ(*d.appArgArray, c.arguments);
    const auto& list = d.suppression.captureAppList;
    ASSERT_EQ(list.size(), captureguard::addBrowserCaptureAppList().size() + 1 + c.extraTools.size());
    EXPECT_TRUE(std::equal(c.extraTools.begin(), c.extraTools.end(), list.end() - static_cast<long>(c.extraTools.size())));
  }
}

// The two browsers are the Linux programs the alias table names for their identifiers: each of
// their Debian packages, Flatpaks and the Snap is the browser the policy picks, and nothing else is.
TEST(BrowguardStart, EachBrowserIsItsLinuxProgramsInTheAliasTable) {
  struct Case {
    std::string key;
    std::string identifier;
  };
  const Case cases[] = {
      {"/usr/lib/firefox-esr/firefox-esr", browguard::kPlatformBrowser},
      {"firefox-esr", browguard::kPlatformBrowser},  // also its desktop entry
      {"/usr/lib/firefox/firefox", browguard::kPlatformBrowser},
      {"firefox", browguard::kPlatformBrowser},  // desktop entry, Mozilla's package, the Snap's executable
      {"/opt/google/chrome/chrome", browguard::kChrome},
      {"google-chrome", browguard::kChrome},
      {"/usr/lib/chromium/chromium", browguard::kChrome},
      {"chromium", browguard::kChrome},
      {"org.chromium.Chromium", browguard::kChrome},
  };
  const auto aliases = platform::builtInApplicationAliases();
  for (const auto& c : cases) {
    const auto row = std::find_if(aliases.begin(), aliases.end(), [&](const auto& a) { return a.key == c.key; });
    ASSERT_NE(row, aliases.end()) << c.key;
    EXPECT_EQ(row->identifier, c.identifier) << c.key;
  }
  // Every row of either browser is one of the cases: a new one gets a case here.
  for (const auto& alias : aliases) {
    if (alias.identifier != browguard::kChrome && alias.identifier != browguard::kPlatformBrowser) continue;
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.key == alias.key; }))
        << alias.key;
  }
  EXPECT_EQ(kFirefox, browguard::kPlatformBrowser);
}

TEST(BrowguardStart, ANewerInstanceEndsAtOnceAndLeavesTheShortcuts) {
  Rig rig;
  // A start time of 1 makes pid 4242 the older instance, so this process is the one that has to
  // give way.
  rig.workspace.apps.insert(rig.workspace.apps.begin(), platform::RunningApplication{
                                                            .pid = 4242, .startTime = 1, .bundleIdentifier = "com.kalvori.Browguard"});
  rig.start();
  EXPECT_TRUE(rig.delegate->terminated());
  EXPECT_EQ(rig.terminations, 1);
  EXPECT_FALSE(rig.delegate->appLunchTmr);
  EXPECT_TRUE(rig.workspace.terminated.empty()) << "the first keeps running";
  // Destroyed before the shortcut checks so that they cover its cleanup as well as its launch.
  rig.delegate.reset();
  EXPECT_TRUE(rig.hotKeys.calls.empty()) << "the running guard's shortcuts are left alone";
  EXPECT_EQ(rig.hotKeys.restores, 0);
}

TEST(BrowguardStart, TheOlderOfTwoKeepsRunning) {
  Rig rig;
  rig.workspace.add("com.kalvori.Browguard", 4242, 10'000);  // started after this process
  rig.start();
  EXPECT_FALSE(rig.delegate->terminated());
}

TEST(BrowguardProtection, NothingIsTouchedWhileTheBrowserIsAbsent) {
  Rig rig;
  rig.start();
  rig.workspace.add("com.apple.Grab");
  rig.workspace.add(kFirefox);
  for (int i = 0; i < 3; ++i) rig.tick();
  rig.workspace.announceLaunch(rig.workspace.add("com.skillbrains.lightshot"));
  rig.delegate->checkLoopOnce();
  EXPECT_TRUE(rig.workspace.terminated.empty());
  EXPECT_TRUE(rig.hotKeys.calls.empty());
  EXPECT_EQ(rig.pasteboard.clears, 0);
  EXPECT_EQ(rig.mirroring.timers.size(), 0u);
  EXPECT_FALSE(rig.active.observed());
}

TEST(BrowguardProtection, TheBrowserStartsProtectionAndItsQuitEndsTheProcess) {
  for (const bool firefox : {false, true}) {
    SCOPED_TRACE(firefox);
    Rig rig(firefox ? std::vector<std::string>{R"({"protectBrowser":"S"})"} : std::vector<std::string>{});
    rig.start();
    rig.workspace.add("com.apple.Grab");
    rig.workspace.add("COM.APPLE.IMAGE_CAPTURE");
    rig.workspace.add("com.techsmith.snagit");  // left to Shotblock
    rig.workspace.add(firefox ? kChrome : kFirefox);
    rig.tick();
    EXPECT_FALSE(rig.delegate->bCheckApp) << "the other browser is not protected";
    rig.workspace.add(firefox ? "ORG.MOZILLA.FIREFOX" : kChrome);
    rig.tick();
    auto& d = *rig.delegate;
    ASSERT_TRUE(d.bCheckApp);
    EXPECT_EQ(rig.workspace.terminatedIdentifiers(), (std::vector<std::string>{"com.apple.Grab", "COM.APPLE.IMAGE_CAPTURE"}));
    EXPECT_EQ(rig.pasteboard.clears, 2) << "once per capture tool";
    EXPECT_TRUE(rig.hotKeys.screenshotKeysAre(false));
    EXPECT_EQ(rig.mirroring.timers.size(), 1u) << "mirroring suppression started";
    EXPECT_TRUE(rig.active.observed());
    ASSERT_TRUE(d.appCapKeyTmr);
    EXPECT_DOUBLE_EQ(d.appCapKeyTmr->interval(), 0.33);

    // Shortcuts re-enabled elsewhere are disabled again at the next tick.
    rig.hotKeys.restoreSaved();
    rig.tick();
    EXPECT_TRUE(rig.hotKeys.screenshotKeysAre(false));
    EXPECT_EQ(rig.mirroring.timers.size(), 1u) << "started once per protection";
    EXPECT_EQ(std::count(rig.mirroringLines.begin(), rig.mirroringLines.end(), "sidecarKillStart"), 1);

    rig.workspace.remove(firefox ? "ORG.MOZILLA.FIREFOX" : kChrome);
    const int clearsBefore = rig.pasteboard.clears;
    rig.tick();
    EXPECT_FALSE(d.bCheckApp);
    EXPECT_EQ(rig.pasteboard.clears, clearsBefore + 1) << "the clipboard is cleared at the end";
    EXPECT_TRUE(rig.hotKeys.screenshotKeysAre(true));
    EXPECT_TRUE(d.sidecar.bStopSignal);
    EXPECT_FALSE(rig.active.observed());
    EXPECT_TRUE(d.terminated());
    EXPECT_EQ(rig.terminations, 1);
    EXPECT_FALSE(d.appCapKeyTmr);
    EXPECT_FALSE(d.appLunchTmr->isValid());
  }
}

TEST(BrowguardProtection, CaptureToolsDieAtTheirLaunchAndOnTheKillLoopsRound) {
  Rig rig;
  rig.start();
  rig.workspace.add(kChrome);
  rig.tick();
  rig.workspace.announceLaunch(rig.workspace.add("com.monosnap.monosnap"));
  EXPECT_EQ(rig.workspace.terminatedIdentifiers(), std::vector<std::string>{"com.monosnap.monosnap"});
  EXPECT_EQ(rig.pasteboard.clears, 1);

  // The kill loop's round kills on its own thread; the clears go to the main loop.
  rig.workspace.add("org.example.plain");
  rig.workspace.add("com.apple.Preview");
  rig.workspace.add("com.joxi.joxi");
  rig.delegate->checkLoopOnce();
  EXPECT_EQ(rig.workspace.terminated.size(), 3u);
  EXPECT_EQ(rig.pasteboard.clears, 1) << "not from the loop's thread";
  // One posted item carries both clears. The launch made the count 1; Preview and joxi raise it to
  // 3 when the item runs, and org.example.plain is neither killed nor counted.
  ASSERT_EQ(rig.posted.size(), 1u);
  rig.runPosted();
  EXPECT_EQ(rig.pasteboard.clears, 3);
  rig.delegate->checkLoopOnce();
  EXPECT_TRUE(rig.posted.empty()) << "nothing found: nothing posted";

  // A clear posted just before the delegate ends is dropped.
  rig.workspace.add("com.joxi.joxi");
  rig.delegate->checkLoopOnce();
  rig.delegate.reset();
  // The queued function is still called here although its delegate is gone, so it has to notice
  // that by itself; the count staying at 3 shows that it did nothing.
  rig.runPosted();
  EXPECT_EQ(rig.pasteboard.clears, 3);
}

// The kill loop runs on a thread of its own from launch: its rounds come every half second while
// the browser is awaited and kill nothing then, and every fifth of a second while protecting.
TEST(BrowguardProtection, TheKillLoopPausesHalfASecondWhileWaitingAndAFifthWhileProtecting) {
  Rig rig;
  rig.start();
  auto* loop = rig.scheduler.last(fakes::FakeScheduler::Kind::Thread);
  ASSERT_TRUE(loop);
  const auto advanceTo = [&](double time) { rig.scheduler.advance(time - rig.scheduler.now()); };
  rig.workspace.add("com.joxi.joxi");
  rig.scheduler.runDue();
  EXPECT_EQ(loop->runs, 1u) << "the first round comes at once";
  EXPECT_TRUE(rig.workspace.terminated.empty()) << "no browser: nothing is killed";
  EXPECT_DOUBLE_EQ(loop->interval, 0.5);

  rig.workspace.add(kChrome);
  rig.tick();  // protection starts, and kills what runs
  rig.workspace.terminated.clear();
  rig.workspace.add("com.joxi.joxi");
  advanceTo(0.49);
  EXPECT_TRUE(rig.workspace.terminated.empty()) << "the waiting pause is not cut short";
  advanceTo(0.5);
  EXPECT_EQ(rig.workspace.terminatedIdentifiers(), std::vector<std::string>{"com.joxi.joxi"});
  EXPECT_DOUBLE_EQ(loop->interval, 0.2);
  rig.workspace.add("com.monosnap.monosnap");
  advanceTo(0.69);
  EXPECT_EQ(rig.workspace.terminated.size(), 1u);
  advanceTo(0.71);
  EXPECT_EQ(rig.workspace.terminated.size(), 2u) << "protecting: the next round a fifth of a second later";

  rig.delegate.reset();
  EXPECT_FALSE(loop->valid) << "the loop ends with the delegate";
}

TEST(BrowguardProtection, WhatWasCopiedInsideTheBrowserIsWipedWhenItLeavesTheFront) {
  Rig rig;
  rig.start();
  const auto chrome = rig.workspace.add(kChrome);
  const auto editor = rig.workspace.add("org.example.editor");
  rig.tick();
  // Taken after protection has begun, so that clears from its start do not count.
  const int base = rig.pasteboard.clears;
  rig.active.activate(chrome);
  rig.active.activate(editor);
  EXPECT_EQ(rig.pasteboard.clears, base) << "nothing copied";
  // Written while the browser is behind. Only a write between the browser's coming to the front
  // and its leaving leads to a wipe, so the same switch to the editor clears nothing now and once
  // after the later write.
  rig.pasteboard.write();  // copied in the editor
  rig.active.activate(chrome);
  rig.active.activate(editor);
  EXPECT_EQ(rig.pasteboard.clears, base);
  rig.active.activate(chrome);
  rig.pasteboard.write();  // copied in the browser
  rig.active.activate(editor);
  EXPECT_EQ(rig.pasteboard.clears, base + 1);
}

TEST(BrowguardStart, TheStopMarkerEndsItWithTheShortcutsEnabled) {
  for (const bool protecting : {false, true}) {
    Rig rig;
    rig.start();
    if (protecting) rig.workspace.add(kChrome);
    // With Chrome running this tick starts protection and disables the shortcuts; without it the
    // guard just waits. The marker appears only afterwards, so the next tick is the one that finds
    // it.
    rig.tick();
    rig.files.existing.insert(kInstall + "/b");
    rig.tick();
    EXPECT_TRUE(rig.delegate->terminated());
    EXPECT_TRUE(rig.hotKeys.screenshotKeysAre(true));
    // Holds for the waiting guard too: it enables the shortcuts on its way out even though it
    // never disabled them.
    EXPECT_FALSE(rig.hotKeys.calls.empty());
    EXPECT_FALSE(rig.hotKeys.calls.back().second == false);
  }
}

}  // namespace

// Browguard's keys, read by its main: the names as listed (the default list when unset) and the
// run time within 1-3600 seconds, the default for anything else.
TEST(BrowguardSettings, MirroringKeys) {
  using Strings = std::vector<std::string>;
  const Strings defaults = captureguard::parseProcessNames(captureguard::kDefaultMirroringProcesses);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, platform::Settings::Value>> values;
    Strings processes;
    std::int32_t minimumRunTime;
  };
  const Case cases[] = {
      {"unset", {}, defaults, captureguard::kSidecarMinimumRunTime},
      {"set", {{"MirroringProcesses", std::string(" a ,b,,c")}, {"MirroringMinimumRunTime", std::int64_t{2}}},
       {"a", "b", "c"}, 2},
      {"longest", {{"MirroringMinimumRunTime", std::string("3600")}}, defaults, 3600},
      {"zero", {{"MirroringMinimumRunTime", std::int64_t{0}}}, defaults, captureguard::kSidecarMinimumRunTime},
      {"too long", {{"MirroringMinimumRunTime", std::int64_t{3601}}}, defaults, captureguard::kSidecarMinimumRunTime},
      {"not a number", {{"MirroringMinimumRunTime", std::string("soon")}}, defaults,
       captureguard::kSidecarMinimumRunTime},
      {"names of another type", {{"MirroringProcesses", true}}, defaults, captureguard::kSidecarMinimumRunTime},
  };
  for (const auto& c : cases) {
    platform::Settings settings;
    for (const auto& [key, value] : c.values) settings.set(key, value);
    const auto read = browguard::BrowguardSettings::read(settings);
    EXPECT_EQ(read.mirroringProcesses, c.processes) << c.name;
    EXPECT_EQ(read.mirroringMinimumRunTime, c.minimumRunTime) << c.name;
  }
}
