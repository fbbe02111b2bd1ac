// Placement on the nine-position grid, text composition and colour reading: the plain rules the
// renderer draws from.
#include "watermark/layout.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "watermark/app/filigro.h"
#include "watermark/color.h"
#include "watermark/policy_data.h"
#include "watermark/text_composer.h"

using namespace watermark;

namespace {

// The thirds are 480 wide and 300 high, so the column centres are 240, 720 and 1200 and the row
// centres 150, 450 and 750. The expected numbers below depend on this size.
constexpr Size kScreen{1440, 900};

WatermarkPolicyData fakePolicy() {
  PolicyEnvironment environment;
  environment.hostname = [] { return std::optional<std::string>("ws-042"); };
  environment.resourcesPath = "/res";
  return WatermarkPolicyData(filigro::kVariant.policy, environment);
}

}  // namespace

// A position code is 3 * row + column: 5 is row 1, column 2, centred at (1200, 450). x and y are
// the expected centre, not the origin of a frame.
struct PlaceCase {
  std::int64_t code;
  double width;  // d, the widest line
  double x;
  double y;
};

class PlacementTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlacementTest, CentreOfCode) {
  const auto& c = GetParam();
  EXPECT_DOUBLE_EQ(centerX(c.code, c.width, kScreen.width), c.x) << "code " << c.code << " d " << c.width;
  EXPECT_DOUBLE_EQ(centerY(c.code, kScreen.height), c.y) << "code " << c.code;
}

// For text wider than a third, an outer column's centre moves inward by half the width from the
// screen edge: at d = 600, code 0 gives 300 and code 2 gives 1440 - 300 = 1140. At d = 1440 both
// edges touch and the centre is 720.
INSTANTIATE_TEST_SUITE_P(
    Grid, PlacementTest,
    ::testing::Values(
        // Narrow text (d <= W/3 = 480) at every code.
        PlaceCase{0, 100, 240, 150}, PlaceCase{1, 100, 720, 150}, PlaceCase{2, 100, 1200, 150},
        PlaceCase{3, 100, 240, 450}, PlaceCase{4, 100, 720, 450}, PlaceCase{5, 100, 1200, 450},
        PlaceCase{6, 100, 240, 750}, PlaceCase{7, 100, 720, 750}, PlaceCase{8, 100, 1200, 750},
        PlaceCase{0, 480, 240, 150},  // exactly W/3 still hugs its third
        // Wider than W/3: the outer columns keep the text on screen, touching the edge.
        PlaceCase{0, 600, 300, 150}, PlaceCase{2, 600, 1140, 150}, PlaceCase{8, 1440, 720, 750},
        PlaceCase{1, 600, 720, 150},
        // Wider than the screen: centred whatever the column.
        PlaceCase{0, 2000, 720, 150}, PlaceCase{2, 2000, 720, 150}, PlaceCase{6, 1441, 720, 750},
        // Outside 0..8: code 9 is row 3 (middle), column 0; code -1 is row 0, column -1 (centre);
        // -3 is row -1 (middle), column 0; 11 is row 3, column 2.
        PlaceCase{9, 100, 240, 450}, PlaceCase{-1, 100, 720, 150}, PlaceCase{-3, 100, 240, 450},
        PlaceCase{11, 100, 1200, 450}, PlaceCase{-4, 100, 720, 450}));

// This is the C++ rule for / and %: -7 gives row -2 and column -1, where rounding down would give
// -3 and 2. The negative codes in the grid cases rely on it.
TEST(Layout, RowAndColumnTruncateTowardZero) {
  EXPECT_EQ(positionRow(-1), 0);
  EXPECT_EQ(positionColumn(-1), -1);
  EXPECT_EQ(positionRow(-7), -2);
  EXPECT_EQ(positionColumn(-7), -1);
  EXPECT_EQ(positionRow(9), 3);
  EXPECT_EQ(positionColumn(9), 0);
}

// The widest line d sets the origin while the measured size sets the extent, so the first case
// uses different widths, 200 and 210: 720 - 200 / 2 = 620, 450 - 48 / 2 = 426, size 230 x 68. For
// the picture at code 8, 1200 - 32 = 1168 and 750 - 16 = 734.
TEST(Layout, FramesFromMeasuredSizes) {
  // Text: origin (x - d/2, y - fh/2), size (fw + 20, fh + 20).
  EXPECT_EQ(textLabelFrame(4, 200, Size{210, 48}, kScreen), (Rect{620, 426, 230, 68}));
  EXPECT_EQ(textLabelFrame(0, 100, Size{100, 20}, kScreen), (Rect{190, 140, 120, 40}));
  // Image: origin (x - w/2, y - h/2), size (w + 20, h + 10); an empty picture is 20 x 10.
  EXPECT_EQ(imageFrame(8, Size{64, 32}, kScreen), (Rect{1168, 734, 84, 42}));
  EXPECT_EQ(imageFrame(4, Size{}, kScreen), (Rect{720, 450, 20, 10}));
}

TEST(Layout, RepeatPatterns) {
  // One model is changed step by step, so each check builds on the settings before it. Without
  // repeat the position is passed on as it is, even -1. With repeat, mode 0 gives nine places, 1
  // the four corners, and the other modes tried give none.
  auto p = fakePolicy();
  EXPECT_EQ(textPositions(p), std::vector<std::int64_t>{4});
  p.nWMTextPosition = -1;
  EXPECT_EQ(textPositions(p), std::vector<std::int64_t>{-1});
  p.bWMTextRepeat = true;
  EXPECT_EQ(textPositions(p), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  p.bWMTextModeRepeat = 1;
  EXPECT_EQ(textPositions(p), (std::vector<std::int64_t>{0, 2, 6, 8}));
  p.bWMTextModeRepeat = 2;
  EXPECT_TRUE(textPositions(p).empty());
  p.bWMTextModeRepeat = -1;
  EXPECT_TRUE(textPositions(p).empty());

  p.nWMImgPosition = 7;
  EXPECT_EQ(imagePositions(p), std::vector<std::int64_t>{7});
  // The text mode is still -1 here, which leaves the text with no places, yet the picture gets all
  // nine: it does not follow the text's mode.
  p.bWMImageRepeat = true;
  EXPECT_EQ(imagePositions(p), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// --- Text composition ---

namespace {

// Supplies a fixed IP and MAC instead of asking the machine; nullopt stands for a machine without
// a MAC. The lambda copies mac because the parameter is gone once this function returns.
IdentityTexts fakeIdentity(std::optional<std::string> mac = "0a:ff:00:00:00:01") {
  return IdentityTexts{[] { return std::string("10.0.0.5"); }, [mac] { return mac; }};
}

}  // namespace

TEST(TextComposer, SeparatorsItemsAndDatePlaceholder) {
  struct Case {
    const char* name;
    std::function<void(WatermarkPolicyData&)> setup;
    // text is the whole label and base is the part before the date and the trailing separators.
    // textWithDate later builds on such a base with a real date.
    std::string text;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"HostNameOnly", [](auto&) {}, "ws-042", "ws-042"},
      {"NameAndIpOnOneLine",
       [](auto& p) {
         p.bWMUserName = "Kim";
         p.bWMisUserName = true;
         p.bWMIP = true;
       },
       "ws-042   Kim   10.0.0.5", "ws-042   Kim   10.0.0.5"},
      {"ItemsInFixedOrderOnLines",
       [](auto& p) {
         // Replaces the starting separator of three spaces, so the items land on separate lines.
         // The assignments below are not in output order, which shows that the order comes from
         // the composer: MAC is set before IP but printed after it.
         p.sWMLineNext = " \n";
         p.bWMUserDepartment = "R&D";
         p.bWMisUserDepartment = true;
         p.bWMUserID = "k.kim";
         p.bWMisUserID = true;
         p.bWMUserEmpNo = "E7";
         p.bWMisUserEmpNo = true;
         p.bWMUserName = "Kim";
         p.bWMisUserName = true;
         p.bwMMacAddress = true;
         p.bWMIP = true;
       },
       "ws-042 \nKim \nk.kim \nE7 \nR&D \n10.0.0.5 \n0a:ff:00:00:00:01",
       "ws-042 \nKim \nk.kim \nE7 \nR&D \n10.0.0.5 \n0a:ff:00:00:00:01"},
      {"HiddenOrAbsentItemsLeftOut",
       [](auto& p) {
         p.bWMUserName = "Kim";  // not shown
         p.bWMisUserID = true;   // shown, but no text
       },
       "ws-042", "ws-042"},
      {"UpAndDownCounts",
       [](auto& p) {
         p.sWMLineNext = " \n";
         // "Down" puts separators before the text and "up" puts them after it. The two leading
         // ones belong to base, the trailing one does not.
         p.nWMTextDown = 2;
         p.nWMTextUp = 1;
       },
       " \n \nws-042 \n", " \n \nws-042"},
      {"NegativeCountsAreZero",
       [](auto& p) {
         p.nWMTextDown = -5;
         p.nWMTextUp = -1;
       },
       "ws-042", "ws-042"},
      {"DateFormatStandsInForTheDate",
       [](auto& p) {
         p.sWMLineNext = " \n";
         // The pattern itself appears in the text in the date's place, preceded by one separator;
         // the separator asked for by nWMTextUp follows it.
         p.sWMTextDataFormat = "yyyy/MM/dd HH:mm";
         p.nWMTextUp = 1;
       },
       "ws-042 \nyyyy/MM/dd HH:mm \n", "ws-042"},
  };
  for (const auto& c : cases) {
    auto p = fakePolicy();
    c.setup(p);
    const auto composed = composeText(p, fakeIdentity());
    EXPECT_EQ(composed.text, c.text) << c.name;
    EXPECT_EQ(composed.base, c.base) << c.name;
  }
}

// A MAC that is switched on keeps its place in the line even when none can be read.
TEST(TextComposer, MissingMacShowsZeros) {
  auto p = fakePolicy();
  p.bwMMacAddress = true;
  EXPECT_EQ(composeText(p, fakeIdentity(std::nullopt)).text, "ws-042   00:00:00:00:00:00");
}

TEST(TextComposer, HugeCountsAreCapped) {
  auto p = fakePolicy();
  p.sWMLineNext = " \n";
  p.nWMTextDown = std::numeric_limits<std::int64_t>::max();
  const auto composed = composeText(p, fakeIdentity());
  // The separator " \n" is 2 bytes and is repeated up to the cap; "ws-042" adds 6. Without the cap
  // this count would ask for more memory than can exist.
  EXPECT_EQ(composed.text.size(), 2 * kMaxSeparatorRepeat + 6);
}

TEST(TextComposer, TextWithDate) {
  auto p = fakePolicy();
  p.sWMLineNext = " \n";
  // One separator always goes between base and date here, and the two counted ones follow the
  // date.
  p.nWMTextUp = 2;
  EXPECT_EQ(textWithDate(p, "base", "2024/05/06 07:08"), "base \n2024/05/06 07:08 \n \n");
}

// --- Colours ---

TEST(Colour, HexStringToUIColor) {
  // 0xD3 is 211, and each channel is scaled from 0..255 to 0..1.
  const Color lightGray{211 / 255.0, 211 / 255.0, 211 / 255.0, 1};
  struct Case {
    const char* text;
    Color colour;
  };
  // A text that does not have six characters after trimming and removing "#" gives kGray. Six
  // characters are read as one number, so a short reading fills the low end: "12ZZZZ" is 0x000012,
  // which is blue and not red.
  for (const auto& c : {
           Case{"#D3D3D3", lightGray},
           Case{"#d3d3d3", lightGray},
           Case{"  #d3d3d3 \n", lightGray},
           Case{"d3d3d3", lightGray},
           Case{"#FF8000", Color{1, 128 / 255.0, 0, 1}},
           Case{"#fff", kGray},        // three digits
           Case{"", kGray},            // blank
           Case{"   ", kGray},
           Case{"##D3D3D3", kGray},    // only one "#" is removed
           Case{"#D3D3D3D3", kGray},
           Case{"#GGGGGG", Color{0, 0, 0, 1}},  // six non-hex characters: the scanner reads nothing
           Case{"#12ZZZZ", Color{0, 0, 0x12 / 255.0, 1}},  // the scanner stops at the first non-digit
           Case{"#0x00FF", Color{0, 0, 1, 1}},              // "0x" prefix is part of the hex reading
           Case{"#\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", Color{0, 0, 0, 1}},  // six characters, not bytes
       }) {
    const Color got = hexStringToUIColor(c.text);
    EXPECT_NEAR(got.red, c.colour.red, 1e-9) << c.text;
    EXPECT_NEAR(got.green, c.colour.green, 1e-9) << c.text;
    EXPECT_NEAR(got.blue, c.colour.blue, 1e-9) << c.text;
    EXPECT_EQ(got.alpha, 1.0) << c.text;
  }
}
