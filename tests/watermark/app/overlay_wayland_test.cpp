// The built Filigro under GNOME on Wayland (a headless mutter with XWayland): its overlay, an X11
// override-redirect window, over a native Wayland full-screen window. What the user sees comes from
// mutter's own screen cast, since XWayland's root window never shows Wayland windows; the click
// comes from mutter's virtual pointer and must land in the Wayland window.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;

// Monitor size, also used for the pixel total of the full-screen check: 1024 * 768 = 786432.
constexpr int kWidth = 1024;
constexpr int kHeight = 768;

struct Rgb {
  int r = 0, g = 0, b = 0;
};
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// Pixels of a PNG inside `box` within `tolerance` of `colour` in every channel; -1 when unreadable.
int countPixels(const std::string& png, const Box& box, Rgb colour, int tolerance = 12) {
  // On failure cairo returns an error surface and not null, so its status can be read and it still
  // has to be destroyed.
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return -1;
  }
  // Pending drawing must be flushed before the pixel memory is read directly.
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  // The stride is in bytes and may be larger than four times the width, so rows are found through
  // it.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int n = 0;
  // The box is clipped to the image, so one that reaches past an edge reads no foreign memory.
  for (int y = std::max(box.y, 0); y < std::min(box.y + box.height, height); ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = std::max(box.x, 0); x < std::min(box.x + box.width, width); ++x) {
      const std::uint32_t p = row[x];
      const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      // The comparison gives 0 or 1, which is added to the count.
      n += std::abs(r - colour.r) <= tolerance && std::abs(g - colour.g) <= tolerance &&
           std::abs(b - colour.b) <= tolerance;
    }
  }
  cairo_surface_destroy(surface);
  return n;
}

Rgb blend(Rgb top, double alpha, Rgb bottom) {
  // Red at 0.8 over kBlue: 0.8 * 255 + 0.2 * 32 = 210.4, 0.2 * 64 = 12.8 and 0.2 * 160 = 32,
  // giving {210, 13, 32}.
  auto mix = [&](int t, int b) { return static_cast<int>(std::lround(alpha * t + (1 - alpha) * b)); };
  return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b)};
}

const Rgb kRed{255, 0, 0};
// The same colour as the "#2040a0" given to the native window; the two must change together.
const Rgb kBlue{32, 64, 160};
// Has to equal textAlpha in Filigro's policy, or the blended colour is never found.
constexpr double kAlpha = 0.8;
// Spans x 372 to 652 and y 334 to 434 around the monitor's centre, where the text is expected.
const Box kCentre{kWidth / 2 - 140, kHeight / 2 - 50, 280, 100};

class OverlayWaylandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ts::HeadlessMutter::Options options;
    options.width = kWidth;
    options.height = kHeight;
    options.screenCast = true;
    // One compositor serves the whole suite. When it cannot start, the pointer stays null, the
    // reason is kept, and SetUp skips each test.
    mutter_ = ts::HeadlessMutter::start(options, skipReason_).release();
  }
  static void TearDownTestSuite() {
    delete mutter_;
    mutter_ = nullptr;
  }
  void SetUp() override {
    if (!mutter_) GTEST_SKIP() << "needs a headless mutter with a screen cast: " << skipReason_;
    install_ = dir_.file("home/Library/Internet Plug-Ins");
    fs::create_directories(install_);
    // The program runs from a copy inside the test's own directory, which lets TearDown find every
    // process left over by its path.
    fs::copy(ts::buildRoot() + "/Library/Internet Plug-Ins/Filigro.app", install_ + "/Filigro.app",
             fs::copy_options::recursive);
    ts::writeSettings(dir_.file("settings.plist"), {{"LogFile", dir_.file("overlay.log")}});
  }
  void TearDown() override {
    // The evidence is saved first, while the temporary directory still exists.
    if (HasFailure()) {
      saveShots();
      std::printf("Filigro's standard error:\n%s\n", ts::readFile(dir_.file("filigro.stderr")).c_str());
    }
    filigro_.reset();
    protectedApp_.reset();
    appstest::killEverythingUnder(dir_.path());
    // Checked after the processes have ended, because a sanitizer may write its report only at
    // exit.
    EXPECT_EQ(ts::sanitizerReports(dir_.path()), "");
  }

  void startFiligro() {
    auto environment = mutter_->environment();
    // The copy was installed under this home directory, in its Library folder.
    environment["HOME"] = dir_.file("home");
    environment["WARDHOST_PREFERENCES"] = dir_.file("settings.plist");
    environment.erase("WAYLAND_DISPLAY");  // an X11 program, as on the desktop: XWayland
    // Level, pure red text at a known opacity gives one predictable blended colour to count.
    const std::string policy =
        R"({"text":"WWWW","textSize":60,"textAngle":0,"textAlpha":0.8,"textForegroundColor":"#FF0000",)"
        R"("imgPath":"/nonexistent/picture.png"})";
    filigro_ = std::make_unique<ts::Process>(install_ + "/Filigro.app/Contents/MacOS/Filigro",
                                             std::vector<std::string>{policy}, environment, dir_.file("filigro"));
  }

  // Pixels of `colour` in `box` on a fresh screenshot.
  int shows(const Box& box, Rgb colour) {
    const std::string path = dir_.file("shot" + std::to_string(shots_.size()) + ".png");
    shots_.push_back(path);
    // A failed screenshot gives -1, which satisfies neither "at least 40" nor "exactly 0", so the
    // caller tries again instead of passing by mistake.
    if (!mutter_->screenshot(path)) return -1;
    return countPixels(path, box, colour);
  }

  void saveShots() {
    const std::string folder = std::string(testpaths::kTestArtifacts) + "/overlay-wayland";
    fs::create_directories(folder);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // With an error code a missing log or screenshot is passed over and does not throw during
    // clean-up.
    std::error_code ec;
    fs::copy_file(dir_.file("overlay.log"), folder + "/" + info->name() + ".log", fs::copy_options::overwrite_existing,
                  ec);
    // Keeps the last four: of ten shots it copies 6 to 9. The comparison comes first because the
    // unsigned subtraction would wrap for fewer than four.
    for (std::size_t i = shots_.size() > 4 ? shots_.size() - 4 : 0; i < shots_.size(); ++i) {
      fs::copy_file(shots_[i], folder + "/" + info->name() + "-" + std::to_string(i) + ".png",
                    fs::copy_options::overwrite_existing, ec);
    }
  }

  static ts::HeadlessMutter* mutter_;
  static std::string skipReason_;
  // Declared before the processes, so the directory is removed only after they are gone.
  ts::TempDir dir_;
  std::string install_;
  std::unique_ptr<ts::Process> filigro_;
  std::unique_ptr<appstest::Child> protectedApp_;
  std::vector<std::string> shots_;
};

ts::HeadlessMutter* OverlayWaylandTest::mutter_ = nullptr;
std::string OverlayWaylandTest::skipReason_;

TEST_F(OverlayWaylandTest, TheWatermarkStaysAboveANativeWaylandFullScreenWindowAndLetsClicksThrough) {
  ts::PeerWindow wayland(*mutter_, ts::PeerWindow::Backend::wayland, true, "native full screen", "#2040a0");
  ASSERT_FALSE(wayland.waitFor("ready").empty()) << wayland.errors();
  wayland.send("fullscreen");
  ASSERT_TRUE(ts::eventually(
      [&] {
        // Every pixel must be blue before Filigro starts, so later red can only come from the
        // overlay.
        return shows({0, 0, kWidth, kHeight}, kBlue) == kWidth * kHeight;
      },
      10s, 100ms))
      << "the native window covers the monitor";

  const auto path = appstest::makeFixtureBundle(dir_.file("apps"), "Horizon", "com.vmware.horizon");
  protectedApp_ = std::make_unique<appstest::Child>(path);
  startFiligro();
  const Rgb overBlue = blend(kRed, kAlpha, kBlue);
  // Forty pixels are enough, since the smoothed edges of the letters have other colours and do not
  // count.
  EXPECT_TRUE(ts::eventually([&] { return shows(kCentre, overBlue) >= 40; }, 20s, 200ms))
      << "the watermark is drawn above the native full-screen window";

  // A click on the watermark's text lands in the native window beneath it, which keeps the focus.
  const auto lines = wayland.events().size();
  // The point (512, 384) lies inside kCentre, and the window must report exactly "click 512 384".
  wayland.clickAt(kWidth / 2, kHeight / 2);
  EXPECT_EQ(wayland.waitFor("click", lines), "click " + std::to_string(kWidth / 2) + " " + std::to_string(kHeight / 2));
  // Only events after the click are searched, and the short wait is expected to run out.
  EXPECT_TRUE(wayland.waitFor("focus out", lines, 300ms).empty()) << "the overlay never takes the focus";

  protectedApp_.reset();
  EXPECT_TRUE(ts::eventually([&] { return shows(kCentre, overBlue) == 0; }, 20s, 200ms))
      << "removed when the protected application quits";
  // The policy sets no executeMode, so Filigro keeps running after the protected application ends.
  EXPECT_TRUE(filigro_->running());
}

}  // namespace
