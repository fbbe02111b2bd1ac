// What the capture guards' tests on a virtual X server do as the desktop would: windows that stand
// for an application's process, activation as a window manager sets it, and the clipboard and the
// selection through xclip. Include after GoogleTest: Xlib's macros (None, Bool, Status) clash with its names.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace guardtest {

// A window of the caller's client carrying `pid` in _NET_WM_PID.
inline Window windowFor(Display* x, pid_t pid) {
  const Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
  const unsigned long value = static_cast<unsigned long>(pid);
  XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XFlush(x);
  return w;
}

// Sets the root window's _NET_ACTIVE_WINDOW to `w`, as a window manager would.
inline void activate(Display* x, Window w) {
  XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
  XSync(x, False);
}

// What a selection of `display` holds ("clipboard", or "primary": the text last selected); empty
// when nothing answers within 10 s.
inline std::string pasteFromClipboard(const std::string& display, const std::string& selection = "clipboard") {
  std::string out;
  testsupport::runShell("timeout 10 xclip -o -selection " + selection + " -display " + display + " 2>/dev/null", &out);
  return out;
}

// Copies `text` (no single quotes) to a selection of `display` as another client; the shell's
// status. xclip leaves a child behind that serves the selection, and that child's claim reaches
// the server a moment after the command has returned, so the copy is waited for (up to 5 s; a
// guard that wipes the clipboard at once may never let it be seen).
inline int copyToClipboard(const std::string& display, const std::string& text,
                           const std::string& selection = "clipboard") {
  using namespace std::chrono_literals;
  const int status = testsupport::runShell("printf '%s' '" + text + "' | xclip -selection " + selection +
                                           " -display " + display + " >/dev/null 2>&1");
  if (status == 0) {
    testsupport::eventually([&] { return pasteFromClipboard(display, selection) == text; }, 5s, 20ms);
  }
  return status;
}

inline constexpr const char* kShell = "org.gnome.shell.keybindings";
inline const std::string kUserBinding = "['<Super>p']";  // the user's own binding of "screenshot"
// Deadlines for a loaded two-core machine; the guards themselves react within about half a second.
inline constexpr std::chrono::milliseconds kDeadline{15000};

// What both guards' tests share: a virtual X server for the suite, and per test a throw-away home
// with the built guard installed in it, a log file, GNOME's screenshot bindings in a keyfile backend
// (the user's own "screenshot" binding set), running applications from throw-away bundles, and a
// check that no sanitizer reported anything in what was started.
class GuardX11Test : public ::testing::Test {
 protected:
  // `program`: the guard's name ("Shotblock"), as its bundle and executable are named.
  explicit GuardX11Test(std::string program) : program_(std::move(program)) {}

  static void SetUpTestSuite() { display_ = testsupport::VirtualDisplay::start({}, skipReason_).release(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    namespace fs = std::filesystem;
    if (!display_) GTEST_SKIP() << "needs a virtual X server: " << skipReason_;
    for (const char* tool : {"xclip", "gsettings"}) {
      if (!testsupport::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    home_ = dir_.file("home");
    install_ = home_ + "/Library/Internet Plug-Ins";
    fs::create_directories(install_);
    fs::create_directories(dir_.file("apps"));
    fs::copy(testsupport::buildRoot() + "/Library/Internet Plug-Ins/" + program_ + ".app",
             install_ + "/" + program_ + ".app", fs::copy_options::recursive);
    testsupport::writeSettings(dir_.file("settings.plist"), {{"LogFile", logPath()}});
    std::string schemas;
    testsupport::runShell(gsettingsEnvironment() + " gsettings list-schemas", &schemas);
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
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().extension() != ".stderr") continue;
      const std::string text = testsupport::readFile(entry.path().string());
      for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
        EXPECT_EQ(text.find(report), std::string::npos) << entry.path() << ":\n" << text;
      }
    }
  }

  std::string lowerName() const {
    std::string name = program_;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
  }
  std::string logPath() const { return dir_.file(lowerName() + ".log"); }
  std::string log() const { return testsupport::readFile(logPath()); }
  std::string guardPath() const { return install_ + "/" + program_ + ".app/Contents/MacOS/" + program_; }
  std::size_t count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  std::string gsettingsEnvironment() const {
    return "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + dir_.file("config") + "'";
  }
  std::string binding(const std::string& key) const {
    std::string out;
    testsupport::runShell(gsettingsEnvironment() + " gsettings get " + kShell + " " + key, &out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void setBinding(const std::string& key, const std::string& value) {
    ASSERT_EQ(testsupport::runShell(gsettingsEnvironment() + " gsettings set " + kShell + " " + key + " \"" + value + "\""), 0);
  }

  // The guard's environment, with `extraEnvironment_` added.
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env{{"DISPLAY", display_->name()},
                                           {"HOME", home_},
                                           {"WARDHOST_PREFERENCES", dir_.file("settings.plist")},
                                           {"GSETTINGS_BACKEND", "keyfile"},
                                           {"XDG_CONFIG_HOME", dir_.file("config")},
                                           {"XDG_STATE_HOME", dir_.file("state")}};
    env.insert(extraEnvironment_.begin(), extraEnvironment_.end());
    return env;
  }
  // Starts the guard (the installed one, or `executable`) without waiting for it.
  testsupport::Process& startGuardProcess(std::vector<std::string> arguments = {}, const std::string& executable = "") {
    guards_.push_back(std::make_unique<testsupport::Process>(
        executable.empty() ? guardPath() : executable, arguments, environment(),
        dir_.file(lowerName() + std::to_string(guards_.size()))));
    return *guards_.back();
  }
  // Starts the guard and waits until its log has one more `readyLine`.
  testsupport::Process& startGuardUntil(const std::string& readyLine, std::vector<std::string> arguments) {
    const auto before = count(readyLine);
    auto& process = startGuardProcess(std::move(arguments));
    EXPECT_TRUE(testsupport::eventually([&] { return count(readyLine) > before; }, kDeadline)) << log();
    return process;
  }

  // A running application from a throw-away bundle.
  appstest::Child& startApp(const std::string& name, const std::string& identifier) {
    const std::string exe = appstest::makeFixtureBundle(dir_.file("apps"), name, identifier);
    apps_.push_back(std::make_unique<appstest::Child>(exe, std::vector<std::string>{},
                                                      std::vector<std::string>{"FIXTURE_RECORD_DIR=" + dir_.file("apps")}));
    return *apps_.back();
  }
  static bool dies(pid_t pid, std::chrono::milliseconds deadline = kDeadline) {
    return testsupport::eventually([&] { return !appstest::isAlive(pid); }, deadline);
  }
  static bool staysAlive(pid_t pid, std::chrono::milliseconds period) {
    return !testsupport::eventually([&] { return !appstest::isAlive(pid); }, period);
  }

  // A window of this test's client standing for `pid`'s application; activating it sets the root's
  // _NET_ACTIVE_WINDOW, as a window manager would.
  Window window(pid_t pid) { return windowFor(x_, pid); }
  void activate(Window w) { guardtest::activate(x_, w); }
  void copy(const std::string& text, const std::string& selection = "clipboard") {
    ASSERT_EQ(copyToClipboard(display_->name(), text, selection), 0);
  }
  std::string paste(const std::string& selection = "clipboard") const {
    return pasteFromClipboard(display_->name(), selection);
  }

  inline static testsupport::VirtualDisplay* display_ = nullptr;
  inline static std::string skipReason_;
  std::string program_;
  testsupport::TempDir dir_;
  std::string home_;
  std::string install_;
  std::string defaultUi_;
  Display* x_ = nullptr;
  std::map<std::string, std::string> extraEnvironment_;
  std::vector<std::unique_ptr<testsupport::Process>> guards_;
  std::vector<std::unique_ptr<appstest::Child>> apps_;
};

}  // namespace guardtest
