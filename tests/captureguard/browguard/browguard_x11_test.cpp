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

constexpr const char* kShell = "org.gnome.shell.keybindings";
const std::string kUserBinding = "['<Super>p']";
// Deadlines for a loaded two-core machine; Browguard itself reacts within about half a second.
constexpr auto kDeadline = 15s;

class BrowguardX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = ts::VirtualDisplay::start({}, skipReason_).release(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!display_) GTEST_SKIP() << "needs a virtual X server: " << skipReason_;
    for (const char* tool : {"xclip", "gsettings"}) {
      if (!ts::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    home_ = dir_.file("home");
    install_ = home_ + "/Library/Internet Plug-Ins";
    fs::create_directories(install_);
    fs::create_directories(dir_.file("apps"));
    fs::copy(ts::buildRoot() + "/Library/Internet Plug-Ins/Browguard.app", install_ + "/Browguard.app",
             fs::copy_options::recursive);
    ts::writeSettings(dir_.file("settings.plist"), {{"LogFile", logPath()}});
    std::string schemas;
    ts::runShell(gsettingsEnvironment() + " gsettings list-schemas", &schemas);
    if (schemas.find(std::string(kShell) + "\n") == std::string::npos) GTEST_SKIP() << kShell << " is not installed";
    setBinding("screenshot", kUserBinding);
    defaultUi_ = binding("show-screenshot-ui");
    x_ = XOpenDisplay(display_->name().c_str());
    ASSERT_TRUE(x_);
  }

  void TearDown() override {
    apps_.clear();
    guards_.clear();
    appstest::killEverythingUnder(dir_.path());
    if (x_) XCloseDisplay(x_);
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().extension() != ".stderr") continue;
      const std::string text = ts::readFile(entry.path().string());
      for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
        EXPECT_EQ(text.find(report), std::string::npos) << entry.path() << ":\n" << text;
      }
    }
  }

  std::string logPath() const { return dir_.file("browguard.log"); }
  std::string log() const { return ts::readFile(logPath()); }
  std::string gsettingsEnvironment() const {
    return "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + dir_.file("config") + "'";
  }
  std::string binding(const std::string& key) const {
    std::string out;
    ts::runShell(gsettingsEnvironment() + " gsettings get " + kShell + " " + key, &out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void setBinding(const std::string& key, const std::string& value) {
    ASSERT_EQ(ts::runShell(gsettingsEnvironment() + " gsettings set " + kShell + " " + key + " \"" + value + "\""), 0);
  }
  bool shortcutsDisabled() const { return binding("screenshot") == "@as []" && binding("show-screenshot-ui") == "@as []"; }
  bool shortcutsRestored() const {
    return binding("screenshot") == kUserBinding && binding("show-screenshot-ui") == defaultUi_;
  }

  std::map<std::string, std::string> environment() const {
    return {{"DISPLAY", display_->name()},
            {"HOME", home_},
            {"WARDHOST_PREFERENCES", dir_.file("settings.plist")},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_CONFIG_HOME", dir_.file("config")},
            {"XDG_STATE_HOME", dir_.file("state")}};
  }
  // Starts Browguard and waits until its timers run.
  ts::Process& startGuard(std::vector<std::string> arguments = {}) {
    const auto before = count("log: server: started");
    guards_.push_back(std::make_unique<ts::Process>(install_ + "/Browguard.app/Contents/MacOS/Browguard", arguments,
                                                    environment(), dir_.file("browguard" + std::to_string(guards_.size()))));
    EXPECT_TRUE(ts::eventually([&] { return count("log: server: started") > before; }, kDeadline)) << log();
    return *guards_.back();
  }
  std::size_t count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  appstest::Child& startApp(const std::string& name, const std::string& identifier) {
    const std::string exe = appstest::makeFixtureBundle(dir_.file("apps"), name, identifier);
    apps_.push_back(std::make_unique<appstest::Child>(exe, std::vector<std::string>{},
                                                      std::vector<std::string>{"FIXTURE_RECORD_DIR=" + dir_.file("apps")}));
    return *apps_.back();
  }
  static bool dies(pid_t pid, std::chrono::milliseconds deadline = kDeadline) {
    return ts::eventually([&] { return !appstest::isAlive(pid); }, deadline);
  }
  static bool staysAlive(pid_t pid, std::chrono::milliseconds period) {
    return !ts::eventually([&] { return !appstest::isAlive(pid); }, period);
  }
  bool ends(ts::Process& guard) { return ts::eventually([&] { return !guard.running(); }, kDeadline, 5ms); }

  Window window(pid_t pid) { return guardtest::windowFor(x_, pid); }
  void activate(Window w) { guardtest::activate(x_, w); }
  void copy(const std::string& text) { ASSERT_EQ(guardtest::copyToClipboard(display_->name(), text), 0); }
  std::string paste() const { return guardtest::pasteFromClipboard(display_->name()); }

  static ts::VirtualDisplay* display_;
  static std::string skipReason_;
  ts::TempDir dir_;
  std::string home_;
  std::string install_;
  std::string defaultUi_;
  Display* x_ = nullptr;
  std::vector<std::unique_ptr<ts::Process>> guards_;
  std::vector<std::unique_ptr<appstest::Child>> apps_;
};

ts::VirtualDisplay* BrowguardX11Test::display_ = nullptr;
std::string BrowguardX11Test::skipReason_;

TEST_F(BrowguardX11Test, WhileTheBrowserIsAbsentNothingIsTouched) {
  auto& grab = startApp("Grab", "com.apple.Grab");
  auto& guard = startGuard();
  EXPECT_TRUE(staysAlive(grab.pid(), 2s)) << log();
  EXPECT_TRUE(shortcutsRestored()) << binding("screenshot");
  EXPECT_TRUE(guard.running()) << "it waits for the browser";
}

TEST_F(BrowguardX11Test, PolicySProtectsSafariAndNotChrome) {
  auto& grab = startApp("Grab", "com.apple.Grab");
  auto& guard = startGuard({R"({"protectBrowser":"S"})"});
  startApp("Chrome", "com.google.Chrome");
  EXPECT_TRUE(staysAlive(grab.pid(), 2s)) << "Chrome is not the protected browser";
  startApp("Safari", "com.apple.Safari");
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

TEST_F(BrowguardX11Test, AMirroringProcessIsKilledOnceItHasRunSevenSeconds) {
  // A process named in the setting, longer than the kernel keeps of a name; the name is this test's
  // own, so that no other process on the machine is mistaken for it.
  const std::string name = "SidecarDisplayAgent-" + std::to_string(::getpid());
  ts::writeSettings(dir_.file("settings.plist"), {{"LogFile", logPath()}, {"MirroringProcesses", "gnome-network-displays, " + name}});
  fs::create_directories(dir_.file("bin"));
  const std::string agentPath = dir_.file("bin") + "/" + name;
  fs::copy_file(appstest::fixtureAppPath(), agentPath);
  appstest::Child agent(agentPath);
  const auto started = std::chrono::steady_clock::now();
  startGuard();
  startApp("Chrome", "com.google.Chrome");
  EXPECT_TRUE(dies(agent.pid(), 20s)) << log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 7s) << "not before it ran seven seconds";
  EXPECT_EQ(count("log: [Pellux Sidecar] killed : " + std::to_string(agent.pid())), 1u) << log();
}

std::string chromiumPath() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// End to end with the real browser: a headless Chromium counts as Chrome once the platform names it
// so, and its quit ends the guard.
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
  if (!counted) GTEST_SKIP() << "the platform does not yet count Chromium as com.google.Chrome";
  EXPECT_TRUE(dies(grab.pid())) << log();
  EXPECT_TRUE(ts::eventually([&] { return shortcutsDisabled(); }, kDeadline));
  browser.kill();
  EXPECT_TRUE(ends(guard)) << log();
  EXPECT_TRUE(shortcutsRestored()) << binding("screenshot");
}

}  // namespace
