// The built Shotblock under GNOME on Wayland: a headless mutter with XWayland, the desktop's own
// settings store (dconf over the session bus, as GNOME keeps it), the protected application as an
// XWayland window and a native Wayland window as the other application. While the protected
// application runs the screenshot shortcuts are off, and back exactly afterwards; what was copied
// inside it is gone for Wayland clients once a native window takes the front.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;
using Backend = ts::PeerWindow::Backend;

constexpr const char* kShell = "org.gnome.shell.keybindings";
const std::string kUserBinding = "['<Super>p']";  // the user's own binding of "screenshot"
constexpr auto kDeadline = 15s;                   // a loaded machine; the guard reacts within half a second
constexpr const char* kShortcuts[] = {"screenshot", "screenshot-window", "show-screenshot-ui",
                                      "show-screen-recording-ui"};

class ShotblockWaylandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mutter_ = ts::HeadlessMutter::start({}, skipReason_).release(); }
  static void TearDownTestSuite() {
    delete mutter_;
    mutter_ = nullptr;
  }

  void SetUp() override {
    if (!mutter_) GTEST_SKIP() << "needs a headless mutter: " << skipReason_;
    for (const char* tool : {"gsettings", "wl-paste", "xclip"}) {
      if (!ts::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    mutter_->exportEnvironment();
    install_ = dir_.file("home/Library/Internet Plug-Ins");
    fs::create_directories(install_);
    fs::create_directories(dir_.file("records"));
    fs::copy(ts::buildRoot() + "/Library/Internet Plug-Ins/Shotblock.app", install_ + "/Shotblock.app",
             fs::copy_options::recursive);
    appstest::makeFixtureBundle(install_, "Tendril", "com.kalvori.Tendril");
    appstest::makeFixtureBundle(install_, "Haltnote", "com.kalvori.Haltnote");
    ts::writeSettings(dir_.file("settings.plist"), {{"LogFile", dir_.file("shotblock.log")}});
    std::string schemas;
    run("gsettings list-schemas", &schemas);
    if (schemas.find(std::string(kShell) + "\n") == std::string::npos) GTEST_SKIP() << kShell << " is not installed";
    for (const char* key : kShortcuts) run(std::string("gsettings reset ") + kShell + " " + key);
    ASSERT_EQ(run(std::string("gsettings set ") + kShell + " screenshot \"" + kUserBinding + "\""), 0);
    ASSERT_EQ(binding("screenshot"), kUserBinding) << "dconf keeps the user's binding";
    ASSERT_TRUE(fs::exists(environment().at("XDG_CONFIG_HOME") + "/dconf/user")) << "in dconf's user database";
    for (const char* key : kShortcuts) defaults_.push_back(binding(key));
  }
  void TearDown() override {
    guard_.reset();
    apps_.clear();
    appstest::killEverythingUnder(dir_.path());
    EXPECT_EQ(ts::sanitizerReports(dir_.path()), "");
  }

  // The session's settings are one store: dconf's service writes the session's user database, and
  // every client (the guard, gsettings here) reads that same file.
  std::map<std::string, std::string> environment() const {
    auto environment = mutter_->environment();
    environment["XDG_CONFIG_HOME"] = environment["HOME"] + "/.config";
    environment["HOME"] = dir_.file("home");
    environment["XDG_STATE_HOME"] = dir_.file("state");
    environment["WARDHOST_PREFERENCES"] = dir_.file("settings.plist");
    environment["FIXTURE_RECORD_DIR"] = dir_.file("records");
    environment.erase("GSETTINGS_BACKEND");
    return environment;
  }
  int run(const std::string& command, std::string* output = nullptr) const {
    std::string prefix = "env -u GSETTINGS_BACKEND";
    for (const auto& [name, value] : environment()) prefix += " " + name + "='" + value + "'";
    return ts::runShell(prefix + " " + command, output);
  }
  std::string binding(const std::string& key) const {
    std::string out;
    run(std::string("gsettings get ") + kShell + " " + key, &out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool shortcutsOff() const {
    for (const char* key : kShortcuts) {
      if (binding(key) != "@as []") return false;
    }
    return true;
  }
  std::vector<std::string> shortcuts() const {
    std::vector<std::string> values;
    for (const char* key : kShortcuts) values.push_back(binding(key));
    return values;
  }
  std::string log() const { return ts::readFile(dir_.file("shotblock.log")); }
  std::size_t count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // What a Wayland client pastes; nullopt when it is offered nothing.
  std::optional<std::string> waylandPaste() const {
    std::string out;
    if (run("timeout 10 wl-paste --no-newline 2>/dev/null", &out) != 0) return std::nullopt;
    return out;
  }

  std::string x11Paste() const {
    std::string out;
    run("timeout 10 xclip -o -selection clipboard 2>/dev/null", &out);
    return out;
  }

  appstest::Child& startApp(const std::string& name, const std::string& identifier) {
    const std::string exe = appstest::makeFixtureBundle(dir_.file("apps"), name, identifier);
    apps_.push_back(std::make_unique<appstest::Child>(exe));
    return *apps_.back();
  }

  static ts::HeadlessMutter* mutter_;
  static std::string skipReason_;
  ts::TempDir dir_;
  std::string install_;
  std::vector<std::string> defaults_;
  std::unique_ptr<ts::Process> guard_;
  std::vector<std::unique_ptr<appstest::Child>> apps_;
};

ts::HeadlessMutter* ShotblockWaylandTest::mutter_ = nullptr;
std::string ShotblockWaylandTest::skipReason_;

TEST_F(ShotblockWaylandTest, ProtectingTurnsTheShortcutsOffAndANativeWindowTakingTheFrontWipesTheCopy) {
  guard_ = std::make_unique<ts::Process>(install_ + "/Shotblock.app/Contents/MacOS/Shotblock",
                                         std::vector<std::string>{}, environment(), dir_.file("shotblock"));
  ASSERT_TRUE(ts::eventually([&] { return count("[Pellux Capture] Final protectAppList") > 0; }, kDeadline)) << log();
  EXPECT_EQ(shortcuts(), defaults_) << "nothing is touched while nothing is protected";

  // The native window covers the screen; the protected application's window opens above it.
  ts::PeerWindow native(*mutter_, Backend::wayland, true, "native");
  ASSERT_FALSE(native.waitFor("ready").empty()) << native.errors();
  native.send("fullscreen");
  auto& horizon = startApp("Horizon", "com.vmware.horizon");
  EXPECT_TRUE(ts::eventually([&] { return shortcutsOff(); }, kDeadline)) << "while protecting: " << log();

  ts::PeerWindow::Options standsForHorizon;
  standsForHorizon.standsFor = horizon.pid();
  ts::PeerWindow client(*mutter_, Backend::x11, "protected client", standsForHorizon);
  ASSERT_FALSE(client.waitFor("focus in").empty()) << client.errors();
  ASSERT_TRUE(ts::eventually([&] { return count("appliaction Active") > 0; }, kDeadline)) << log();
  client.send("copy secret of the protected client");
  ASSERT_FALSE(client.waitFor("copied").empty());
  // Read through XWayland: wl-paste would take the focus to read, and so the front.
  EXPECT_TRUE(ts::eventually([&] { return x11Paste() == "secret of the protected client"; }, kDeadline));

  // A click on the native window, beside the protected one, gives it the front.
  const auto box = ts::activeX11Window(*mutter_);
  ASSERT_TRUE(box);
  const int x = box->contains(10, 10) ? 1010 : 10;
  native.clickAt(x, 10);
  ASSERT_FALSE(native.waitFor("click").empty());
  EXPECT_TRUE(ts::eventually([&] { return waylandPaste() == std::nullopt; }, kDeadline))
      << "the copy is gone for Wayland clients: " << log();
  EXPECT_EQ(x11Paste(), "") << "and for X11 clients";

  horizon.kill();
  EXPECT_TRUE(ts::eventually([&] { return shortcuts() == defaults_; }, kDeadline))
      << "the user's own bindings come back exactly: " << binding("screenshot");
  EXPECT_TRUE(guard_->running());
}

}  // namespace
