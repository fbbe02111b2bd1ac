// The built Filigro and Filigre on a virtual X server with a compositing manager: what a user sees
// (screenshots of the blended watermark), clicks through the overlay, the stacking above windows
// mapped later, companions, the stop marker, execute mode 1, replacement by a newer instance and
// Filigre on a second monitor.
// GoogleTest comes before Xlib, whose macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <cairo.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;

// The X screen gets this size, and every box below is computed from it. The centre is (640, 400)
// and half the width is 640, a number that also stands literally in one expected log line.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;
// Deadlines for a loaded two-core machine; the overlay itself reacts within about a second.
constexpr auto kShowDeadline = 20s;
constexpr auto kExitDeadline = 20s;

// Channel values run from 0 to 255.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
// A rectangle in root window pixels. The right and bottom edges are exclusive, so x 500 with width
// 280 covers columns 500 to 779.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// The overlay's text colour over a background, as the compositor blends it.
Rgb blend(Rgb top, double alpha, Rgb bottom) {
  // Red at 0.8 over kBlue gives r = 204 + 6.4 = 210, g = 12.8 = 13 and b = 32. Over kGreen it
  // gives 210, 32, 13. The two results differ by 19 in green and blue, more than the default
  // tolerance of count(), so a test can tell which window lies under the text.
  auto mix = [&](int t, int b) { return static_cast<int>(std::lround(alpha * t + (1 - alpha) * b)); };
  return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b)};
}

// A screenshot of the root window.
class Shot {
 public:
  // For a missing or broken file cairo returns a surface in an error state, not null, so the
  // destructor can release it either way and valid() has to ask for the status.
  explicit Shot(const std::string& png) : surface_(cairo_image_surface_create_from_png(png.c_str())) {}
  ~Shot() { cairo_surface_destroy(surface_); }
  // The object holds one reference to the surface; a copy would release it a second time.
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
  bool valid() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }

  // Pixels inside `box` within `tolerance` of `colour` in every channel.
  int count(const Box& box, Rgb colour, int tolerance = 10) const {
    // An unreadable screenshot counts as no matching pixels, so a wait for the watermark to appear
    // simply goes on to the next shot.
    if (!valid()) return 0;
    // Cairo requires a flush before the pixel memory is read directly.
    cairo_surface_flush(surface_);
    const int width = cairo_image_surface_get_width(surface_);
    const int height = cairo_image_surface_get_height(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    int n = 0;
    // The box is clipped to the image, so one that reaches past an edge is counted in part and one
    // wholly outside gives 0.
    for (int y = std::max(box.y, 0); y < std::min(box.y + box.height, height); ++y) {
      // The stride is in bytes and may be larger than four times the width, so the row start is
      // found on the byte pointer before the cast to pixels.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = std::max(box.x, 0); x < std::min(box.x + box.width, width); ++x) {
        const std::uint32_t p = row[x];
        // Cairo's 32-bit formats keep a pixel as a native-endian word with red in bits 16 to 23,
        // green in 8 to 15 and blue in 0 to 7. The top byte is ignored.
        const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        if (std::abs(r - colour.r) <= tolerance && std::abs(g - colour.g) <= tolerance &&
            std::abs(b - colour.b) <= tolerance) {
          ++n;
        }
      }
    }
    return n;
  }

 private:
  cairo_surface_t* surface_;
};

// Monitors set through RandR on the test's own connection; the server drops them when it closes.
class Monitors {
 public:
  // Each entry is a monitor's area and whether it is the primary one. The object has to live as
  // long as the test needs the layout.
  Monitors(const std::string& display, const std::vector<std::pair<Box, bool>>& monitors) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    const Window root = DefaultRootWindow(display_);
    XRRScreenResources* resources = XRRGetScreenResources(display_, root);
    int index = 0;
    for (const auto& [box, primary] : monitors) {
      // The primary monitor takes the screen's output, which hides the server's automatic monitor.
      const bool withOutput = primary && resources && resources->noutput > 0;
      // The second argument reserves room for that many outputs, so outputs[0] may be written only
      // when withOutput is true.
      XRRMonitorInfo* info = XRRAllocateMonitor(display_, withOutput ? 1 : 0);
      // The index keeps the names distinct: TEST-0, TEST-1 and so on.
      info->name = XInternAtom(display_, ("TEST-" + std::to_string(index++)).c_str(), False);
      info->x = box.x;
      info->y = box.y;
      info->width = box.width;
      info->height = box.height;
      // The physical size is in millimetres. Four pixels per millimetre is about 100 dpi, so 640
      // pixels become 160 mm.
      info->mwidth = box.width / 4;
      info->mheight = box.height / 4;
      info->primary = primary;
      if (withOutput) info->outputs[0] = resources->outputs[0];
      XRRSetMonitor(display_, root, info);
      XRRFreeMonitors(info);
    }
    // Freed after the loop, because the loop reads the output id from it.
    if (resources) XRRFreeScreenResources(resources);
    // Xlib buffers requests. Waiting here until the server has handled them means that programs
    // started after the constructor see the new layout.
    XSync(display_, False);
  }
  ~Monitors() {
    if (display_) XCloseDisplay(display_);
  }
  // Asks the server for its active monitors instead of remembering what was requested, so a test
  // can assert that the layout really took effect.
  int count() const {
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &n);
    if (list) XRRFreeMonitors(list);
    return n;
  }

 private:
  Display* display_ = nullptr;
};

const Rgb kRed{255, 0, 0};
const Rgb kBlue{32, 64, 160};
const Rgb kGreen{32, 160, 64};
// Has to agree with textAlpha in redPolicy() and with the opacity in the second monitor test,
// because the expected colours are computed from it.
constexpr double kAlpha = 0.8;

// A local policy whose text is easy to find: red, 80% opaque, level, in the centre, no picture.
std::string redPolicy(const std::string& extra = "") {
  // `extra` is pasted in just before the closing brace, so it must be empty or begin with a comma,
  // as in `,"executeMode":1`.
  return R"({"text":"WWWW","textSize":60,"textAngle":0,"textAlpha":0.8,"textForegroundColor":"#FF0000",)"
         R"("imgPath":"/nonexistent/picture.png")" +
         extra + "}";
}

// The X server is shared by the whole suite, while each test gets its own directory with copies of
// both programs, a settings file, a log and records. Processes can therefore be found and killed
// by path without touching anything outside the test.
class OverlayX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"import", "xdotool"}) {
      // A missing tool leaves display_ null with the reason stored, and SetUp() then skips each
      // test instead of failing it.
      if (!ts::haveTool(tool)) {
        skipReason_ = std::string(tool) + " is not installed";
        return;
      }
    }
    ts::VirtualDisplay::Options options;
    options.width = kWidth;
    options.height = kHeight;
    // The expected colours are blends of text and background, which exist on screen only when a
    // compositor mixes the translucent overlay with the window below.
    options.compositor = true;
    // The static raw pointer takes over ownership here, and TearDownTestSuite() deletes it.
    display_ = ts::VirtualDisplay::start(options, skipReason_).release();
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    // The skip leaves SetUp() at once, but TearDown() still runs and has to cope with empty lists
    // and an unset install_.
    if (!display_) GTEST_SKIP() << "needs a virtual X server: " << skipReason_;
    install_ = dir_.path() + "/home/Library/Internet Plug-Ins";
    fs::create_directories(install_);
    fs::create_directories(dir_.path() + "/records");
    for (const char* program : {"Filigro", "Filigre"}) {
      fs::copy(ts::buildRoot() + "/Library/Internet Plug-Ins/" + program + ".app", install_ + "/" + program + ".app",
               fs::copy_options::recursive);
    }
    // Sends the overlay's log to the file that log() reads. startFiligro() hands this settings
    // path on through the environment.
    ts::writeSettings(settingsPath(), {{"LogFile", logPath()}});
  }

  void TearDown() override {
    // Runs before the report check below, so only failures from the test itself cause screenshots
    // to be saved.
    if (HasFailure()) saveShots();
    windows_.clear();
    protectedApp_.reset();
    overlays_.clear();
    // Companions are started by the overlays and have no Process object here, so they are found by
    // their path. This comes before the output files are read.
    appstest::killEverythingUnder(dir_.path());
    // Sanitizer builds: the overlays (and the Filigre they started, which shares their output)
    // must end without a report.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().extension() != ".stderr") continue;
      const std::string text = ts::readFile(entry.path().string());
      for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(text.find(report), std::string::npos) << entry.path() << ":\n" << text;
      }
    }
  }

  std::string settingsPath() const { return dir_.path() + "/settings.plist"; }
  std::string logPath() const { return dir_.path() + "/overlay.log"; }
  std::string log() const { return ts::readFile(logPath()); }
  std::string filigroPath() const { return install_ + "/Filigro.app/Contents/MacOS/Filigro"; }
  std::string filigrePath() const { return install_ + "/Filigre.app/Contents/MacOS/Filigre"; }
  std::string tendrilWPath() const { return install_ + "/TendrilW.app/Contents/MacOS/TendrilW"; }

  // The policy is the single argument. The running number separates the output files of several
  // instances, and the returned reference stays valid when the list grows, because each Process is
  // held by its own pointer.
  ts::Process& startFiligro(const std::string& policy) {
    overlays_.push_back(std::make_unique<ts::Process>(
        filigroPath(), std::vector<std::string>{policy},
        std::map<std::string, std::string>{{"DISPLAY", display_->name()},
                                           {"HOME", dir_.path() + "/home"},
                                           {"WARDHOST_PREFERENCES", settingsPath()},
                                           {"FIXTURE_RECORD_DIR", dir_.path() + "/records"}},
        dir_.path() + "/filigro" + std::to_string(overlays_.size())));
    return *overlays_.back();
  }

  // A stand-in TendrilW that records its arguments and waits.
  void installTendrilW() { appstest::makeFixtureBundle(install_, "TendrilW", "com.kalvori.TendrilW"); }

  void startProtectedApp() {
    const auto path = appstest::makeFixtureBundle(dir_.path() + "/apps", "Horizon", "com.vmware.horizon");
    // Tests quit the application by resetting this pointer.
    protectedApp_ = std::make_unique<appstest::Child>(path);
  }

  // A full-screen (or `box`) window of one colour; waits until it is mapped.
  ts::Process& showWindow(Rgb colour, Box box = {0, 0, kWidth, kHeight}) {
    // Room for '#', six hex digits and the terminating zero, which holds while each channel is 0
    // to 255. kBlue becomes #2040a0.
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", colour.r, colour.g, colour.b);
    windows_.push_back(std::make_unique<ts::Process>(
        testpaths::kTestWindow,
        std::vector<std::string>{std::to_string(box.x), std::to_string(box.y), std::to_string(box.width),
                                 std::to_string(box.height), hex},
        std::map<std::string, std::string>{{"DISPLAY", display_->name()}},
        dir_.path() + "/window" + std::to_string(windows_.size())));
    auto& window = *windows_.back();
    // A window that fails to map in time is recorded as a failure, but the test goes on.
    EXPECT_TRUE(ts::eventually([&] { return window.stdoutText().find("mapped") != std::string::npos; }, 20s));
    return window;
  }

  std::unique_ptr<Shot> shoot() {
    const std::string path = dir_.path() + "/shot" + std::to_string(shots_.size()) + ".png";
    // Errors are discarded here; a failed capture shows up as a Shot that is not valid.
    ts::runShell("DISPLAY=" + display_->name() + " import -window root png:'" + path + "' 2>/dev/null");
    shots_.push_back(path);
    return std::make_unique<Shot>(path);
  }

  // Waits until the screen shows (or no longer shows) at least `minimum` watermark pixels in `box`.
  bool eventuallyShows(const Box& box, Rgb colour, bool shown = true, int minimum = 40,
                       std::chrono::milliseconds deadline = kShowDeadline) {
    // Each poll takes a fresh screenshot. With 25 matching pixels and the default minimum of 40,
    // waiting for the watermark continues, while waiting for its removal succeeds, so a few stray
    // pixels do not decide the result.
    return ts::eventually([&] { return (shoot()->count(box, colour) >= minimum) == shown; }, deadline, 300ms);
  }

  // Pids of live processes running `executable`.
  static std::vector<pid_t> pidsOf(const std::string& executable) { return appstest::processesUnder(executable); }
  // The kernel separates arguments with zero bytes. A policy passed as one argument stays in one
  // piece and can be searched for whole.
  static std::string commandLine(pid_t pid) { return ts::readFile("/proc/" + std::to_string(pid) + "/cmdline"); }

  // Arguments recorded by the stand-in TendrilW instances.
  std::vector<std::string> tendrilWRecords() const {
    std::vector<std::string> records;
    for (const auto& entry : fs::directory_iterator(dir_.path() + "/records")) {
      if (entry.path().extension() == ".argv") records.push_back(ts::readFile(entry.path().string()));
    }
    return records;
  }

  void saveShots() {
    const std::string folder = std::string(testpaths::kTestArtifacts) + "/overlay";
    fs::create_directories(folder);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The last screenshots show the state the test gave up on.
    constexpr std::size_t kKept = 6;
    // With 10 screenshots the loop starts at index 4. The comparison first keeps the unsigned
    // subtraction from wrapping when there are fewer than six.
    for (std::size_t i = shots_.size() > kKept ? shots_.size() - kKept : 0; i < shots_.size(); ++i) {
      // Copy errors are ignored, so a screenshot that was never written cannot throw and hide the
      // original failure.
      std::error_code ec;
      fs::copy_file(shots_[i], folder + "/" + info->name() + "-" + std::to_string(i) + ".png",
                    fs::copy_options::overwrite_existing, ec);
    }
    std::error_code ec;
    fs::copy_file(logPath(), folder + "/" + info->name() + ".log", fs::copy_options::overwrite_existing, ec);
  }

  static ts::VirtualDisplay* display_;
  static std::string skipReason_;
  // Declared before the process members, so it is destroyed after them.
  ts::TempDir dir_;
  std::string install_;
  std::vector<std::unique_ptr<ts::Process>> windows_;
  std::vector<std::unique_ptr<ts::Process>> overlays_;
  std::unique_ptr<appstest::Child> protectedApp_;
  std::vector<std::string> shots_;
};

ts::VirtualDisplay* OverlayX11Test::display_ = nullptr;
std::string OverlayX11Test::skipReason_;

// Columns 500 to 779 and rows 350 to 449, an area around the screen centre where the level text of
// redPolicy() is expected.
const Box kCentre{kWidth / 2 - 140, kHeight / 2 - 50, 280, 100};

TEST_F(OverlayX11Test, ShowsTheWatermarkOnlyWhileAProtectedApplicationRunsAndLetsClicksThrough) {
  auto& background = showWindow(kBlue);
  const Rgb overBlue = blend(kRed, kAlpha, kBlue);
  ts::Process& filigro = startFiligro(redPolicy());

  // Two ticks without a protected application: nothing on screen, the missing companion logged.
  ASSERT_TRUE(ts::eventually([&] {
    // Both searches use one copy of the log. The second starts one character after the first hit,
    // so it needs a separate entry. TendrilW is not installed in this test.
    const auto text = log();
    const auto first = text.find("launchProcessByPath - There is no path");
    return first != std::string::npos &&
           text.find("launchProcessByPath - There is no path", first + 1) != std::string::npos;
  }, 20s));
  EXPECT_EQ(shoot()->count(kCentre, overBlue), 0);

  startProtectedApp();
  ASSERT_TRUE(eventuallyShows(kCentre, overBlue)) << "the watermark appears over the blue window";

  // Clicks reach the window beneath the overlay.
  ts::runShell("DISPLAY=" + display_->name() + " xdotool mousemove " + std::to_string(kWidth / 2) + " " +
               std::to_string(kHeight / 2) + " click 1");
  // The click lands at (640, 400), in the middle of the watermark, so a press reported by the
  // window means that the overlay did not take it.
  EXPECT_TRUE(ts::eventually([&] { return background.stdoutText().find("press") != std::string::npos; }, 10s));

  // A window mapped later does not cover the overlay.
  showWindow(kGreen);
  EXPECT_TRUE(eventuallyShows(kCentre, blend(kRed, kAlpha, kGreen))) << "the overlay stays above new windows";

  protectedApp_.reset();
  EXPECT_TRUE(eventuallyShows(kCentre, blend(kRed, kAlpha, kGreen), false)) << "removed when the application quits";
  // Without execute mode 1 the watermark goes but the process stays.
  EXPECT_TRUE(filigro.running());
}

// Killed, restored by the real TendrilW within its interval, and drawing again within Filigro's
// one-second tick (plus a second for a loaded machine, and the screenshots' own time).
TEST_F(OverlayX11Test, AKilledFiligroIsRestoredByTendrilWAndDrawsAgain) {
  fs::copy(ts::buildRoot() + "/Library/Internet Plug-Ins/TendrilW.app", install_ + "/TendrilW.app",
           fs::copy_options::recursive);
  showWindow(kBlue);
  const Rgb overBlue = blend(kRed, kAlpha, kBlue);
  startProtectedApp();
  startFiligro(redPolicy());
  ASSERT_TRUE(eventuallyShows(kCentre, overBlue)) << "the first overlay draws";
  ASSERT_TRUE(ts::eventually([&] { return pidsOf(tendrilWPath()).size() == 1; }, 20s)) << "Filigro starts TendrilW";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto before = pidsOf(filigroPath());
    ASSERT_EQ(before.size(), 1u);
    const auto killed = std::chrono::steady_clock::now();
    ::kill(before[0], SIGKILL);
    ASSERT_TRUE(ts::eventually([&] {
      const auto now = pidsOf(filigroPath());
      return now.size() == 1 && now[0] != before[0];
    }, 20s)) << "TendrilW restores Filigro";
    ASSERT_TRUE(eventuallyShows(kCentre, overBlue, true, 40, 20s)) << "the restored Filigro draws";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    // TendrilW's 0.75 s, Filigro's first tick after a second, a second's slack, 0.3 s per screenshot.
    EXPECT_LE(took.count(), 3100) << "drawing again took " << took.count() << " ms";
    std::cout << "Filigro killed, restored and drawing again after " << took.count() << " ms" << std::endl;
  }
  // The stop marker ends Filigro and TendrilW, so that neither restores the other while the test
  // cleans up.
  ts::writeFile(install_ + "/a", "");
  EXPECT_TRUE(ts::eventually([&] { return pidsOf(filigroPath()).empty() && pidsOf(tendrilWPath()).empty(); }, 20s));
}

// On a Linux desktop the protected client is no bundle: the VMware client's executable is known by
// its name and counts as "com.vmware.horizon".
TEST_F(OverlayX11Test, TheLinuxClientOfAProtectedProductRaisesTheWatermark) {
  showWindow(kBlue);
  const Rgb overBlue = blend(kRed, kAlpha, kBlue);
  startFiligro(redPolicy());
  fs::create_directories(dir_.path() + "/bin");
  const std::string client = dir_.path() + "/bin/vmware-view";
  // A plain copy of the fixture program under the client's name, with mode 0755 so that it can be
  // executed.
  ts::writeFile(client, ts::readFile(appstest::fixtureAppPath()), 0755);
  protectedApp_ = std::make_unique<appstest::Child>(client);
  ASSERT_TRUE(eventuallyShows(kCentre, overBlue)) << "the watermark appears while vmware-view runs";
  protectedApp_.reset();
  EXPECT_TRUE(eventuallyShows(kCentre, overBlue, false)) << "removed when it quits";
}

TEST_F(OverlayX11Test, ExecuteModeOneQuitsWithItsCompanionsWhenTheProtectedApplicationEnds) {
  // Has to be in place before Filigro starts looking for its companion.
  installTendrilW();
  ts::Process& filigro = startFiligro(redPolicy(R"(,"executeMode":1)"));
  startProtectedApp();
  // Filigro must have noticed the application before it is ended, or there would be no end for it
  // to react to.
  ASSERT_TRUE(ts::eventually([&] { return log().find("startWaterMark") != std::string::npos; }, kShowDeadline));
  // Both companions must be seen running first; otherwise the later check that they are gone could
  // pass without proving anything.
  ASSERT_TRUE(ts::eventually([&] { return !pidsOf(tendrilWPath()).empty() && !pidsOf(filigrePath()).empty(); }, 20s));

  protectedApp_.reset();
  EXPECT_TRUE(ts::eventually([&] { return !filigro.running(); }, kExitDeadline));
  EXPECT_TRUE(ts::eventually([&] { return pidsOf(tendrilWPath()).empty() && pidsOf(filigrePath()).empty(); }, 10s));
}

TEST_F(OverlayX11Test, StopMarkerEndsTheOverlaysAndTheirCompanion) {
  installTendrilW();
  ts::Process& filigro = startFiligro(redPolicy());
  ASSERT_TRUE(ts::eventually([&] { return !pidsOf(tendrilWPath()).empty() && !pidsOf(filigrePath()).empty(); }, 20s));
  // A killed Filigre is started again by the next tick.
  const pid_t killed = pidsOf(filigrePath())[0];
  ::kill(killed, SIGKILL);
  EXPECT_TRUE(ts::eventually([&] {
    const auto now = pidsOf(filigrePath());
    // The pid is compared as well as the count, so the killed process cannot pass for its
    // replacement.
    return now.size() == 1 && now[0] != killed;
  }, 20s));

  // The marker is an empty file named "a" beside the program bundles.
  ts::writeFile(install_ + "/a", "");
  EXPECT_TRUE(ts::eventually([&] { return !filigro.running(); }, kExitDeadline));
  EXPECT_TRUE(ts::eventually([&] { return pidsOf(tendrilWPath()).empty() && pidsOf(filigrePath()).empty(); }, 10s));
}

TEST_F(OverlayX11Test, ANewerFiligroReplacesTheOlderOneAndRestartsCompanionsWithItsPolicy) {
  installTendrilW();
  // The two policies differ in one digit, which is enough to tell from a command line or record
  // which instance started a companion.
  const std::string first = redPolicy(R"(,"textUp":1)");
  const std::string second = redPolicy(R"(,"textUp":2)");
  ts::Process& older = startFiligro(first);
  ASSERT_TRUE(ts::eventually([&] { return pidsOf(filigrePath()).size() == 1 && pidsOf(tendrilWPath()).size() == 1; }, 20s));
  // Noted before the newer instance starts, because old and new companions run from the same path
  // and only their pids tell them apart.
  const pid_t olderFiligre = pidsOf(filigrePath())[0];
  const pid_t olderTendrilW = pidsOf(tendrilWPath())[0];

  ts::Process& newer = startFiligro(second);
  EXPECT_TRUE(ts::eventually([&] { return !older.running(); }, kExitDeadline));
  EXPECT_TRUE(ts::eventually([&] { return !appstest::isAlive(olderFiligre) && !appstest::isAlive(olderTendrilW); }, 10s));
  EXPECT_TRUE(ts::eventually([&] {
    const auto filigres = pidsOf(filigrePath());
    return filigres.size() == 1 && commandLine(filigres[0]).find(second) != std::string::npos;
  }, 20s)) << "a fresh Filigre with the new policy";
  EXPECT_TRUE(ts::eventually([&] {
    // Records of the first TendrilW may still be in the folder, so one record with the second
    // policy is enough.
    for (const auto& record : tendrilWRecords()) {
      if (record.find(second) != std::string::npos) return true;
    }
    return false;
  }, 20s)) << "a fresh TendrilW with the new policy";
  EXPECT_TRUE(newer.running());
}

TEST_F(OverlayX11Test, FiligroFollowsTheMainMonitorWhenMonitorsChange) {
  showWindow(kBlue);
  const Rgb overBlue = blend(kRed, kAlpha, kBlue);
  startProtectedApp();
  startFiligro(redPolicy());
  ASSERT_TRUE(eventuallyShows(kCentre, overBlue));

  // The main monitor shrinks to the left half: after the change settles (two seconds) the window
  // covers only that monitor, and keeps the watermark laid out when it was shown.
  Monitors monitors(display_->name(), {{{0, 0, kWidth / 2, kHeight}, true}, {{kWidth / 2, 0, kWidth / 2, kHeight}, false}});
  ASSERT_EQ(monitors.count(), 2);
  EXPECT_TRUE(ts::eventually([&] {
    // The size is kWidth / 2 by kHeight written out, so it has to change together with those
    // constants.
    return log().find("[Filigro] - myWindow: {{0, 0}, {640, 800}}") != std::string::npos;
  }, 20s)) << "the window follows the main monitor";
  EXPECT_NE(log().find("[Pellux] (Filigro) Screen Setting Changed"), std::string::npos);
  // Columns 500 to 629, the left part of the centred text, ending 10 pixels before the new monitor
  // edge at 640.
  EXPECT_TRUE(eventuallyShows({kWidth / 2 - 140, kHeight / 2 - 50, 130, 100}, overBlue))
      << "the part of the watermark on the main monitor is drawn again";
  // Starts at column 650, 10 pixels past the edge, and reaches to the right side of the screen.
  EXPECT_TRUE(eventuallyShows({kWidth / 2 + 10, 0, kWidth / 2 - 10, kHeight}, overBlue, false))
      << "nothing is drawn beyond the main monitor";
}

TEST_F(OverlayX11Test, FiligreShowsOnTheSecondMonitorOnlyWhenTheAdminPolicyAppliesIt) {
  const Box left{0, 0, kWidth / 2, kHeight};
  const Box right{kWidth / 2, 0, kWidth / 2, kHeight};
  Monitors monitors(display_->name(), {{left, true}, {right, false}});
  // Both halves must exist before Filigre starts, since it is expected to move to the second one.
  ASSERT_EQ(monitors.count(), 2);
  showWindow(kBlue);
  const Rgb overBlue = blend(kRed, kAlpha, kBlue);
  // With both monitors 640 wide, the centres lie at columns 320 and 960, so the boxes cover 220 to
  // 419 and 860 to 1059.
  const Box leftCentre{kWidth / 4 - 100, kHeight / 2 - 50, 200, 100};
  const Box rightCentre{3 * kWidth / 4 - 100, kHeight / 2 - 50, 200, 100};

  for (const char* applied : {"1", "0"}) {
    SCOPED_TRACE(std::string("MacWatermarkApplied ") + applied);
    startProtectedApp();
    // MacAlpha 51 is 80% opacity.
    startFiligro(std::string(R"({"domain":"corp.example","MacText":"WWWW","MacTextSize":"60",)") +
                 R"("MacTextRotateAngle":"0","MacAlpha":"51","MacTextForegroundColor":"#FF0000",)" +
                 R"("MacImagePath":"/nonexistent/picture.png","MacWatermarkApplied":")" + applied + "\"}");
    // Checked in both rounds. In the "0" round it shows that the application was noticed and the
    // policy drawn, so an empty right half is not just a slow start.
    ASSERT_TRUE(eventuallyShows(leftCentre, overBlue)) << "Filigro covers the main monitor";
    ASSERT_TRUE(ts::eventually([&] { return log().find("[Filigre] - Screens") != std::string::npos; }, 20s))
        << "Filigre moved to the second monitor";
    // Made a std::string so that the text is compared and not two pointers.
    if (applied == std::string("1")) {
      EXPECT_TRUE(eventuallyShows(rightCentre, overBlue)) << "Filigre shows the watermark there";
    } else {
      // Give Filigre several ticks in which it could (wrongly) show the watermark.
      std::this_thread::sleep_for(4s);
      // Absence cannot be polled for, as the first screenshot would already pass; hence the fixed
      // wait before a single shot.
      EXPECT_EQ(shoot()->count(rightCentre, overBlue), 0);
    }
    // The processes are ended before the log is removed, so the next round's search for "[Filigre]
    // - Screens" cannot find an entry from this one.
    overlays_.clear();
    protectedApp_.reset();
    appstest::killEverythingUnder(dir_.path());
    std::error_code ec;
    fs::remove(logPath(), ec);
    // The old watermark must be off the screen before the next round, or its pixels could satisfy
    // that round's first check.
    ASSERT_TRUE(eventuallyShows(leftCentre, overBlue, false)) << "the overlays are gone";
  }
}

}  // namespace
