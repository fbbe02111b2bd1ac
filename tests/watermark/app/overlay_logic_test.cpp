// The overlay programs' decisions, driven tick by tick over fake workspace, screens and window.
#include <gtest/gtest.h>

#include "platform/log.h"

#include <memory>
#include <string>

#include "tests/support/fakes/fakes.h"
#include "watermark/app/filigre.h"
#include "watermark/app/filigro.h"

namespace {

using fakes::FakeFiles;
using fakes::FakeLauncher;
using fakes::FakeOverlayWindow;
using fakes::FakeScreens;
using fakes::FakeWorkspace;
using platform::Screen;
using platform::ScreenRect;
using platform::WindowLevel;

// Every path below hangs off this directory, and Rig builds the program's own path and bundle path
// from it, so the companions and the marker lie where the controllers look for them.
const std::string kInstall = "/home/u/Library/Internet Plug-Ins";
// The stop marker: once this path is in files.existing, the next tick of either program ends it.
const std::string kMarker = kInstall + "/a";
const std::string kTendrilW = kInstall + "/TendrilW.app/Contents/MacOS/TendrilW";
const std::string kFiligre = kInstall + "/Filigre.app/Contents/MacOS/Filigre";
const std::string kHorizon = "com.vmware.horizon";

// The three screens stand side by side: the second starts at x 1280, where the main one ends, and
// the third at 1280 + 1024 = 2304. Only kMain has the primary flag set.
const Screen kMain{"main", {0, 0, 1280, 800}, true};
const Screen kSecond{"second", {1280, 0, 1024, 768}, false};
const Screen kThird{"third", {2304, 0, 800, 600}, false};

// Everything an overlay's controller and delegate are built from, with fakes for the platform.
struct Rig {
  // The fakes come before services because services is built from them, and members are destroyed
  // in reverse order, so they also outlive it.
  FakeWorkspace workspace;
  FakeLauncher launcher;
  FakeFiles files;
  FakeScreens screens;
  fakes::FakeScheduler scheduler;
  FakeOverlayWindow window;
  // Every wait the program asks for is recorded here instead of being slept, so tests can check
  // its length without taking that long.
  std::vector<std::chrono::milliseconds> blocks;
  // Ending the application only raises this count. The controller lives on afterwards, which lets
  // a test tick it again and see that nothing more happens.
  int terminations = 0;
  // Handed out by formatDate whatever the format is; assigning a new value is how a test lets the
  // clock move on.
  std::string date = "2024/01/02 03:04";
  int dateCalls = 0;
  std::unique_ptr<watermark::OverlayServices> services;

  // The program name decides the executable path, the bundle path and the bundle identifier:
  // "Filigro" becomes com.kalvori.Filigro. The lambdas stored in services capture this, so a Rig
  // has to stay at the address where it was built.
  explicit Rig(const std::string& program, std::vector<std::string> arguments) {
    screens.list = {kMain};
    watermark::PolicyEnvironment environment;
    // A fixed host name, because it becomes the watermark's text when the policy gives none; the
    // bad JSON cases expect exactly "testhost".
    environment.hostname = [] { return std::optional<std::string>("testhost"); };
    watermark::RendererDependencies dependencies;
    dependencies.identity.ipAddress = [] { return std::string("10.0.0.2"); };
    dependencies.identity.macAddress = [] { return std::optional<std::string>("aa:bb:cc:dd:ee:ff"); };
    dependencies.formatDate = [this](const std::string&) {
      ++dateCalls;
      return date;
    };
    dependencies.pause = [](std::chrono::milliseconds) {};
    // The executable's path goes in front, as in a real argument list, so the policy lands at
    // index 1. This has to happen before the list is moved into the services below.
    arguments.insert(arguments.begin(), kInstall + "/" + program + ".app/Contents/MacOS/" + program);
    services.reset(new watermark::OverlayServices{
        .workspace = workspace,
        .launcher = launcher,
        .files = files,
        .screens = screens,
        .scheduler = scheduler,
        .window = &window,
        .arguments = std::move(arguments),
        .bundlePath = kInstall + "/" + program + ".app",
        .bundleIdentifier = "com.kalvori." + program,
        .policyEnvironment = environment,
        .rendererDependencies = dependencies,
        .block = [this](std::chrono::milliseconds d) {
          blocks.push_back(d);
        },
        .postToMain = [](std::function<void()> work) { work(); },
        .terminateApplication = [this] { ++terminations; },
    });
  }
};

// The base class is complete before the members are built, so *services is valid for the
// controller, and the controller is declared ahead of the delegate that receives it.
struct FiligroRig : Rig {
  filigro::ViewController controller;
  filigro::AppDelegate delegate;
  explicit FiligroRig(const std::string& policy = "{}", std::vector<std::string> extra = {})
      : Rig("Filigro", withPolicy(policy, std::move(extra))), controller(*services), delegate(*services, controller) {
    // Both companions' executables must exist before the first tick, since a missing one is not
    // started.
    files.existing = {kTendrilW, kFiligre};
    controller.viewDidLoad();
    delegate.applicationDidFinishLaunching();
  }
  // Static because it runs while the arguments of the base class are being worked out, when no
  // part of the rig exists yet. The policy goes first: "{}" with {"extra"} gives {"{}", "extra"}.
  static std::vector<std::string> withPolicy(const std::string& policy, std::vector<std::string> extra) {
    extra.insert(extra.begin(), policy);
    return extra;
  }
  // Calls the timer's function directly, so the fake scheduler's clock does not move. Tests of the
  // interval itself use scheduler.advance.
  void tick() { controller.timeFireFunc(); }
  bool showing() { return controller.renderer().hasManagerView(); }
};

struct FiligreRig : Rig {
  filigre::ViewController controller;
  filigre::AppDelegate delegate;
  // No companion executables are listed here, and the only argument is the policy.
  explicit FiligreRig(const std::string& policy = "{}")
      : Rig("Filigre", {policy}), controller(*services), delegate(*services, controller) {
    controller.viewDidLoad();
    delegate.applicationDidFinishLaunching();
  }
  void tick() { controller.timeFireFunc(); }
  bool showing() { return controller.renderer().hasManagerView(); }
};

// --- Filigro ---

TEST(FiligroTick, ShowsWhileAProtectedApplicationRunsAndRedrawsOnlyOnChange) {
  FiligroRig rig(R"({"text":"Confidential"})");
  EXPECT_TRUE(rig.controller.loopScheduled());
  // Loading the view and finishing the launch must together leave one live timer; a second would
  // double the ticks.
  ASSERT_EQ(rig.scheduler.validCount(), 1u);
  EXPECT_EQ(rig.scheduler.timers.back()->kind, fakes::FakeScheduler::Kind::MainLoop);
  EXPECT_DOUBLE_EQ(rig.scheduler.timers.back()->interval, 1.0);
  EXPECT_EQ(rig.window.frame(), kMain.frame);
  EXPECT_EQ(rig.window.level(), WindowLevel::Maximum);

  // This direct call leaves the scheduler at time zero, so the timer is still due a full second
  // later: 0.99 is too early and the further 0.01 reaches it.
  rig.tick();
  EXPECT_FALSE(rig.showing());
  EXPECT_TRUE(rig.window.shown.empty()) << "nothing to draw while no protected application runs";

  rig.workspace.add("COM.VMware.Horizon");  // identifiers compare in lower case
  rig.scheduler.advance(0.99);
  EXPECT_FALSE(rig.showing()) << "the loop's next tick is a second after the last";
  rig.scheduler.advance(0.01);
  EXPECT_TRUE(rig.showing());
  EXPECT_TRUE(rig.controller.g_isProtectAppRunning);
  ASSERT_EQ(rig.window.shown.size(), 1u);
  // An entry in shown without a value is a full redraw; one with a value lists the parts that were
  // redrawn.
  EXPECT_FALSE(rig.window.shown[0].has_value()) << "a new watermark is drawn whole";
  EXPECT_TRUE(rig.window.hasInk());
  EXPECT_EQ(rig.controller.renderer().viewSize(), (watermark::Size{1280, 800}));

  for (int i = 0; i < 5; ++i) rig.tick();
  EXPECT_EQ(rig.window.shown.size(), 1u) << "an unchanged watermark is never redrawn";

  rig.workspace.remove("COM.VMware.Horizon");
  rig.tick();
  EXPECT_FALSE(rig.showing());
  EXPECT_FALSE(rig.controller.g_isProtectAppRunning);
  // Removing the watermark costs one more draw, 1 + 1 = 2, and that draw leaves the window blank.
  EXPECT_EQ(rig.window.shown.size(), 2u);
  EXPECT_FALSE(rig.window.hasInk());
  EXPECT_EQ(rig.terminations, 0);
}

TEST(FiligroTick, ProtectListComesFromThePolicyAndIdentifierlessApplicationsAreSkipped) {
  struct Case {
    const char* policy;
    // Without a value the running application has no bundle identifier at all; such an application
    // must match nothing.
    std::optional<std::string> running;
    bool shows;
  };
  // The two Citrix rows with a list swap the upper case between policy and application, which
  // shows that both sides are lowered before comparing. The fourth row shows that Citrix is not
  // protected by default, and the last that a policy with a domain also has its protectList read.
  const Case cases[] = {
      {"{}", "com.vmware.horizon", true},
      {R"({"protectList":["Com.Citrix.ReceiverHelper"]})", "com.citrix.receiverhelper", true},
      {R"({"protectList":["com.citrix.receiverhelper"]})", "COM.CITRIX.RECEIVERHELPER", true},
      {"{}", "com.citrix.receiverhelper", false},
      {"{}", std::nullopt, false},
      {R"({"domain":"corp","protectList":["org.example.Viewer"]})", "org.example.viewer", true},
  };
  for (const auto& c : cases) {
    // A fresh rig for each row, so that no watermark or running application carries over from the
    // row before.
    FiligroRig rig(c.policy);
    rig.workspace.add(c.running);
    rig.tick();
    EXPECT_EQ(rig.showing(), c.shows) << c.policy << " with " << c.running.value_or("(no identifier)");
  }
}

TEST(FiligroTick, KeepsCompanionsRunningWithItsArguments) {
  FiligroRig rig(R"({"text":"x"})", {"extra"});
  // Protected applications are matched without regard to case, companions are not. With this entry
  // present TendrilW still counts as absent, so the tick makes two launches and not one.
  rig.workspace.add("com.kalvori.tendrilw");  // the companion test is exact: this is not TendrilW
  rig.tick();
  ASSERT_EQ(rig.launcher.launches.size(), 2u);
  EXPECT_EQ(rig.launcher.launches[0].path, kTendrilW);
  EXPECT_EQ(rig.launcher.launches[1].path, kFiligre);
  // The companions get the arguments without the executable's own path, so each finds the policy
  // first, just as Filigro did.
  const std::vector<std::string> passed{R"({"text":"x"})", "extra"};
  EXPECT_EQ(rig.launcher.launches[0].arguments, passed);
  EXPECT_EQ(rig.launcher.launches[1].arguments, passed);

  // A launch through the fake is only recorded, so the test puts the running companions into the
  // workspace itself. The list of launches keeps growing over the test, and staying at 2 means
  // that this tick started nothing.
  rig.workspace.add("com.kalvori.TendrilW");
  rig.workspace.add("com.kalvori.Filigre");
  rig.tick();
  EXPECT_EQ(rig.launcher.launches.size(), 2u) << "running companions are left alone";

  // Filigre is now neither running nor on disk: the first alone would bring a launch, the second
  // prevents it.
  rig.workspace.remove("com.kalvori.Filigre");
  rig.files.existing.erase(kFiligre);
  rig.tick();
  EXPECT_EQ(rig.launcher.launches.size(), 2u) << "a missing executable is not started";
}

TEST(FiligroTick, WithoutAPolicyArgumentNothingRuns) {
  // The empty string is an argument without content, and nullptr stands for no argument at all.
  // The element type is spelled out because it cannot be deduced from this mixture.
  for (const char* argument : std::initializer_list<const char*>{"", nullptr}) {
    // A plain Rig is used because FiligroRig always puts a policy in front of the arguments.
    Rig base("Filigro", argument ? std::vector<std::string>{argument} : std::vector<std::string>{});
    filigro::ViewController controller(*base.services);
    controller.viewDidLoad();
    EXPECT_FALSE(controller.loopScheduled());
    EXPECT_TRUE(controller.arguParament.empty());
  }
}

TEST(FiligroTick, StopMarkerEndsCompanionsAndItself) {
  FiligroRig rig;
  rig.workspace.add("com.kalvori.TendrilW");
  rig.workspace.add("com.kalvori.Filigre");
  // Shares the com.kalvori prefix but is no companion of Filigro, so it must be missing from the
  // terminated list.
  rig.workspace.add("com.kalvori.Shotblock");
  rig.files.existing.insert(kMarker);
  rig.tick();
  EXPECT_EQ(rig.workspace.terminatedIdentifiers(),
            (std::vector<std::string>{"com.kalvori.TendrilW", "com.kalvori.Filigre"}));
  EXPECT_EQ(rig.terminations, 1);
  // The tick that ends the companions must not start them again.
  EXPECT_TRUE(rig.launcher.launches.empty());
  EXPECT_FALSE(rig.controller.loopScheduled());
  rig.tick();
  EXPECT_EQ(rig.terminations, 1) << "no tick runs after the application ended";
}

TEST(FiligroTick, ExecuteModeOneQuitsWhenTheLastProtectedApplicationEnds) {
  // The mode doubles as the expected number of terminations: 0 keeps Filigro running, 1 ends it
  // once.
  for (int mode : {0, 1}) {
    FiligroRig rig(R"({"executeMode":)" + std::to_string(mode) + "}");
    rig.workspace.add("com.kalvori.TendrilW");
    rig.workspace.add("com.kalvori.Filigre");
    // Quitting hangs on the change from running to not running. A tick that has never seen a
    // protected application must not count as that change, or Filigro would quit right after
    // starting.
    rig.tick();
    EXPECT_EQ(rig.terminations, 0) << "nothing ends before a protected application ran";
    rig.workspace.add(kHorizon);
    // Two instances with the same identifier: pop_back takes away one, and only the removal of the
    // other may hide the watermark and trigger the quit.
    rig.workspace.add(kHorizon);
    rig.tick();
    rig.workspace.apps.pop_back();
    rig.tick();
    EXPECT_TRUE(rig.showing()) << "one protected application still runs";
    rig.workspace.remove(kHorizon);
    rig.tick();
    EXPECT_FALSE(rig.showing());
    EXPECT_EQ(rig.terminations, mode) << "executeMode " << mode;
    // In mode 1 the two companions added above end along with Filigro; in mode 0 nobody is ended.
    EXPECT_EQ(rig.workspace.terminated.size(), mode ? 2u : 0u);
  }
}

TEST(FiligroStart, ANewerInstanceEndsTheOlderOneAndItsCompanions) {
  Rig rig("Filigro", {"{}"});
  rig.workspace.add("com.kalvori.Filigro", 0, 50);                // older
  // The entry with this process's pid supplies the start time that the others are measured
  // against: 50 is below 100 and is replaced, 200 is above it and stays.
  rig.workspace.add("com.kalvori.Filigro", ::getpid(), 100);      // this process
  rig.workspace.add("com.kalvori.Filigro", 0, 200);               // started after this one
  rig.workspace.add("com.kalvori.TendrilW");
  rig.workspace.add("com.kalvori.Filigre");
  filigro::ViewController controller(*rig.services);
  filigro::AppDelegate delegate(*rig.services, controller);
  // viewDidLoad is left out on purpose, so whatever is terminated comes from the launch step and
  // not from a tick.
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(rig.workspace.terminatedIdentifiers(),
            (std::vector<std::string>{"com.kalvori.TendrilW", "com.kalvori.Filigre", "com.kalvori.Filigro"}));
  ASSERT_EQ(rig.workspace.terminated.size(), 3u);
  EXPECT_EQ(rig.workspace.terminated[2].startTime, 50u) << "only the older instance is replaced";
}

TEST(FiligroStart, AloneOrNewestInstanceLeavesEveryoneRunning) {
  Rig rig("Filigro", {"{}"});
  rig.workspace.add("com.kalvori.Filigro", ::getpid(), 100);
  // Start time 300 is later than this process's 100, so there is no older instance to replace, and
  // TendrilW must be left alone too.
  rig.workspace.add("com.kalvori.Filigro", 0, 300);  // a newer instance will replace this one
  rig.workspace.add("com.kalvori.TendrilW");
  filigro::ViewController controller(*rig.services);
  filigro::AppDelegate delegate(*rig.services, controller);
  delegate.applicationDidFinishLaunching();
  EXPECT_TRUE(rig.workspace.terminated.empty());
}

TEST(FiligroScreens, AScreenChangeWaitsTwoSecondsThenFollowsTheMainScreen) {
  FiligroRig rig;
  rig.workspace.add(kHorizon);
  rig.tick();
  const auto drawn = rig.window.shown.size();
  // Cleared so that the frames checked later can only come from the screen change.
  rig.window.frames.clear();

  const Screen newMain{"main", {0, 0, 1920, 1080}, true};
  std::vector<ScreenRect> framesDuringWait;
  // The replacement takes effect although the delegate already exists, because the function is
  // looked up in services when it is called. It samples the window's frame in the middle of the
  // wait.
  rig.services->block = [&](std::chrono::milliseconds d) {
    rig.blocks.push_back(d);
    framesDuringWait.push_back(rig.window.frame());
  };
  // The new main screen is second in the list, so taking simply the first screen would fail here.
  rig.screens.change({kSecond, newMain});
  EXPECT_EQ(framesDuringWait, std::vector<ScreenRect>{kMain.frame}) << "the window moves only after the wait";
  EXPECT_EQ(rig.blocks, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
  ASSERT_FALSE(rig.window.frames.empty());
  EXPECT_EQ(rig.window.frame(), newMain.frame);
  EXPECT_EQ(rig.window.level(), WindowLevel::Maximum);
  EXPECT_EQ(rig.window.shown.size(), drawn + 1) << "the resized window is drawn again";
  // The window is now 1920 by 1080 while the layout keeps the size it had when the watermark was
  // first shown.
  EXPECT_EQ(rig.controller.renderer().viewSize(), (watermark::Size{1280, 800})) << "labels are not laid out again";

  rig.window.frames.clear();
  rig.screens.change({kSecond});  // no main screen left in the list: the window stays
  // Accepts either no move at all or a move onto the one screen that remains.
  EXPECT_TRUE(rig.window.frames.empty() || rig.window.frame() == kSecond.frame);
}

TEST(FiligroTick, MinuteDateIsRedrawnOnlyWhenItsTextChanges) {
  FiligroRig rig(R"({"text":"Confidential","dateFormat":"yyyy/MM/dd HH:mm"})");
  rig.workspace.add(kHorizon);
  rig.tick();
  ASSERT_EQ(rig.window.shown.size(), 1u);
  EXPECT_EQ(rig.dateCalls, 1);
  rig.date = "2024/01/02 03:05";
  // The first tick read the date; these 60 do not, although the text has already changed. The tick
  // after them is the 61st since that reading and fetches the new text.
  for (int i = 0; i < 60; ++i) rig.tick();
  EXPECT_EQ(rig.dateCalls, 1) << "a minute format is read every 61st tick";
  EXPECT_EQ(rig.window.shown.size(), 1u);
  rig.tick();
  EXPECT_EQ(rig.dateCalls, 2);
  ASSERT_EQ(rig.window.shown.size(), 2u);
  ASSERT_TRUE(rig.window.shown[1].has_value()) << "a date refresh redraws only the label";
  EXPECT_FALSE(rig.window.shown[1]->empty());
  // The date was just read, so the following tick draws nothing.
  rig.tick();
  EXPECT_EQ(rig.window.shown.size(), 2u);
}

TEST(OverlayPolicy, ArgumentFormsAndBadJson) {
  {
    // With a domain in the policy the text is taken from MacText.
    FiligroRig rig(R"({"domain":"corp.example","MacText":"Admin text","MacWatermarkApplied":"0"})");
    EXPECT_EQ(rig.controller.wmPolicy().adminDomain, "corp.example");
    EXPECT_EQ(rig.controller.wmPolicy().sWMText, "Admin text");
  }
  {
    // A domain of the wrong type reads as empty, yet MacText is still used and the policy is not
    // thrown away.
    FiligroRig rig(R"({"domain":5,"MacText":"T"})");
    EXPECT_EQ(rig.controller.wmPolicy().adminDomain, "");
    EXPECT_EQ(rig.controller.wmPolicy().sWMText, "T");
  }
  // Plain words, an array, a bare string and a truncated object: none gives a dictionary, and each
  // must act like an empty policy instead of stopping the loop.
  for (const char* bad : {"not json", "[1,2]", "\"text\"", "{\"text\":"}) {
    FiligroRig rig(bad);
    EXPECT_TRUE(rig.controller.loopScheduled()) << bad;
    EXPECT_EQ(rig.controller.wmPolicy().sWMText, "testhost") << bad;
    rig.workspace.add(kHorizon);
    rig.tick();
    EXPECT_TRUE(rig.showing()) << "the default watermark is shown for " << bad;
  }
  // Tabs are dropped before parsing, even inside a value, so "a", tab, "b" comes out as "ab". JSON
  // does not allow a raw tab within a string.
  EXPECT_EQ(filigre::jsonToDictionary("{\t\"text\":\t\"a\tb\"}").at("text").as_string(), "ab");
  // A hundred thousand open brackets must give an empty dictionary and not exhaust the stack
  // through nested parsing.
  EXPECT_TRUE(filigro::jsonToDictionary(std::string(100000, '[')).empty());
}

// Each program prints in its own words: the policy it read, the loop it scheduled, and the screens
// it walked after a change (up to the one its window goes to).
TEST(OverlayLines, EachProgramPrintsInItsOwnWords) {
  const std::string policy = R"({"domain":"corp","MacText":"T"})";
  struct Case {
    std::string program;
    std::vector<std::string> lines;   // printed, each a whole line
    std::vector<std::string> absent;  // printed nowhere
  };
  // Both programs see the main screen first. Filigro stops there, so "Screen: second" must not
  // appear; Filigre passes over it and prints both.
  const Case cases[] = {
      {"Filigro",
       {"[Filigro] watermarkInit - appTimer scheduled",
        "[Filigro] - Screens: [main {{0, 0}, {1280, 800}} primary, second {{1280, 0}, {1024, 768}}]",
        "[Filigro] - Screen: main {{0, 0}, {1280, 800}} primary", "[Filigro] - Screen frame: {{0, 0}, {1280, 800}}",
        "[Filigro] - main: main {{0, 0}, {1280, 800}} primary", "[Filigro] - myWindow: {{0, 0}, {1280, 800}}"},
       {"comapany", "dictonary", "[Filigre]", "[Filigro] - Screen: second"}},
      {"Filigre",
       {"[Filigre] dictonary : " + policy, "[Filigre] dictonary type : Dictionary<String, Any>", "comapany: corp",
        "[Filigre] watermarkInit - appTimer scheduled",
        "[Filigre] - Screens: [main {{0, 0}, {1280, 800}} primary, second {{1280, 0}, {1024, 768}}]",
        "[Filigre] - Screen: main {{0, 0}, {1280, 800}} primary",
        "[Filigre] - Screen: second {{1280, 0}, {1024, 768}}"},
       {"myWindow", "[Filigro]"}},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    // The rig is built while output is being captured because the policy and timer lines are
    // printed during start-up.
    if (c.program == "Filigro") {
      FiligroRig rig(policy);
      rig.screens.change({kMain, kSecond});
    } else {
      FiligreRig rig(policy);
      rig.screens.change({kMain, kSecond});
    }
    platform::flushLogs();  // printed lines are written in batches
    const std::string printed = ::testing::internal::GetCapturedStdout();
    for (const auto& line : c.lines) {
      // The added line breaks make the search match whole lines only, including the very first one
      // printed.
      EXPECT_NE(("\n" + printed).find("\n" + line + "\n"), std::string::npos)
          << c.program << ": " << line << "\n" << printed;
    }
    for (const auto& text : c.absent) EXPECT_EQ(printed.find(text), std::string::npos) << c.program << ": " << text;
  }
}

// --- Filigre ---

TEST(FiligreTick, SingleScreenNeverShowsAndASecondScreenCarriesTheWatermark) {
  FiligreRig rig(R"({"text":"Confidential"})");
  // Unlike Filigro, Filigre starts with its window parked at the normal level until there is
  // another screen to cover.
  EXPECT_EQ(rig.window.frame(), watermark::kParkedFrame);
  EXPECT_EQ(rig.window.level(), WindowLevel::Normal);
  rig.workspace.add(kHorizon);
  for (int i = 0; i < 3; ++i) rig.tick();
  EXPECT_FALSE(rig.showing());
  // With a single screen the flag stays false even though Horizon is running.
  EXPECT_FALSE(rig.controller.g_isProtectAppRunning);
  EXPECT_TRUE(rig.launcher.launches.empty()) << "Filigre starts nothing";

  // The list is replaced without a change notification, so the tick has to discover the screen by
  // itself.
  rig.screens.list = {kMain, kSecond};
  rig.tick();
  EXPECT_TRUE(rig.controller.g_isSecondMonitorExist);
  EXPECT_TRUE(rig.showing()) << "shown in the tick that found the second screen";
  EXPECT_EQ(rig.window.frame(), kSecond.frame);
  EXPECT_EQ(rig.window.level(), WindowLevel::Maximum);
  EXPECT_TRUE(rig.window.hasInk());

  rig.workspace.remove(kHorizon);
  rig.tick();
  EXPECT_FALSE(rig.showing());

  rig.workspace.add(kHorizon);
  rig.tick();
  EXPECT_TRUE(rig.showing());
  rig.screens.list = {kMain};
  rig.tick();
  EXPECT_FALSE(rig.controller.g_isSecondMonitorExist);
  EXPECT_EQ(rig.window.frame(), watermark::kParkedFrame);
  EXPECT_EQ(rig.window.level(), WindowLevel::Normal);
  EXPECT_TRUE(rig.showing()) << "the watermark stays in the parked window";
}

TEST(FiligreTick, MacWatermarkAppliedDecides) {
  struct Case {
    const char* policy;
    bool shows;
  };
  // "0" hides and "1" shows when the policy has a domain; a policy without one shows the watermark
  // with no such key.
  const Case cases[] = {
      {R"({"domain":"corp","MacWatermarkApplied":"0","MacText":"T"})", false},
      {R"({"domain":"corp","MacWatermarkApplied":"1","MacText":"T"})", true},
      {R"({"text":"T"})", true},
  };
  for (const auto& c : cases) {
    FiligreRig rig(c.policy);
    rig.screens.list = {kMain, kSecond};
    rig.workspace.add(kHorizon);
    rig.tick();
    EXPECT_EQ(rig.showing(), c.shows) << c.policy;
    EXPECT_TRUE(rig.controller.g_isProtectAppRunning) << "the flag is set either way: " << c.policy;
    EXPECT_EQ(rig.window.frame(), kSecond.frame) << c.policy;
  }
}

TEST(FiligreTick, ThreeScreensPutTheWindowOnTheFirstOtherAndLayOutForTheLastOther) {
  FiligreRig rig(R"({"text":"T"})");
  // The main screen sits in the middle, so the first other screen is kSecond and the last is
  // kThird. The window takes the frame of the first, the layout the 800 by 600 of the last.
  rig.screens.list = {kSecond, kMain, kThird};
  rig.workspace.add(kHorizon);
  rig.tick();
  EXPECT_EQ(rig.window.frame(), kSecond.frame);
  EXPECT_EQ(rig.controller.renderer().viewSize(), (watermark::Size{800, 600}));
}

TEST(FiligreTick, StopMarkerEndsOnlyItself) {
  FiligreRig rig;
  rig.workspace.add("com.kalvori.TendrilW");
  // Filigro would end its companions on the marker; Filigre must leave the others running.
  rig.workspace.add("com.kalvori.Filigro");
  rig.files.existing.insert(kMarker);
  rig.tick();
  EXPECT_EQ(rig.terminations, 1);
  EXPECT_TRUE(rig.workspace.terminated.empty());
}

TEST(FiligreStart, EndsOnlyItsOwnOlderInstances) {
  Rig rig("Filigre", {"{}"});
  rig.workspace.add("com.kalvori.Filigre", 0, 10);
  rig.workspace.add("com.kalvori.Filigre", ::getpid(), 100);
  // TendrilW stays out of the expected list, where a newer Filigro would have ended it.
  rig.workspace.add("com.kalvori.TendrilW");
  filigre::ViewController controller(*rig.services);
  filigre::AppDelegate delegate(*rig.services, controller);
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(rig.workspace.terminatedIdentifiers(), std::vector<std::string>{"com.kalvori.Filigre"});
}

TEST(FiligreScreens, AScreenChangeWaitsThenMovesToTheOtherScreen) {
  FiligreRig rig;
  // The wait takes place even when the change brings no other screen to move to.
  rig.screens.change({kMain});
  EXPECT_EQ(rig.blocks.size(), 1u);
  EXPECT_EQ(rig.window.frame(), watermark::kParkedFrame) << "every screen is the main screen: no move";
  rig.screens.change({kMain, kSecond});
  EXPECT_EQ(rig.blocks.size(), 2u);
  EXPECT_EQ(rig.window.frame(), kSecond.frame);
  EXPECT_EQ(rig.window.level(), WindowLevel::Maximum);
}

// --- Variant tables ---

TEST(OverlayVariants, EachTableNamesWhatTheControllerReads) {
  // Both tables have the same type, so one loop checks them; a program's name is printed if its
  // table is incomplete.
  for (const auto* variant : {&filigro::kVariant, &filigre::kVariant}) {
    EXPECT_TRUE(watermark::isComplete(*variant)) << variant->programName;
  }
}

// --- Screen choice ---

TEST(ScreenChoice, MainAndOtherScreens) {
  const std::vector<Screen> three{kSecond, kMain, kThird};
  EXPECT_EQ(watermark::firstMainScreen(three, kMain), kMain);
  EXPECT_EQ(watermark::firstOtherScreen(three, kMain), kSecond);
  EXPECT_EQ(watermark::lastOtherScreen(three, kMain), kThird);
  EXPECT_EQ(watermark::firstOtherScreen({kMain}, kMain), std::nullopt);
  // With no main screen known, the first screen in the list counts as another one.
  EXPECT_EQ(watermark::firstOtherScreen(three, std::nullopt), kSecond);
  // The vertical axis is flipped to count from the bottom of the main screen: 800 - (0 + 768) =
  // 32. The x position and the size stay as they are.
  EXPECT_EQ(watermark::toWatermarkRect(kSecond.frame, kMain), (watermark::Rect{1280, 32, 1024, 768}));
}

}  // namespace
