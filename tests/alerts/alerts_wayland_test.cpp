// The built VigilAlert and Haltnote under GNOME on Wayland: GTK's X11 backend through XWayland,
// managed by a headless mutter. Each alert is centred on the monitor, stays above a native Wayland
// window that opens after it (seen through mutter's screen cast, which shows both kinds of
// window), and its button, clicked with mutter's virtual pointer, ends it with status 0.
// GoogleTest comes before Xlib, whose macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/headless_mutter.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// The viewable window of process `pid` on `display` in root coordinates: the client area, and the
// window with its frame (mutter's _NET_FRAME_EXTENTS: left, right, top, bottom).
struct Placed {
  Box client;
  Box framed;
};
std::optional<Placed> placedWindow(const std::string& display, pid_t pid) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  std::optional<Placed> box;
  const Atom extentsAtom = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  const Atom wmPid = XInternAtom(d, "_NET_WM_PID", False);
  std::vector<Window> pending{DefaultRootWindow(d)};
  while (!pending.empty() && !box) {
    const Window parent = pending.back();
    pending.pop_back();
    Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, parent, &root, &up, &children, &count)) continue;
    for (unsigned int i = 0; i < count && !box; ++i) {
      const Window w = children[i];
      pending.push_back(w);
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      const bool ours =
          XGetWindowProperty(d, w, wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
          items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data) XFree(data);
      data = nullptr;
      XWindowAttributes attributes;
      if (!ours || !XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable) continue;
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      long extents[4] = {0, 0, 0, 0};
      if (XGetWindowProperty(d, w, extentsAtom, 0, 4, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
              Success &&
          items == 4) {
        for (int e = 0; e < 4; ++e) extents[e] = reinterpret_cast<long*>(data)[e];
      }
      if (data) XFree(data);
      const Box client{x, y, attributes.width, attributes.height};
      box = Placed{client,
                   {x - static_cast<int>(extents[0]), y - static_cast<int>(extents[2]),
                    attributes.width + static_cast<int>(extents[0] + extents[1]),
                    attributes.height + static_cast<int>(extents[2] + extents[3])}};
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return box;
}

// Pixels of a PNG inside `box` within a small tolerance of `r`, `g`, `b`; -1 when unreadable.
int countPixels(const std::string& png, const Box& box, int r, int g, int b) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
  int n = -1;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    n = 0;
    cairo_surface_flush(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = std::max(box.y, 0); y < std::min(box.y + box.height, cairo_image_surface_get_height(surface)); ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = std::max(box.x, 0); x < std::min(box.x + box.width, cairo_image_surface_get_width(surface)); ++x) {
        const std::uint32_t p = row[x];
        n += std::abs(static_cast<int>((p >> 16) & 0xff) - r) <= 8 &&
             std::abs(static_cast<int>((p >> 8) & 0xff) - g) <= 8 && std::abs(static_cast<int>(p & 0xff) - b) <= 8;
      }
    }
  }
  cairo_surface_destroy(surface);
  return n;
}

class AlertsWaylandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ts::HeadlessMutter::Options options;
    options.width = kWidth;
    options.height = kHeight;
    options.screenCast = true;
    mutter_ = ts::HeadlessMutter::start(options, skipReason_).release();
  }
  static void TearDownTestSuite() {
    delete mutter_;
    mutter_ = nullptr;
  }
  void SetUp() override {
    if (!mutter_) GTEST_SKIP() << "needs a headless mutter with a screen cast: " << skipReason_;
    mutter_->exportEnvironment();  // the test's own connection to XWayland
    ts::writeSettings(dir_.file("settings.plist"), {{"LogFile", dir_.file("alerts.log")}});
    fs::create_directories(dir_.file("home"));
  }

  std::unique_ptr<ts::Process> start(const std::string& program) {
    auto environment = mutter_->environment();
    environment["HOME"] = dir_.file("home");
    environment["WARDHOST_PREFERENCES"] = dir_.file("settings.plist");
    return std::make_unique<ts::Process>(
        ts::buildRoot() + "/Library/Internet Plug-Ins/" + program + ".app/Contents/MacOS/" + program,
        std::vector<std::string>{}, environment, dir_.file(program));
  }

  std::string shoot() {
    const std::string path = dir_.file("shot" + std::to_string(shots_++) + ".png");
    return mutter_->screenshot(path) ? path : "";
  }

  static ts::HeadlessMutter* mutter_;
  static std::string skipReason_;
  ts::TempDir dir_;
  int shots_ = 0;
};

ts::HeadlessMutter* AlertsWaylandTest::mutter_ = nullptr;
std::string AlertsWaylandTest::skipReason_;

TEST_F(AlertsWaylandTest, EachAlertIsCentredAboveANativeWindowOpenedAfterItAndItsButtonEndsIt) {
  const struct {
    const char* program;
    // Where its button is, from the window's box.
    int (*buttonX)(const Box&);
    int (*buttonY)(const Box&);
  } cases[] = {
      {"VigilAlert", [](const Box& b) { return b.x + 550 - 25 - 35; },
       [](const Box& b) { return b.y + 370 - 20 - 15; }},
      {"Haltnote", [](const Box& b) { return b.x + b.width / 2; }, [](const Box& b) { return b.y + b.height - 15; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto alert = start(c.program);
    // mutter frames the window: the window with its title bar is what is centred, once it is mapped.
    std::optional<Placed> placed;
    auto centred = [&] {
      placed = placedWindow(mutter_->xDisplay(), alert->pid());
      if (!placed) return false;
      const Box& framed = placed->framed;
      return std::abs(framed.x + framed.width / 2 - kWidth / 2) <= 1 &&
             std::abs(framed.y + framed.height / 2 - kHeight / 2) <= 1;
    };
    ts::eventually([&] { return centred() || !alert->running(); }, 20s, 50ms);
    ASSERT_TRUE(placed) << "no window; " << ts::readFile(dir_.file(std::string(c.program) + ".stderr"));
    const Box& framed = placed->framed;
    EXPECT_GT(framed.height, placed->client.height) << "a title bar";
    EXPECT_NEAR(framed.x + framed.width / 2, kWidth / 2, 1) << "centred";
    EXPECT_NEAR(framed.y + framed.height / 2, kHeight / 2, 1) << "centred";
    const Box* box = &placed->client;

    // A native window over the whole work area, opened later, stays below the alert.
    ts::PeerWindow other(*mutter_, ts::PeerWindow::Backend::wayland, true, "other", "#20a040");
    ASSERT_FALSE(other.waitFor("ready").empty()) << other.errors();
    other.send("maximize");
    std::string shot;
    ASSERT_TRUE(ts::eventually(
        [&] {
          return !(shot = shoot()).empty() &&
                 countPixels(shot, {0, 0, kWidth, kHeight}, 32, 160, 64) > kWidth * kHeight / 2;
        },
        10s, 100ms))
        << "the native window is drawn";
    EXPECT_LT(countPixels(shot, *box, 32, 160, 64), box->width * box->height / 50) << "the alert is above it";

    other.clickAt(c.buttonX(*box), c.buttonY(*box));
    ASSERT_TRUE(ts::eventually([&] { return !alert->running(); }, 10s)) << "the button ends the alert";
    const auto status = alert->stop();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
  EXPECT_EQ(ts::sanitizerReports(dir_.path()), "");
}

}  // namespace
