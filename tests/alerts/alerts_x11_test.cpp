// The built VigilAlert and Haltnote on a virtual X server: their windows' size, place and hints,
// what a person reads in them (screenshots compared line by line with Pango renderings of the
// expected texts in the Hangul face), their buttons, and close requests through the window
// manager's protocol, without a window manager and under openbox.
// GoogleTest comes before Xlib, whose macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alerts/alert_texts.h"
#include "tests/alerts/alert_image.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;
using alertstest::Box;
using alertstest::Mask;
using alertstest::Rgb;
using alertstest::Shot;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
// Deadlines for a loaded two-core machine; an alert shows within a fraction of a second.
constexpr auto kShowDeadline = 20s;
constexpr auto kExitDeadline = 10s;
// How long a refused close request is given to take effect before the window is looked at again.
constexpr auto kRefusalWait = 1500ms;

// The face the alerts ask for, and how alike a screenshot line and its rendering must be (the
// same face on the same X server gives 1; empty boxes give below 0.6, another face 0).
const char* const kHangulFace = "NanumGothic";
constexpr double kAlike = 0.9;

const Rgb kButtonBlue{0, 122, 255};

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line(text.substr(start, end - start));
    if (line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A connection of the test to the display: finds the alerts' windows and reads their properties.
class XClient {
 public:
  explicit XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool connected() const { return display_ != nullptr; }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  struct Client {
    Window window = 0;
    Box box;  // the client area in screen coordinates
  };
  // The viewable window of process `pid` (GTK's other window, the unmapped group leader, is not).
  std::optional<Client> findClient(pid_t pid) {
    XSync(display_, False);
    for (Window window : windowsBelow(DefaultRootWindow(display_))) {
      const auto pids = longs(window, "_NET_WM_PID", XA_CARDINAL);
      if (pids.size() != 1 || pids[0] != pid) continue;
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) continue;
      int x = 0, y = 0;
      Window child;
      XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
      return Client{window, {x, y, attributes.width, attributes.height}};
    }
    return std::nullopt;
  }

  std::vector<long> longs(Window window, const char* property, Atom type) {
    std::vector<long> values;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, atom(property), 0, 64, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
      const auto* items = reinterpret_cast<const long*>(data);
      values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
  }
  std::vector<std::string> atomNames(Window window, const char* property) {
    std::vector<std::string> names;
    for (long value : longs(window, property, XA_ATOM)) {
      char* name = XGetAtomName(display_, static_cast<Atom>(value));
      if (!name) continue;
      names.emplace_back(name);
      XFree(name);
    }
    return names;
  }
  std::string text(Window window, const char* property) {
    std::string value;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, atom(property), 0, 1024, False, AnyPropertyType, &actual, &format,
                           &count, &after, &data) == Success &&
        data && format == 8) {
      value.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    return value;
  }
  std::optional<XSizeHints> sizeHints(Window window) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, window, &hints, &supplied)) return std::nullopt;
    return hints;
  }

  // The close request of the client protocol, as a window manager or a taskbar sends it.
  void sendDeleteWindow(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }
  // The EWMH close request a pager or taskbar sends to the window manager.
  void sendNetCloseWindow(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("_NET_CLOSE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // source: a pager
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(display_, False);
  }

 private:
  std::vector<Window> windowsBelow(Window parent) {
    std::vector<Window> all;
    Window root, up;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return all;
    for (unsigned i = 0; i < count; ++i) {
      all.push_back(children[i]);
      const auto below = windowsBelow(children[i]);
      all.insert(all.end(), below.begin(), below.end());
    }
    if (children) XFree(children);
    return all;
  }

  Display* display_;
};

// Motif window-manager hints: which functions and decorations the window allows.
constexpr long kMotifFunctions = 1, kMotifDecorations = 2;
constexpr long kMotifFunctionMove = 4;
constexpr long kMotifDecorBorder = 2, kMotifDecorTitle = 8;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class AlertsTest : public ::testing::Test {
 protected:
  static void startDisplay(const ts::VirtualDisplay::Options& options) {
    display_ = ts::VirtualDisplay::start(options, skipReason_).release();
  }
  static void stopDisplay() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!display_) GTEST_SKIP() << "needs a virtual X server: " << skipReason_;
    fs::create_directories(home());
    // What a desktop session gives its programs besides the display: a runtime folder and a session
    // bus. Without them GTK would start a bus of its own and keep its caches in the home folder.
    fs::create_directories(runtimeDir());
    fs::permissions(runtimeDir(), fs::perms::owner_all, fs::perm_options::replace);
    if (ts::haveTool("dbus-daemon")) {
      sessionBus_ = std::make_unique<ts::Process>(
          "/usr/bin/dbus-daemon",
          std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=unix:path=" + runtimeDir() + "/bus"},
          std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtimeDir()}}, dir_.path() + "/session-bus");
      ASSERT_TRUE(ts::eventually([&] { return fs::exists(runtimeDir() + "/bus") || !sessionBus_->running(); }, 10s))
          << "the session bus did not start";
    }
    x_ = std::make_unique<XClient>(display_->name());
    ASSERT_TRUE(x_->connected());
  }
  std::string runtimeDir() const { return dir_.path() + "/runtime"; }
  std::map<std::string, std::string> sessionEnvironment() const {
    std::map<std::string, std::string> environment{{"DISPLAY", display_->name()}, {"HOME", home()},
                                                   {"XDG_RUNTIME_DIR", runtimeDir()}};
    if (sessionBus_) environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtimeDir() + "/bus";
    return environment;
  }

  void TearDown() override {
    if (HasFailure()) saveShots();
    for (auto& alert : alerts_) alert->stop(1s);
    for (auto& window : windows_) window->stop(1s);
    if (sessionBus_) sessionBus_->stop(1s);
    // Sanitizer builds: the alerts must end without a report.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().extension() != ".stderr") continue;
      const std::string text = ts::readFile(entry.path().string());
      for (const char* report :
           {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
        EXPECT_EQ(text.find(report), std::string::npos) << entry.path() << ":\n" << text;
      }
    }
  }

  std::string home() const { return dir_.path() + "/home"; }
  std::string logPath() const { return dir_.path() + "/alerts.log"; }
  static std::string executable(const std::string& program) {
    return ts::buildRoot() + "/Library/Internet Plug-Ins/" + program + ".app/Contents/MacOS/" + program;
  }

  // Starts an alert with its own settings (the log file, and the system version when given).
  ts::Process& start(const std::string& program, std::optional<int> osMajorVersion = std::nullopt) {
    const std::string settings = dir_.path() + "/settings" + std::to_string(alerts_.size()) + ".plist";
    std::vector<ts::SettingsEntry> entries{{"LogFile", logPath()}};
    if (osMajorVersion) entries.push_back({"OSMajorVersion", std::to_string(*osMajorVersion), true});
    ts::writeSettings(settings, entries);
    outputs_.push_back(dir_.path() + "/" + program + std::to_string(alerts_.size()));
    alerts_.push_back(std::make_unique<ts::Process>(
        executable(program), std::vector<std::string>{},
        [&] {
          auto environment = sessionEnvironment();
          environment["WARDHOST_PREFERENCES"] = settings;
          return environment;
        }(),
        outputs_.back()));
    return *alerts_.back();
  }

  XClient::Client waitForWindow(ts::Process& alert) {
    std::optional<XClient::Client> client;
    EXPECT_TRUE(ts::eventually([&] { return (client = x_->findClient(alert.pid())).has_value() || !alert.running(); },
                               kShowDeadline, 50ms));
    EXPECT_TRUE(client) << "no window mapped; the alert " << (alert.running() ? "runs" : "ended");
    return client.value_or(XClient::Client{});
  }

  std::unique_ptr<Shot> shoot() {
    const std::string path = dir_.path() + "/shot" + std::to_string(shots_.size()) + ".png";
    display_->screenshot(path);
    shots_.push_back(path);
    return std::make_unique<Shot>(path);
  }

  // Screenshots until `drawn` holds for one (or the deadline passes); the last one taken.
  template <typename F>
  std::unique_ptr<Shot> shootWhen(F drawn) {
    std::unique_ptr<Shot> shot;
    ts::eventually([&] { return drawn(*(shot = shoot())); }, kShowDeadline, 100ms);
    return shot;
  }

  void click(int x, int y) {
    // The pointer leaves afterwards, so that the next window does not open under it (hovered).
    ts::runShell("DISPLAY=" + display_->name() + " xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                 " click 1 mousemove 1 1");
  }
  // A key pressed in `window`, which gets the keyboard focus first (there may be no window manager
  // to give it).
  void key(Window window, const std::string& name) {
    ts::runShell("DISPLAY=" + display_->name() + " xdotool windowfocus --sync " + std::to_string(window) + " key " + name);
  }

  // The exit status once the alert has ended by itself, or nothing when it still runs.
  static std::optional<int> exitCodeOf(ts::Process& alert) {
    if (!ts::eventually([&] { return !alert.running(); }, kExitDeadline, 20ms)) return std::nullopt;
    const auto status = alert.stop();
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  // Neither channel nor the log file has a line, and nothing was put in the home folder.
  void expectNothingWritten() {
    for (const auto& output : outputs_) {
      EXPECT_EQ(ts::readFile(output + ".stdout"), "") << output;
      EXPECT_EQ(ts::readFile(output + ".stderr"), "") << output;
    }
    EXPECT_EQ(ts::readFile(logPath()), "");
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(home())) written.push_back(entry.path().string());
    EXPECT_EQ(written, std::vector<std::string>{});
  }

  // A plain window of one colour over the whole screen, mapped after the alert.
  void coverScreen(Rgb colour) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", colour.r, colour.g, colour.b);
    windows_.push_back(std::make_unique<ts::Process>(
        testpaths::kTestWindow,
        std::vector<std::string>{"0", "0", std::to_string(kScreenWidth), std::to_string(kScreenHeight), hex},
        std::map<std::string, std::string>{{"DISPLAY", display_->name()}},
        dir_.path() + "/window" + std::to_string(windows_.size())));
    auto& window = *windows_.back();
    EXPECT_TRUE(ts::eventually([&] { return window.stdoutText().find("mapped") != std::string::npos; }, 20s));
  }

  void saveShots() {
    const std::string folder = std::string(testpaths::kTestArtifacts) + "/alerts";
    fs::create_directories(folder);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    // The last screenshots show the state the test gave up on.
    constexpr std::size_t kKept = 4;
    for (std::size_t i = shots_.size() > kKept ? shots_.size() - kKept : 0; i < shots_.size(); ++i) {
      std::error_code ec;
      fs::copy_file(shots_[i], folder + "/" + name + "-" + std::to_string(i) + ".png",
                    fs::copy_options::overwrite_existing, ec);
    }
  }

  static ts::VirtualDisplay* display_;
  static std::string skipReason_;
  ts::TempDir dir_;
  std::unique_ptr<ts::Process> sessionBus_;
  std::unique_ptr<XClient> x_;
  std::vector<std::unique_ptr<ts::Process>> alerts_;
  std::vector<std::string> outputs_;
  std::vector<std::unique_ptr<ts::Process>> windows_;
  std::vector<std::string> shots_;
};

ts::VirtualDisplay* AlertsTest::display_ = nullptr;
std::string AlertsTest::skipReason_;

// Xvfb alone: windows stay where and as their clients put them.
class AlertsX11Test : public AlertsTest {
 protected:
  static void SetUpTestSuite() { startDisplay({.width = kScreenWidth, .height = kScreenHeight}); }
  static void TearDownTestSuite() { stopDisplay(); }
};

// Xvfb with openbox, which answers the EWMH requests (and adds a frame around each client).
class AlertsWindowManagerTest : public AlertsTest {
 protected:
  static void SetUpTestSuite() {
    startDisplay({.width = kScreenWidth, .height = kScreenHeight, .windowManager = true});
  }
  static void TearDownTestSuite() { stopDisplay(); }
};

// Where VigilAlert's parts are, from its window.
Box buttonBoxOf(const Box& window) { return {window.x + 550 - 25 - 70, window.y + 370 - 20 - 30, 70, 30}; }
Box textAreaOf(const Box& window) { return {window.x, window.y + 5 + 70, window.width, window.height - 75}; }

TEST(AlertsTextComparison, TellsTheHangulFaceFromBoxesAndFromOtherLines) {
  const auto heading = std::string(alerts::kVigilAlertHeading);
  const Mask hangul = alertstest::renderText(heading, kHangulFace, 24, true);
  EXPECT_GE(likeness(hangul, alertstest::renderText(heading, kHangulFace, 24, true)), 0.99);
  const Mask boxes = alertstest::renderText(heading, "DejaVu Sans", 24, true, false);
  EXPECT_LT(likeness(hangul, boxes), kAlike) << "empty boxes must not pass for Hangul";
  const auto lines = nonEmptyLines(alerts::kInstructionsA);
  EXPECT_LT(likeness(alertstest::renderText(lines[0], kHangulFace, 14, false),
                     alertstest::renderText(lines[1], kHangulFace, 14, false)),
            kAlike);
}

// The window, the texts and the button for each system version: 15 shows text B, others text A (on
// Linux the same text).
TEST_F(AlertsX11Test, VigilAlertShowsTheTextOfTheSystemVersionAndItsButtonEndsIt) {
  const struct {
    std::optional<int> version;
    bool textB;
  } cases[] = {{13, false}, {14, false}, {15, true}, {16, false}, {std::nullopt, false}};
  const auto heading = alertstest::renderText(std::string(alerts::kVigilAlertHeading), kHangulFace, 24, true);
  for (const auto& c : cases) {
    SCOPED_TRACE("OSMajorVersion " + (c.version ? std::to_string(*c.version) : std::string("not set")));
    ts::Process& alert = start("VigilAlert", c.version);
    const XClient::Client client = waitForWindow(alert);
    ASSERT_NE(client.window, 0u);
    EXPECT_EQ(client.box.width, 550);
    EXPECT_EQ(client.box.height, 370);
    EXPECT_NEAR(client.box.x, (kScreenWidth - 550) / 2, 1) << "centred";
    EXPECT_NEAR(client.box.y, (kScreenHeight - 370) / 2, 1) << "centred";
    EXPECT_EQ(x_->text(client.window, "_NET_WM_NAME"), "Vigil Alert");

    const Box button = buttonBoxOf(client.box);
    auto shot = shootWhen([&](const Shot& s) { return s.count(kButtonBlue, client.box) > 70 * 30 / 2; });
    const Box blue = shot->boxOf(kButtonBlue, client.box);
    EXPECT_NEAR(blue.x, button.x, 1);
    EXPECT_NEAR(blue.y, button.y, 1);
    EXPECT_NEAR(blue.width, 70, 2);
    EXPECT_NEAR(blue.height, 30, 2);

    // The heading and every non-empty line of the expected instructions, top to bottom, in the
    // Hangul face; the button (with its label) is not text of the view.
    const Box textArea = textAreaOf(client.box);
    const Mask ink = Mask::inkOf(shot->surface(), textArea, {{button.x - 2, button.y - 2, 74, 34}});
    const auto lines = ink.lines();
    const auto expected = nonEmptyLines(c.textB ? alerts::kInstructionsB : alerts::kInstructionsA);
    ASSERT_EQ(lines.size(), 1 + expected.size());
    EXPECT_NEAR(lines[0].x, 25, 3) << "heading's leading padding";
    EXPECT_GE(likeness(ink.crop(lines[0]), heading), kAlike) << "the heading in Hangul";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Mask line = ink.crop(lines[i + 1]);
      EXPECT_GE(likeness(line, alertstest::renderText(expected[i], kHangulFace, 14, false)), kAlike)
          << "instruction line " << i + 1 << ": " << expected[i];
      EXPECT_LE(textArea.x + lines[i + 1].right(), client.box.right()) << "fits in the window";
    }

    click(button.x + button.width / 2, button.y + button.height / 2);
    EXPECT_EQ(exitCodeOf(alert), 0);
  }
  expectNothingWritten();
}

TEST_F(AlertsX11Test, VigilAlertAsksToStayAboveOnEveryWorkspaceWithoutCloseMinimiseOrZoom) {
  ts::Process& alert = start("VigilAlert");
  const XClient::Client client = waitForWindow(alert);
  ASSERT_NE(client.window, 0u);
  const auto state = x_->atomNames(client.window, "_NET_WM_STATE");
  EXPECT_TRUE(contains(state, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(contains(state, "_NET_WM_STATE_STICKY"));
  const auto motif = x_->longs(client.window, "_MOTIF_WM_HINTS", x_->atom("_MOTIF_WM_HINTS"));
  ASSERT_GE(motif.size(), 3u);
  EXPECT_EQ(motif[0] & (kMotifFunctions | kMotifDecorations), kMotifFunctions | kMotifDecorations);
  EXPECT_EQ(motif[1], kMotifFunctionMove) << "moving only: no close, minimise, maximise or resize";
  EXPECT_EQ(motif[2], kMotifDecorBorder | kMotifDecorTitle) << "a title bar without buttons";
  const auto size = x_->sizeHints(client.window);
  ASSERT_TRUE(size);
  EXPECT_TRUE((size->flags & PMinSize) && (size->flags & PMaxSize));
  EXPECT_EQ(size->min_width, 550);
  EXPECT_EQ(size->max_width, 550);
  EXPECT_EQ(size->min_height, 370);
  EXPECT_EQ(size->max_height, 370);
  const auto windowClass = x_->text(client.window, "WM_CLASS");
  EXPECT_NE(windowClass.find("VigilAlert"), std::string::npos) << windowClass;
}

TEST_F(AlertsX11Test, HaltnoteShowsTheCriticalAlertAboveOthersAndItsButtonEndsIt) {
  ts::Process& alert = start("Haltnote");
  const XClient::Client client = waitForWindow(alert);
  ASSERT_NE(client.window, 0u);
  EXPECT_NEAR(client.box.x + client.box.width / 2, kScreenWidth / 2, 1) << "centred";
  EXPECT_NEAR(client.box.y + client.box.height / 2, kScreenHeight / 2, 1) << "centred";
  const auto state = x_->atomNames(client.window, "_NET_WM_STATE");
  EXPECT_TRUE(contains(state, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(contains(state, "_NET_WM_STATE_MODAL"));
  EXPECT_TRUE(contains(x_->atomNames(client.window, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_DIALOG"));
  const auto motif = x_->longs(client.window, "_MOTIF_WM_HINTS", x_->atom("_MOTIF_WM_HINTS"));
  ASSERT_GE(motif.size(), 2u);
  EXPECT_EQ(motif[1], kMotifFunctionMove);

  // The critical icon (red) at the left, the message in bold Hangul, the informative text below.
  const Rgb iconRed{0xd4, 0x28, 0x28};
  auto shot = shootWhen([&](const Shot& s) { return s.count(iconRed, client.box, 40) > 100; });
  const Box icon = shot->boxOf(iconRed, client.box, 40);
  EXPECT_GT(icon.width, 20) << "the dialog-error icon";
  EXPECT_LT(icon.right(), client.box.x + client.box.width / 3);
  const Box textArea{icon.right() + 4, client.box.y, client.box.right() - icon.right() - 4, client.box.height};
  const Mask ink = Mask::inkOf(shot->surface(), textArea);
  const auto lines = ink.lines();
  ASSERT_GE(lines.size(), 3u) << "message, informative text and button label";
  const Mask message = alertstest::renderText(std::string(alerts::kHaltnoteMessage), kHangulFace, 16, true);
  EXPECT_GE(likeness(ink.crop(lines[0]), message), kAlike) << "the message in Hangul";

  // The one button spans the bottom of the dialog.
  click(client.box.x + client.box.width / 2, client.box.bottom() - 15);
  EXPECT_EQ(exitCodeOf(alert), 0);
  expectNothingWritten();
}

// A close request through the client protocol (what a window manager or taskbar sends) and Escape
// change nothing. The alert still ends on its button, clicked or pressed with Return (which also
// shows that the keyboard reaches the window): the refused request was handled before.
TEST_F(AlertsX11Test, CloseRequestsAreRefused) {
  const struct {
    const char* program;
    const char* request;
  } cases[] = {{"VigilAlert", "WM_DELETE_WINDOW"}, {"VigilAlert", "Escape"},
               {"Haltnote", "WM_DELETE_WINDOW"}, {"Haltnote", "Escape"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.request);
    ts::Process& alert = start(c.program);
    const XClient::Client client = waitForWindow(alert);
    ASSERT_NE(client.window, 0u);
    const bool escape = std::string_view(c.request) == "Escape";
    if (escape) {
      key(client.window, "Escape");
    } else {
      x_->sendDeleteWindow(client.window);
    }
    std::this_thread::sleep_for(kRefusalWait);
    EXPECT_TRUE(alert.running());
    EXPECT_TRUE(x_->findClient(alert.pid())) << "the window is still mapped";
    const Box box = client.box;
    if (escape) {
      key(client.window, "Return");
    } else if (std::string_view(c.program) == "VigilAlert") {
      const Box button = buttonBoxOf(box);
      click(button.x + button.width / 2, button.y + button.height / 2);
    } else {
      click(box.x + box.width / 2, box.bottom() - 15);
    }
    EXPECT_EQ(exitCodeOf(alert), 0);
  }
}

// Under a window manager: the close request of a pager (_NET_CLOSE_WINDOW) is refused, the fixed
// size leaves no maximise or resize action, VigilAlert is on every workspace, and a window mapped
// later stays below the alerts.
TEST_F(AlertsWindowManagerTest, AlertsStayAboveOtherWindowsAndRefuseTheWindowManagersCloseRequest) {
  for (const char* program : {"VigilAlert", "Haltnote"}) {
    SCOPED_TRACE(program);
    ts::Process& alert = start(program);
    const XClient::Client client = waitForWindow(alert);
    ASSERT_NE(client.window, 0u);
    // openbox keeps its close and minimise actions whatever the Motif hints say (its own rule); it
    // honours the fixed size, and relays its close action as a WM_DELETE_WINDOW request.
    ASSERT_TRUE(ts::eventually([&] { return !x_->atomNames(client.window, "_NET_WM_ALLOWED_ACTIONS").empty(); }, 10s));
    const auto actions = x_->atomNames(client.window, "_NET_WM_ALLOWED_ACTIONS");
    for (const char* action :
         {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"}) {
      EXPECT_FALSE(contains(actions, action)) << action;
    }
    EXPECT_TRUE(contains(x_->atomNames(client.window, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));
    // openbox frames the window: once it is mapped, the window with its frame is centred.
    const auto frame = x_->longs(client.window, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
    ASSERT_EQ(frame.size(), 4u);
    EXPECT_GT(frame[2], 0) << "a title bar";
    std::optional<XClient::Client> placed;
    auto offCentre = [&] {
      const Box& b = placed->box;
      return std::max(std::abs(b.x - frame[0] + (b.width + frame[0] + frame[1]) / 2 - kScreenWidth / 2),
                      std::abs(b.y - frame[2] + (b.height + frame[2] + frame[3]) / 2 - kScreenHeight / 2));
    };
    EXPECT_TRUE(ts::eventually([&] { return (placed = x_->findClient(alert.pid())) && offCentre() <= 1; }, 10s))
        << "off the centre by " << (placed ? offCentre() : -1) << " px";
    if (std::string_view(program) == "VigilAlert") {
      EXPECT_EQ(client.box.width, 550);
      EXPECT_EQ(client.box.height, 370);
      const auto desktop = x_->longs(client.window, "_NET_WM_DESKTOP", XA_CARDINAL);
      ASSERT_EQ(desktop.size(), 1u);
      EXPECT_EQ(desktop[0] & 0xFFFFFFFFL, 0xFFFFFFFFL) << "on every workspace";
    }

    x_->sendNetCloseWindow(client.window);
    std::this_thread::sleep_for(kRefusalWait);
    EXPECT_TRUE(alert.running());
    const auto after = x_->findClient(alert.pid());
    ASSERT_TRUE(after) << "the window is still mapped";

    const Rgb green{32, 160, 64};
    coverScreen(green);
    auto shot = shootWhen([&](const Shot& s) { return s.count(green, {0, 0, kScreenWidth, kScreenHeight}) > 10000; });
    const Box box = after->box;
    const int alertPixels = shot->count(green, box, 4);
    EXPECT_LT(alertPixels, box.width * box.height / 20) << "the alert is above the window mapped after it";

    if (std::string_view(program) == "VigilAlert") {
      const Box button = buttonBoxOf(box);
      click(button.x + button.width / 2, button.y + button.height / 2);
    } else {
      click(box.x + box.width / 2, box.bottom() - 15);
    }
    EXPECT_EQ(exitCodeOf(alert), 0);
    windows_.back()->stop(1s);
  }
}

}  // namespace
