// The desktop session on a virtual X server: the clipboard's change count and clear against xclip
// (the CLIPBOARD and PRIMARY selections), and the active application followed through
// _NET_ACTIVE_WINDOW and _NET_WM_PID (there is no window manager, so the test sets the two
// properties itself).
// GoogleTest comes before Xlib, whose macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdlib.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_session.h"
#include "platform/workspace.h"
#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/virtual_display.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// One X server serves the whole suite, while each test gets a new session and, in x_, a client
// connection of its own. Through x_ the test plays the window manager, so what the session sees
// comes from another client, as on a real desktop. Selections and root window properties live in
// the server and can outlast a test, so the tests count from a starting value rather than from
// zero.
class DesktopX11Test : public ::testing::Test {
 protected:
  // The static pointer owns the server from here until TearDownTestSuite() deletes it. A null
  // pointer makes SetUp() skip each test.
  static void SetUpTestSuite() { display_ = ts::VirtualDisplay::start({}, skipReason_).release(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "needs a virtual X server: " << skipReason_;
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    // connect() is given no display name, so DISPLAY has to be set before this call.
    session_ = platform::DesktopSession::connect(platform::Workspace::shared());
    ASSERT_TRUE(session_->connected());
    x_ = XOpenDisplay(display_->name().c_str());
    ASSERT_TRUE(x_);
  }
  void TearDown() override {
    session_.reset();
    // GoogleTest runs TearDown() after a skipped or failed SetUp() too, when x_ can still be null.
    // Closing the connection also destroys the windows the test created on it.
    if (x_) XCloseDisplay(x_);
  }

  // Runs a shell command on a thread while the main loop serves the session's requests.
  int runWhileServing(const std::string& command, std::string* output = nullptr) {
    // After a clear the session itself owns the selections and answers xclip from the main loop.
    // Running the command on this thread would block that loop, and xclip would wait until its
    // timeout.
    auto future = std::async(std::launch::async, [&] { return ts::runShell(command, output); });
    appstest::runLoopUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 20s);
    // The lambda holds `command` and `output` by reference; get() waits for the thread, so neither
    // is used after this returns.
    return future.get();
  }
  // `selection`: "clipboard" or "primary".
  void copy(const std::string& text, const std::string& selection = "clipboard") {
    // The text goes inside single quotes, so it must not contain one. xclip stays in the
    // background to serve the selection, hence the redirected output: a reader of the shell's
    // output could otherwise wait on it. A failed assertion leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(ts::runShell("printf '%s' '" + text + "' | xclip -selection " + selection + " -display " +
                           display_->name() + " >/dev/null 2>&1"),
              0);
  }
  std::string paste(int* status = nullptr, const std::string& selection = "clipboard") {
    std::string out;
    const int s = runWhileServing(
        "timeout 10 xclip -o -selection " + selection + " -display " + display_->name() + " 2>/dev/null", &out);
    // An empty result alone is ambiguous; the exit status tells an empty text from a selection
    // that offers none.
    if (status) *status = s;
    return out;
  }

  // A window of this test's client whose _NET_WM_PID names `pid` (0: no such property).
  Window window(pid_t pid) {
    // The window is never mapped: it only has to exist and carry the property.
    Window w = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 10, 10, 0, 0, 0);
    if (pid) {
      // Xlib reads format 32 data as an array of long, even where long has 64 bits, so passing the
      // address of a pid_t could read past it.
      const unsigned long value = static_cast<unsigned long>(pid);
      XChangeProperty(x_, w, XInternAtom(x_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
    }
    XFlush(x_);
    return w;
  }
  void activate(Window w) {
    XChangeProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
    // Xlib buffers requests, and nothing else here would send them before the test starts waiting.
    XFlush(x_);
  }

  static ts::VirtualDisplay* display_;
  static std::string skipReason_;
  ts::TempDir dir_;
  std::unique_ptr<platform::DesktopSession> session_;
  Display* x_ = nullptr;
};

ts::VirtualDisplay* DesktopX11Test::display_ = nullptr;
std::string DesktopX11Test::skipReason_;

TEST_F(DesktopX11Test, ClipboardCountsEveryWriteAndTheClearEmptiesIt) {
  if (!ts::haveTool("xclip")) GTEST_SKIP() << "xclip is not installed";
  auto& pasteboard = session_->generalPasteboard();
  const auto start = pasteboard.changeCount();
  EXPECT_EQ(pasteboard.changeCount(), start) << "reading does not move it";

  copy("secret text");
  EXPECT_TRUE(ts::eventually([&] { return pasteboard.changeCount() == start + 1; }, 10s));
  EXPECT_EQ(paste(), "secret text");

  EXPECT_EQ(pasteboard.clearContents(), start + 2) << "the clear is counted once";
  EXPECT_EQ(pasteboard.changeCount(), start + 2);
  int status = 0;
  EXPECT_EQ(paste(&status), "");
  EXPECT_NE(status, 0) << "the cleared clipboard offers no target";
  std::string targets;
  const std::string listTargets = "timeout 10 xclip -o -t TARGETS -selection clipboard -display " + display_->name();
  EXPECT_EQ(runWhileServing(listTargets, &targets), 0)
      << "the list of targets is answered, and empty: a compositor bridging the clipboard to Wayland takes the wipe";
  EXPECT_EQ(targets, "");

  copy("again");
  EXPECT_TRUE(ts::eventually([&] { return pasteboard.changeCount() == start + 3; }, 10s));
  EXPECT_EQ(paste(), "again");
  // The copy made the count start + 3; these two clears make it start + 4 and start + 5.
  pasteboard.clearContents();
  pasteboard.clearContents();
  EXPECT_EQ(pasteboard.changeCount(), start + 5) << "a clear of a clipboard already ours counts too";
}

// Text selected anywhere (PRIMARY, pasted with the middle button) counts as a write like a copy, and
// the clear empties both selections while counting as one write.
TEST_F(DesktopX11Test, ThePrimarySelectionCountsAndIsClearedWithTheClipboard) {
  if (!ts::haveTool("xclip")) GTEST_SKIP() << "xclip is not installed";
  auto& pasteboard = session_->generalPasteboard();
  const auto start = pasteboard.changeCount();
  copy("copied", "clipboard");
  EXPECT_TRUE(ts::eventually([&] { return pasteboard.changeCount() == start + 1; }, 10s));
  copy("selected", "primary");
  EXPECT_TRUE(ts::eventually([&] { return pasteboard.changeCount() == start + 2; }, 10s));
  EXPECT_EQ(paste(nullptr, "primary"), "selected");
  EXPECT_EQ(paste(nullptr, "clipboard"), "copied");

  EXPECT_EQ(pasteboard.clearContents(), start + 3) << "two owner changes of ours, one clear";
  // The condition never holds, so the loop runs for the full time. Had the two owner changes been
  // counted as they arrived, the count would now be past start + 3.
  appstest::runLoopUntil([] { return false; }, 200ms);  // the session's own handling of events
  EXPECT_EQ(pasteboard.changeCount(), start + 3);
  for (const char* selection : {"primary", "clipboard"}) {
    SCOPED_TRACE(selection);
    int status = 0;
    EXPECT_EQ(paste(&status, selection), "");
    EXPECT_NE(status, 0) << "the cleared selection offers no target";
  }

  // Another selection, then a clear: only the selection is a write besides the clear.
  copy("selected again", "primary");
  EXPECT_TRUE(ts::eventually([&] { return pasteboard.changeCount() == start + 4; }, 10s));
  EXPECT_EQ(paste(nullptr, "clipboard"), "") << "the clipboard stays ours";
  // The selection made start + 4. This clear retakes PRIMARY while CLIPBOARD is already ours, and
  // still adds just one.
  EXPECT_EQ(pasteboard.clearContents(), start + 5);
  EXPECT_EQ(paste(nullptr, "primary"), "");
}

TEST_F(DesktopX11Test, ActiveApplicationNotificationsFollowTheActiveWindow) {
  const std::string bundles = dir_.path();
  const std::vector<std::string> records{"FIXTURE_RECORD_DIR=" + bundles};
  appstest::Child one(appstest::makeFixtureBundle(bundles, "One", "org.example.One"), {}, records);
  appstest::Child two(appstest::makeFixtureBundle(bundles, "Two", "org.example.Two"), {}, records);
  appstest::Child plain(appstest::fixtureAppPath(), {}, records);  // a process that is no application
  auto& workspace = platform::Workspace::shared();
  ASSERT_TRUE(ts::eventually([&] {
    int found = 0;
    // Each comparison adds 0 or 1, so 2 means both bundled applications are listed. Waiting for
    // that first lets the events below carry their bundle identifiers.
    for (const auto& app : workspace.runningApplications()) found += app.pid == one.pid() || app.pid == two.pid();
    return found == 2;
  }));

  auto& active = session_->activeApplications();
  std::vector<std::string> events;
  auto describe = [](const platform::RunningApplication& app) {
    return app.bundleIdentifier.value_or("pid " + std::to_string(app.pid));
  };
  const auto a = active.addDidActivateObserver([&](const auto& app) { events.push_back("+" + describe(app)); });
  const auto d = active.addDidDeactivateObserver([&](const auto& app) { events.push_back("-" + describe(app)); });

  // This one client creates all five windows, so the expected events can only come from
  // _NET_WM_PID, not from who made the window.
  const Window w1 = window(one.pid()), w1b = window(one.pid()), w2 = window(two.pid()), w3 = window(plain.pid()),
               bare = window(0);
  auto expectEvents = [&](std::vector<std::string> expected, const char* step) {
    // With nothing expected this holds at once, and the wait below does the checking.
    EXPECT_TRUE(appstest::runLoopUntil([&] { return events.size() >= expected.size(); }, 10s)) << step;
    appstest::runLoopUntil([] { return false; }, 100ms);  // nothing more comes
    EXPECT_EQ(events, expected) << step;
    events.clear();
  };

  activate(w1);
  expectEvents({"+org.example.One"}, "first activation");
  EXPECT_EQ(active.frontmostApplication()->pid, one.pid());
  activate(w1b);
  expectEvents({}, "another window of the same application");
  activate(w2);
  expectEvents({"-org.example.One", "+org.example.Two"}, "switch");
  activate(w3);
  expectEvents({"-org.example.Two", "+pid " + std::to_string(plain.pid())}, "a process without a bundle");
  // The front is lost with no successor: one deactivation, no activation.
  activate(bare);
  expectEvents({"-pid " + std::to_string(plain.pid())}, "a window without a pid");
  EXPECT_FALSE(active.frontmostApplication());

  // The session outlives the test body, and the observers refer to its local variables, so they
  // must be removed before it returns.
  active.removeObserver(a);
  active.removeObserver(d);
  // No application is in front now, so activating w1 is a real change that a remaining observer
  // would report.
  activate(w1);
  appstest::runLoopUntil([] { return false; }, 200ms);
  EXPECT_TRUE(events.empty()) << "no call after removal";
}

}  // namespace
