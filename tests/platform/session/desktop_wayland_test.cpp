// The desktop session of an X11 program under GNOME on Wayland: a headless mutter with XWayland,
// and a native Wayland GTK window as the other application. The clipboard's wipe must reach
// Wayland clients (read back with wl-paste) and their later copies must be seen; focus moving from
// an XWayland window to a native Wayland one must count as that application losing the front.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_session.h"
#include "platform/workspace.h"
#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/virtual_display.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Backend = ts::PeerWindow::Backend;

class DesktopWaylandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mutter_ = ts::HeadlessMutter::start({}, skipReason_).release();
    if (mutter_)
      std::printf("mutter and XWayland up in %lld ms\n", static_cast<long long>(mutter_->startTime().count()));
  }
  static void TearDownTestSuite() {
    delete mutter_;
    mutter_ = nullptr;
  }
  void SetUp() override {
    if (!mutter_) GTEST_SKIP() << "needs a headless mutter: " << skipReason_;
    if (!ts::haveTool("wl-paste")) GTEST_SKIP() << "wl-paste (wl-clipboard) is not installed";
    mutter_->exportEnvironment();
    session_ = platform::DesktopSession::connect(platform::Workspace::shared());
    ASSERT_TRUE(session_->connected());
  }
  void TearDown() override { session_.reset(); }

  // Runs a shell command in the session on a thread while the main loop serves the session's
  // requests (our window answers for a wiped clipboard).
  int runWhileServing(const std::string& command, std::string* output = nullptr) {
    auto future =
        std::async(std::launch::async, [&] { return ts::runShell(mutter_->shellPrefix() + command, output); });
    appstest::runLoopUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 20s);
    return future.get();
  }
  // What a Wayland client pastes (the primary selection: the middle-click paste); nullopt when it
  // is offered nothing.
  std::optional<std::string> waylandPaste(bool primary = false) {
    std::string out;
    const std::string command = std::string("timeout 10 wl-paste --no-newline") + (primary ? " --primary" : "");
    if (runWhileServing(command + " 2>/dev/null", &out) != 0) return std::nullopt;
    return out;
  }

  static ts::HeadlessMutter* mutter_;
  static std::string skipReason_;
  std::unique_ptr<platform::DesktopSession> session_;
};

ts::HeadlessMutter* DesktopWaylandTest::mutter_ = nullptr;
std::string DesktopWaylandTest::skipReason_;

TEST_F(DesktopWaylandTest, AWipeEmptiesTheClipboardOfWaylandClientsAndLaterCopiesAreSeen) {
  auto& pasteboard = session_->generalPasteboard();
  auto peer = std::make_unique<ts::PeerWindow>(*mutter_, Backend::wayland, true, "copier");
  ASSERT_FALSE(peer->waitFor("ready").empty()) << peer->errors();
  ASSERT_FALSE(peer->waitFor("focus in").empty()) << "a new window takes the focus";

  const auto start = pasteboard.changeCount();
  peer->send("copy wayland secret");
  ASSERT_FALSE(peer->waitFor("copied").empty()) << peer->errors();
  EXPECT_TRUE(appstest::runLoopUntil([&] { return pasteboard.changeCount() > start; }, 10s))
      << "a Wayland client's copy is a new owner of the X11 clipboard";
  EXPECT_EQ(waylandPaste(), "wayland secret");
  peer->send("select selected secret");
  ASSERT_FALSE(peer->waitFor("selected").empty());
  EXPECT_TRUE(appstest::runLoopUntil([&] { return waylandPaste(true) == "selected secret"; }, 10s));

  const auto wiped = pasteboard.clearContents();
  EXPECT_EQ(waylandPaste(), std::nullopt) << "the wiped clipboard offers Wayland clients nothing";
  EXPECT_EQ(waylandPaste(true), std::nullopt) << "nor the primary selection";
  const auto lines = peer->events().size();
  peer->send("paste");
  EXPECT_EQ(peer->waitFor("paste", lines), "paste-none") << "nor to the application that copied";

  // mutter keeps a copy of a leaving owner's data; the wipe's ownership must outlast that.
  peer.reset();
  appstest::runLoopUntil([] { return false; }, 300ms);
  EXPECT_EQ(waylandPaste(), std::nullopt) << "the copier's exit brings nothing back";
  EXPECT_EQ(pasteboard.changeCount(), wiped) << "no write since the wipe";

  ts::PeerWindow next(*mutter_, Backend::wayland, true, "second copier");  // its own keyboard: the first went with it
  ASSERT_FALSE(next.waitFor("focus in").empty()) << next.errors();
  next.send("copy after the wipe");
  ASSERT_FALSE(next.waitFor("copied").empty());
  EXPECT_TRUE(appstest::runLoopUntil([&] { return pasteboard.changeCount() > wiped; }, 10s))
      << "a copy after the wipe is seen";
  EXPECT_EQ(waylandPaste(), "after the wipe");
}

TEST_F(DesktopWaylandTest, FocusMovingToANativeWaylandWindowIsTheX11ApplicationLosingTheFront) {
  auto& active = session_->activeApplications();
  std::vector<std::string> events;
  const auto a =
      active.addDidActivateObserver([&](const auto& app) { events.push_back("+" + std::to_string(app.pid)); });
  const auto d =
      active.addDidDeactivateObserver([&](const auto& app) { events.push_back("-" + std::to_string(app.pid)); });

  // The native window covers the screen; the X11 application's window comes later and above it.
  ts::PeerWindow wayland(*mutter_, Backend::wayland, true, "native");
  ASSERT_FALSE(wayland.waitFor("ready").empty()) << wayland.errors();
  wayland.send("fullscreen");
  ASSERT_FALSE(wayland.waitFor("focus in").empty());
  appstest::runLoopUntil([] { return false; }, 300ms);
  events.clear();

  ts::PeerWindow x11(*mutter_, Backend::x11, false, "protected");
  ASSERT_FALSE(x11.waitFor("focus in").empty()) << x11.errors();
  const std::string protectedPid = std::to_string(x11.pid());
  EXPECT_TRUE(appstest::runLoopUntil([&] { return !events.empty(); }, 10s));
  EXPECT_EQ(events, std::vector<std::string>{"+" + protectedPid});
  ASSERT_TRUE(active.frontmostApplication());
  EXPECT_EQ(active.frontmostApplication()->pid, x11.pid());
  events.clear();

  // A click on the native window, beside the X11 one, moves the focus there.
  const auto rect = ts::activeX11Window(*mutter_);
  ASSERT_TRUE(rect);
  std::optional<std::pair<int, int>> point;
  for (const auto& [px, py] : std::vector<std::pair<int, int>>{{10, 10}, {1010, 10}, {10, 750}, {1010, 750}}) {
    if (!rect->contains(px, py)) point = {px, py};
  }
  ASSERT_TRUE(point) << "the X11 window covers every corner";
  const auto lines = wayland.events().size();
  wayland.clickAt(point->first, point->second);
  EXPECT_EQ(wayland.waitFor("click", lines),
            "click " + std::to_string(point->first) + " " + std::to_string(point->second));
  EXPECT_FALSE(wayland.waitFor("focus in", lines).empty());
  EXPECT_TRUE(appstest::runLoopUntil([&] { return !events.empty(); }, 10s));
  appstest::runLoopUntil([] { return false; }, 200ms);  // nothing more comes
  EXPECT_EQ(events, std::vector<std::string>{"-" + protectedPid});
  EXPECT_FALSE(active.frontmostApplication()) << "no X11 application is in front";
  active.removeObserver(a);
  active.removeObserver(d);
}

}  // namespace

namespace {

// The same session under GNOME Shell with the package's extension: the focused window's client
// comes from the Shell, so a native Wayland application in front is named too.
class DesktopShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ts::HeadlessMutter::Options options;
    options.shell = true;
    shell_ = ts::HeadlessMutter::start(options, skipReason_).release();
    if (shell_)
      std::printf("GNOME Shell and XWayland up in %lld ms\n", static_cast<long long>(shell_->startTime().count()));
  }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
  }
  void SetUp() override {
    if (!shell_) GTEST_SKIP() << "needs a headless GNOME Shell: " << skipReason_;
    shell_->exportEnvironment();
  }

  static ts::HeadlessMutter* shell_;
  static std::string skipReason_;
};

ts::HeadlessMutter* DesktopShellTest::shell_ = nullptr;
std::string DesktopShellTest::skipReason_;

TEST_F(DesktopShellTest, TheShellNamesTheNativeWaylandApplicationInFront) {
  ts::PeerWindow native(*shell_, Backend::wayland, true, "native");
  ASSERT_FALSE(native.waitFor("ready").empty()) << native.errors();
  native.leaveOverview();
  ASSERT_FALSE(native.waitFor("focus in").empty()) << "the overview is left";
  native.send("fullscreen");

  auto session = platform::DesktopSession::connect(platform::Workspace::shared());
  auto& active = session->activeApplications();
  auto frontPid = [&] {
    const auto app = active.frontmostApplication();
    return app ? app->pid : 0;
  };
  EXPECT_TRUE(appstest::runLoopUntil([&] { return frontPid() == native.pid(); }, 10s))
      << "the native window's client is in front, named by the Shell";
  std::vector<std::string> events;
  active.addDidActivateObserver([&](const auto& app) { events.push_back("+" + std::to_string(app.pid)); });
  active.addDidDeactivateObserver([&](const auto& app) { events.push_back("-" + std::to_string(app.pid)); });
  const std::string nativePid = std::to_string(native.pid());

  ts::PeerWindow x11(*shell_, Backend::x11, false, "protected");
  ASSERT_FALSE(x11.waitFor("focus in").empty()) << x11.errors();
  const std::string x11Pid = std::to_string(x11.pid());
  EXPECT_TRUE(appstest::runLoopUntil([&] { return events.size() >= 2; }, 10s));
  EXPECT_EQ(events, (std::vector<std::string>{"-" + nativePid, "+" + x11Pid})) << "an XWayland window, as before";
  events.clear();

  const auto box = ts::activeX11Window(*shell_);
  ASSERT_TRUE(box);
  const int x = box->contains(10, 400) ? 1010 : 10;
  const auto lines = native.events().size();
  native.clickAt(x, 400);
  ASSERT_FALSE(native.waitFor("focus in", lines).empty());
  EXPECT_TRUE(appstest::runLoopUntil([&] { return events.size() >= 2; }, 10s));
  appstest::runLoopUntil([] { return false; }, 200ms);  // nothing more comes
  EXPECT_EQ(events, (std::vector<std::string>{"-" + x11Pid, "+" + nativePid}))
      << "the native application comes to the front";
  EXPECT_EQ(frontPid(), native.pid());
}

}  // namespace
