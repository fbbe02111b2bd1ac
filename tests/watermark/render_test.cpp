// The renderer drawing into ARGB32 image surfaces: label frames from measured text, where ink
// lands (and where it must not), opacity, colours, rotation, pictures, and the date refresh.
#include "watermark/renderer.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "watermark/app/filigre.h"
#include "watermark/app/filigro.h"
#include "watermark/policy_data.h"

using namespace watermark;
namespace fs = std::filesystem;

namespace {

// Drives the renderer through its public calls and judges it by label frames, picture frames and
// the pixels that land on a surface. A test fills in the policy held by a Fixture, calls
// startWaterMark with a screen rectangle, then renders onto a Canvas and counts ink. Policy fields
// that shape labels or pictures are set before startWaterMark, since that call builds them. The
// fake date, host name and addresses come from callbacks, so results don't depend on the machine.
// Frames have y pointing up and surfaces have y pointing down, so surfaceBox converts between the
// two before pixels are compared.
struct Pixel {
  unsigned a, r, g, b;
};

// Owns an ARGB32 surface and reads its premultiplied pixels.
class Canvas {
 public:
  // Cairo hands out a new image surface fully transparent, so a fresh canvas has an ink count of
  // 0.
  Canvas(int width, int height) : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {}
  ~Canvas() { cairo_surface_destroy(surface_); }
  cairo_surface_t* surface() const { return surface_; }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }

  // The coordinates must lie inside the surface, as they are not checked against its size.
  Pixel at(int x, int y) const {
    // Cairo may hold back drawing, so the surface is flushed before its memory is read directly.
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    // Rows are found by the stride, in bytes, because cairo may pad a row beyond width * 4.
    const auto value =
        *reinterpret_cast<const std::uint32_t*>(data + y * cairo_image_surface_get_stride(surface_) + x * 4);
    // ARGB32 is one native-endian 32-bit value with alpha on top: 0xFF0000FF gives a = 255, r = 0,
    // g = 0, b = 255.
    return Pixel{value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF};
  }

  // Calls f(x, y, pixel) for every pixel with some ink.
  template <typename F>
  void forInk(F f) const {
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x)
        if (Pixel p = at(x, y); p.a > 0) f(x, y, p);
  }

  int inkCount() const {
    int n = 0;
    forInk([&](int, int, Pixel) { ++n; });
    return n;
  }

 private:
  cairo_surface_t* surface_;
};

// The fixed host name makes the default label text "ws-042" wherever the tests run.
PolicyEnvironment fakeEnvironment() {
  PolicyEnvironment environment;
  environment.hostname = [] { return std::optional<std::string>("ws-042"); };
  environment.resourcesPath = "/nonexistent/Resources";
  return environment;
}

struct Fixture {
  explicit Fixture(const OverlayVariant& variant = filigro::kVariant) : policy(variant.policy, fakeEnvironment()) {
    policy.sImgPath = "";  // text only unless a test adds a picture
    RendererDependencies dependencies;
    dependencies.identity = IdentityTexts{[] { return std::string("10.0.0.5"); },
                                          [] { return std::optional<std::string>("0a:ff:00:00:00:01"); }};
    dependencies.formatDate = [this](const std::string& pattern) {
      ++dateCalls;
      return date.empty() ? pattern : date;
    };
    dependencies.pause = [this](std::chrono::milliseconds duration) { pauses.push_back(duration); };
    renderer = std::make_unique<WatermarkRenderer>(policy, variant.renderer, dependencies);
  }

  WatermarkPolicyData policy;
  std::unique_ptr<WatermarkRenderer> renderer;
  std::string date = "2024/03/05 14:07";
  int dateCalls = 0;
  std::vector<std::chrono::milliseconds> pauses;
};

// The frame of a label in surface coordinates (y down), as integer bounds widened by `margin`.
struct Box {
  // The right and bottom edges are excluded, so a box from 490 to 530 and from 35 to 55 holds
  // exactly 40 x 20 pixels.
  int left, top, right, bottom;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Flips the frame and rounds outwards, so partly covered edge pixels count as inside. On a surface
// 300 high, a frame with y 10 and height 30 spans rows 260 to 290, or 259 to 291 with a margin of
// 1.
Box surfaceBox(const Rect& frame, double surfaceHeight, int margin) {
  return Box{static_cast<int>(std::floor(frame.x)) - margin,
             static_cast<int>(std::floor(surfaceHeight - frame.y - frame.height)) - margin,
             static_cast<int>(std::ceil(frame.x + frame.width)) + margin,
             static_cast<int>(std::ceil(surfaceHeight - frame.y)) + margin};
}

}  // namespace

TEST(Renderer, DefaultPolicyGivesOneCentredLabel) {
  Fixture f;
  f.renderer->startWaterMark(Rect{0, 0, 1440, 900});
  ASSERT_TRUE(f.renderer->hasManagerView());
  // An assertion that ends the test on failure, because the next line indexes the first label.
  ASSERT_EQ(f.renderer->textLabels().size(), 1u);
  const auto& label = f.renderer->textLabels()[0];
  EXPECT_EQ(label.text, "ws-042");
  // Starting also writes the composed text back into the policy.
  EXPECT_EQ(f.policy.sWMTextTempString, "ws-042");
  EXPECT_GT(label.widestLine, 40);  // six characters at 20 points
  EXPECT_LT(label.widestLine, 120);
  EXPECT_GT(label.textSize.height, 18);
  EXPECT_LT(label.textSize.height, 40);
  // The text size is centred, not the larger frame. With a text height of 24, y is 450 - 12 = 438
  // and the frame is 44 high, so the frame's own middle is at 460, 10 above the screen's.
  EXPECT_DOUBLE_EQ(label.frame.x, 720 - label.widestLine / 2);
  EXPECT_DOUBLE_EQ(label.frame.y, 450 - label.textSize.height / 2);
  EXPECT_DOUBLE_EQ(label.frame.width, label.textSize.width + 20);
  EXPECT_DOUBLE_EQ(label.frame.height, label.textSize.height + 20);
  EXPECT_TRUE(f.renderer->imageViews().empty());
}

TEST(Renderer, MultiLineTextMeasuresWidestLine) {
  Fixture f;
  f.policy.sWMText = "A";
  // The separator carries the line break, so the host text and the address land on separate lines.
  f.policy.sWMLineNext = " \n";
  f.policy.bWMIP = true;
  f.renderer->startWaterMark(Rect{0, 0, 1440, 900});
  const auto& label = f.renderer->textLabels().at(0);
  EXPECT_EQ(label.text, "A \n10.0.0.5");
  // The widest line is the address; two lines are about twice as high as one.
  Fixture single;
  single.policy.sWMText = "10.0.0.5";
  single.renderer->startWaterMark(Rect{0, 0, 1440, 900});
  const auto& one = single.renderer->textLabels().at(0);
  EXPECT_NEAR(label.widestLine, one.widestLine, 0.5);
  EXPECT_NEAR(label.textSize.height, 2 * one.textSize.height, 2);
}

TEST(Renderer, RepeatPatternsAndEmptyText) {
  Fixture f;
  f.policy.bWMTextRepeat = true;
  f.policy.bWMTextModeRepeat = 1;
  f.renderer->startWaterMark(Rect{0, 0, 1440, 900});
  std::vector<std::int64_t> codes;
  for (const auto& l : f.renderer->textLabels()) codes.push_back(l.position);
  // Codes number a 3 x 3 grid from the bottom left, row by row upwards, so these four are the
  // corners.
  EXPECT_EQ(codes, (std::vector<std::int64_t>{0, 2, 6, 8}));

  // An empty main text gives no label, whatever items are on.
  Fixture empty;
  empty.policy.sWMText = "";
  empty.policy.bWMUserName = "Kim";
  empty.policy.bWMisUserName = true;
  empty.renderer->startWaterMark(Rect{0, 0, 1440, 900});
  EXPECT_TRUE(empty.renderer->textLabels().empty());
  // The manager view exists even when there is no label to put in it.
  EXPECT_TRUE(empty.renderer->hasManagerView());
  Canvas canvas(300, 200);
  empty.renderer->render(canvas.surface());
  EXPECT_EQ(canvas.inkCount(), 0);
}

TEST(Renderer, InkStaysInsideTheFrameInTheTextColour) {
  Fixture f;
  f.policy.sWMText = "HHHH";
  f.policy.nWMTextSize = 40;
  f.policy.nWMTextAngle = 0;
  f.policy.nWMTextAlpha = 1;
  f.policy.sWMTextForegroundColor = "#FF0000";
  f.policy.nWMTextPosition = 0;  // bottom left
  Canvas canvas(600, 300);
  f.renderer->startWaterMark(Rect{0, 0, 600, 300});
  f.renderer->render(canvas.surface());
  const Rect frame = f.renderer->textLabels().at(0).frame;
  const Box box = surfaceBox(frame, 300, 1);
  int inside = 0, outside = 0, fullRed = 0, otherHue = 0;
  canvas.forInk([&](int x, int y, Pixel p) {
    (box.contains(x, y) ? inside : outside)++;
    // Pixels are premultiplied, so a glyph edge has red equal to its reduced alpha. Requiring 255
    // in both picks out fully covered pixels, while green and blue stay 0 even at the edges.
    if (p.a == 255 && p.r == 255) ++fullRed;
    if (p.g != 0 || p.b != 0) ++otherHue;
  });
  EXPECT_GT(inside, 200);
  EXPECT_EQ(outside, 0);
  EXPECT_GT(fullRed, 50);  // glyph stems are solid red at opacity 1
  EXPECT_EQ(otherHue, 0);
  // Code 0: the label sits in the bottom-left third of the surface.
  EXPECT_LT(box.right, 300);
  EXPECT_GT(box.top, 150);
}

TEST(Renderer, OpacityScalesTheInk) {
  Fixture f;
  f.policy.sWMText = "HHHH";
  f.policy.nWMTextSize = 40;
  f.policy.nWMTextAngle = 0;
  f.policy.nWMTextAlpha = 0.25;
  f.policy.sWMTextForegroundColor = "#FFFFFF";
  Canvas canvas(400, 200);
  f.renderer->startWaterMark(Rect{0, 0, 400, 200});
  f.renderer->render(canvas.surface());
  unsigned maxAlpha = 0;
  // Antialiased edges are fainter than the opacity setting, so the highest alpha is the one that
  // shows it: a fully covered pixel has 0.25 * 255, about 64.
  canvas.forInk([&](int, int, Pixel p) { maxAlpha = std::max(maxAlpha, p.a); });
  EXPECT_NEAR(maxAlpha, 64, 2);  // 0.25 of 255
}

TEST(Renderer, BackgroundColourFillsBehindTheGlyphs) {
  Fixture f;
  // The space leaves a stretch where the background shows with no glyph over it.
  f.policy.sWMText = "H H";
  f.policy.nWMTextSize = 40;
  f.policy.nWMTextAngle = 0;
  f.policy.nWMTextAlpha = 1;
  f.policy.sWMTextForegroundColor = "#FF0000";
  f.policy.sWMTextBackgroundColor = "#0000ff";
  Canvas canvas(400, 200);
  f.renderer->startWaterMark(Rect{0, 0, 400, 200});
  f.renderer->render(canvas.surface());
  const Box box = surfaceBox(f.renderer->textLabels().at(0).frame, 200, 1);
  int blue = 0, red = 0, outside = 0;
  canvas.forInk([&](int x, int y, Pixel p) {
    if (!box.contains(x, y)) ++outside;
    // Edge pixels mix both colours and fall into neither count, so each count stands for one pure
    // colour.
    if (p.a == 255 && p.b == 255 && p.r == 0) ++blue;
    if (p.a == 255 && p.r == 255 && p.b == 0) ++red;
  });
  EXPECT_GT(blue, 200);
  EXPECT_GT(red, 50);
  EXPECT_EQ(outside, 0);
}

TEST(Renderer, RotationTurnsTheTextCounterClockwise) {
  // Centroids of the ink of the left and right halves of a long label.
  auto halves = [](double angle) {
    // The label is centred on an 800 x 800 surface, so x = 400 splits the text into its left and
    // right halves.
    Fixture f;
    f.policy.sWMText = "HHHHHHHHHHHH";
    f.policy.nWMTextSize = 30;
    f.policy.nWMTextAngle = angle;
    f.policy.nWMTextAlpha = 1;
    Canvas canvas(800, 800);
    f.renderer->startWaterMark(Rect{0, 0, 800, 800});
    f.renderer->render(canvas.surface());
    double leftY = 0, rightY = 0, minX = 1e9, maxX = 0, minY = 1e9, maxY = 0;
    int left = 0, right = 0;
    canvas.forInk([&](int x, int y, Pixel) {
      (x < 400 ? leftY : rightY) += y;
      (x < 400 ? left : right)++;
      minX = std::min<double>(minX, x), maxX = std::max<double>(maxX, x);
      minY = std::min<double>(minY, y), maxY = std::max<double>(maxY, y);
    });
    struct Result {
      double leftY, rightY, width, height;
    };
    // The divisor is at least 1, so a half without ink yields 0 instead of a division by zero.
    return Result{leftY / std::max(left, 1), rightY / std::max(right, 1), maxX - minX, maxY - minY};
  };
  const auto flat = halves(0);
  EXPECT_NEAR(flat.leftY, flat.rightY, 2);
  EXPECT_GT(flat.width, 3 * flat.height);

  // Counter-clockwise: the right end rises (smaller y on the surface).
  const auto turned = halves(30);
  // The centroids of the two halves lie half the text length apart. For text 240 long that is 120,
  // and at 30 degrees the rise is 120 * sin 30 = 60, above the 40 asked for.
  EXPECT_LT(turned.rightY, turned.leftY - 40);
  const auto upright = halves(90);
  EXPECT_GT(upright.height, 3 * upright.width);
  const auto clockwise = halves(-30);
  EXPECT_GT(clockwise.rightY, clockwise.leftY + 40);
}

TEST(Renderer, StopRemovesEverything) {
  Fixture f;
  Canvas canvas(400, 300);
  f.renderer->startWaterMark(Rect{0, 0, 400, 300});
  f.renderer->render(canvas.surface());
  EXPECT_GT(canvas.inkCount(), 0);
  f.renderer->stopWaterMark();
  EXPECT_FALSE(f.renderer->hasManagerView());
  // The surface still shows the old label after the stop, so one more render is due to erase it.
  EXPECT_TRUE(f.renderer->needsRedraw());
  f.renderer->render(canvas.surface());
  EXPECT_EQ(canvas.inkCount(), 0);
  EXPECT_FALSE(f.renderer->needsRedraw());
}

TEST(Renderer, RedrawOnlyWhenSomethingChanged) {
  Fixture f;
  f.policy.sWMTextDataFormat = "yyyy/MM/dd HH:mm:ss";
  f.policy.sWMLineNext = " \n";
  f.policy.nWMTextUp = 1;
  EXPECT_FALSE(f.renderer->needsRedraw());
  f.renderer->startWaterMark(Rect{0, 0, 400, 300});
  // The label shows the raw pattern until the first printTimeOnWatermark, although the fixture has
  // a date ready. Here nWMTextUp is 1 and the text ends with one further separator.
  EXPECT_EQ(f.renderer->textLabels().at(0).text, "ws-042 \nyyyy/MM/dd HH:mm:ss \n");
  EXPECT_TRUE(f.renderer->needsRedraw());
  Canvas canvas(400, 300);
  f.renderer->render(canvas.surface());
  EXPECT_FALSE(f.renderer->needsRedraw());

  f.date = "2024/03/05 14:07:09";
  f.renderer->printTimeOnWatermark();
  EXPECT_EQ(f.renderer->textLabels().at(0).text, "ws-042 \n2024/03/05 14:07:09 \n");
  EXPECT_TRUE(f.renderer->needsRedraw());
  f.renderer->render(canvas.surface());

  // A refresh that produces the same text must not ask for a redraw, or the window would be
  // repainted on ticks that change nothing.
  f.renderer->printTimeOnWatermark();  // same second: nothing to draw
  EXPECT_FALSE(f.renderer->needsRedraw());
  f.date = "2024/03/05 14:07:10";
  f.renderer->printTimeOnWatermark();
  EXPECT_TRUE(f.renderer->needsRedraw());
}

TEST(Renderer, DateRefreshRepaintsOnlyTheLabels) {
  auto build = [](Fixture& f) {
    f.policy.sWMTextDataFormat = "HH:mm:ss";
    f.policy.bWMTextRepeat = true;
    f.policy.bWMTextModeRepeat = 1;
    f.policy.nWMTextAlpha = 1;
    f.renderer->startWaterMark(Rect{0, 0, 800, 600});
  };
  Fixture partial;
  build(partial);
  Canvas canvas(800, 600);
  partial.date = "14:07:09";
  partial.renderer->printTimeOnWatermark();
  // This first render draws the whole watermark. It has to come before the mark is made, so that
  // the later render has just the date change left to draw.
  partial.renderer->render(canvas.surface());
  // A mark in the middle of the surface, away from the corner labels, must survive the refresh.
  cairo_t* cr = cairo_create(canvas.surface());
  cairo_rectangle(cr, 400, 300, 2, 2);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_fill(cr);
  cairo_destroy(cr);

  partial.date = "14:07:10";
  partial.renderer->printTimeOnWatermark();
  // Read between the refresh and the render, while the change is still pending. The argument is
  // the surface height, and the four areas match the four corner labels.
  const auto damage = partial.renderer->pendingDamage(600);
  ASSERT_TRUE(damage.has_value());
  EXPECT_EQ(damage->size(), 4u);
  partial.renderer->render(canvas.surface());
  // Clearing the whole surface would have wiped the blue mark.
  EXPECT_EQ(canvas.at(400, 300).b, 255u);

  // Apart from the mark, the result equals a full render of the refreshed watermark.
  Fixture full;
  build(full);
  // The new date is set before this fixture's first render, so the reference never held the older
  // digits. Any remains of "14:07:09" on the other canvas would then count as differences.
  full.date = "14:07:10";
  full.renderer->printTimeOnWatermark();
  Canvas reference(800, 600);
  full.renderer->render(reference.surface());
  int differing = 0;
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 800; ++x) {
      const Pixel a = canvas.at(x, y), b = reference.at(x, y);
      // Leaves out the 2 x 2 mark, which covers x 400 to 401 and y 300 to 301.
      if ((x < 400 || x > 401 || y < 300 || y > 301) && (a.a != b.a || a.r != b.r || a.g != b.g || a.b != b.b)) {
        ++differing;
      }
    }
  EXPECT_EQ(differing, 0);
}

TEST(Renderer, MinuteFormatsRefreshEverySixtyFirstTick) {
  Fixture f;
  f.policy.sWMTextDataFormat = "yyyy/MM/dd HH:mm";
  f.renderer->startWaterMark(Rect{0, 0, 400, 300});
  // A count of 0 makes the very next tick format the date, which fixes the expected ticks at 1, 1
  // + 61 = 62 and 62 + 61 = 123.
  f.policy.nWMTextDataRefreshCount = 0;  // as the overlay does when it shows the watermark
  std::vector<int> formattedAt;
  for (int tick = 1; tick <= 130; ++tick) {
    const int before = f.dateCalls;
    f.renderer->printTimeOnWatermark();
    if (f.dateCalls != before) formattedAt.push_back(tick);
  }
  EXPECT_EQ(formattedAt, (std::vector<int>{1, 62, 123}));
  EXPECT_EQ(f.renderer->textLabels().at(0).text, "ws-042   2024/03/05 14:07");

  Fixture seconds;
  // A pattern without a time of day is not held back: all 70 ticks format it. The counter still
  // runs and wraps after 61 steps, ending at 70 - 61 = 9.
  seconds.policy.sWMTextDataFormat = "yyyy/MM/dd";
  seconds.renderer->startWaterMark(Rect{0, 0, 400, 300});
  for (int tick = 0; tick < 70; ++tick) seconds.renderer->printTimeOnWatermark();
  EXPECT_EQ(seconds.dateCalls, 70);
  EXPECT_EQ(seconds.policy.nWMTextDataRefreshCount, 70 % 61);
}

TEST(Renderer, FiligrePausesAndMovesItsWindowBeforeShowing) {
  Fixture f(filigre::kVariant);
  bool movedWithLabels = false;
  f.renderer->startWaterMark(Rect{1440, 0, 1920, 1080},
                             [&] { movedWithLabels = f.renderer->textLabels().size() == 1; });
  EXPECT_EQ(f.pauses, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  Fixture filigro;
  filigro.renderer->startWaterMark(Rect{0, 0, 400, 300});
  EXPECT_TRUE(filigro.pauses.empty());
  EXPECT_TRUE(movedWithLabels);
  // Laid out for the reference screen's size, whatever its origin.
  EXPECT_DOUBLE_EQ(f.renderer->textLabels().at(0).frame.y + f.renderer->textLabels().at(0).textSize.height / 2, 540);
}

TEST(Renderer, UnusableStyleValuesStayBounded) {
  Fixture f;
  f.policy.nWMTextSize = -5;
  f.policy.nWMTextAngle = std::numeric_limits<double>::infinity();
  f.policy.nWMTextAlpha = 7;
  // Repeating the separator this many times would exhaust memory, so reaching the checks below
  // shows that the count is limited.
  f.policy.nWMTextUp = std::numeric_limits<std::int64_t>::max();
  f.policy.sWMLineNext = " \n";
  Canvas canvas(300, 200);
  f.renderer->startWaterMark(Rect{0, 0, 300, 200});
  f.renderer->render(canvas.surface());
  // Cairo keeps an error on a surface once it is set, so one raised during the render would still
  // show here.
  EXPECT_EQ(cairo_surface_status(canvas.surface()), CAIRO_STATUS_SUCCESS);
  EXPECT_GT(f.renderer->textLabels().at(0).textSize.height, 0);
}

// --- Pictures ---

namespace {

// Writes an opaque green picture and returns its path for use as sImgPath. The directory must
// already exist.
std::string writeSolidPng(const fs::path& path, int width, int height) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0, 1, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  return path.string();
}

}  // namespace

TEST(Renderer, ImageViewsFromAPicture) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("render-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fixture f;
  // Without text there are no labels, so any ink comes from the picture.
  f.policy.sWMText = "";
  f.policy.sImgPath = writeSolidPng(dir / "logo.png", 40, 20);
  f.policy.nWMImgAngle = 0;
  f.policy.nWMImgAlpha = 1;
  f.policy.nWMImgPosition = 8;
  Canvas canvas(600, 300);
  f.renderer->startWaterMark(Rect{0, 0, 600, 300});
  ASSERT_EQ(f.renderer->imageViews().size(), 1u);
  const auto view = f.renderer->imageViews()[0];
  EXPECT_EQ(view.imageSize, (Size{40, 20}));
  // Code 8 is the top right cell, whose centre on 600 x 300 is (500, 250). Half the picture size
  // is taken off for the origin, and the view is then 20 wider and 10 higher than the picture.
  EXPECT_EQ(view.frame, (Rect{500 - 20, 250 - 10, 60, 30}));
  f.renderer->render(canvas.surface());
  // The picture sits 10 in from the left and 5 in from the top of its view.
  int green = 0, outside = 0;
  const Box picture{490, 35, 530, 55};  // x 480+10..+40, y (300-270)+5..+20
  canvas.forInk([&](int x, int y, Pixel p) {
    if (picture.contains(x, y) && p.g == 255 && p.a == 255) ++green;
    if (!picture.contains(x, y)) ++outside;
  });
  // An exact count is possible because the picture is drawn unscaled, unrotated and at whole pixel
  // positions.
  EXPECT_EQ(green, 40 * 20);
  EXPECT_EQ(outside, 0);

  // Repeated: nine views; a path that is no picture gives empty 20 x 10 views.
  Fixture broken;
  broken.policy.sWMText = "";
  broken.policy.bWMImageRepeat = true;
  broken.policy.sImgPath = (dir / "missing.png").string();
  broken.renderer->startWaterMark(Rect{0, 0, 600, 300});
  ASSERT_EQ(broken.renderer->imageViews().size(), 9u);
  // With no picture the size is 0 x 0, so the view starts exactly at the centre of the middle cell
  // and keeps just the 20 x 10 of padding.
  EXPECT_EQ(broken.renderer->imageViews()[4].frame, (Rect{300, 150, 20, 10}));
  // The canvas still holds the green picture from before, so a count of 0 also shows that this
  // render clears it.
  broken.renderer->render(canvas.surface());
  EXPECT_EQ(canvas.inkCount(), 0);
  fs::remove_all(dir);
}
