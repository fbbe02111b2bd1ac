// The alerts' decisions over a recording toolkit: which instructions a system version gets, the
// exact shape of the texts, the window's wishes and their window-manager hints, and which answers
// end the application.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_texts.h"
#include "alerts/haltnote.h"
#include "alerts/vigil_alert.h"
#include "alerts/window_hints.h"
#include "tests/alerts/fake_alert_toolkit.h"

namespace {

// Splits at each newline and keeps empty pieces, so an index into the result is a line's position
// in the text. "a\n\nb" gives "a", "", "b"; an empty text gives one empty line, and a final
// newline adds an empty last line.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Counts spaces only, not tabs. A line with nothing but spaces counts whole, here and in
// trailingBlanks.
std::size_t leadingBlanks(const std::string& line) {
  const std::size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? line.size() : first;
}
// For "ab  " the size is 4 and the last non-blank is at 1, so 4 - 1 - 1 = 2.
std::size_t trailingBlanks(const std::string& line) {
  const std::size_t last = line.find_last_not_of(' ');
  return last == std::string::npos ? line.size() : line.size() - last - 1;
}

// The terminate callback captures this, so a copied Services would still count into the one it was
// copied from; each test builds its own and uses it in place. The toolkit is declared before the
// services that are initialised with it.
struct Services {
  fakes::FakeAlertToolkit toolkit;
  int terminations = 0;
  alerts::AlertServices services{.toolkit = toolkit,
                                 .osMajorVersion = 14,
                                 .resourcesPath = "/b/VigilAlert.app/Contents/Resources",
                                 .terminateApplication = [this] { ++terminations; }};
};

// The version rule picks text B for 15 and text A otherwise; on Linux both are the one Linux text,
// which names the unit and the administrator's command, and nothing of macOS.
TEST(AlertTexts, EveryVersionGetsTheLinuxInstructions) {
  // 15 is the one version that selects text B; 14 and 16 pin both sides of it, and 12 and 26 lie
  // further out.
  const struct {
    int version;
    std::string_view expected;
  } cases[] = {{15, alerts::kInstructionsB}, {13, alerts::kInstructionsA}, {14, alerts::kInstructionsA},
               {16, alerts::kInstructionsA}, {26, alerts::kInstructionsA}, {12, alerts::kInstructionsA}};
  for (const auto& c : cases) {
    // A fresh recorder for each version, so a view left by the previous case cannot satisfy this
    // one.
    Services s;
    // Must come before the delegate is built, because the delegate receives the services in its
    // constructor.
    s.services.osMajorVersion = c.version;
    vigilalert::AppDelegate delegate(s.services);
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(s.toolkit.esAlertView) << c.version;
    EXPECT_EQ(s.toolkit.esAlertView->instructions, c.expected) << "major version " << c.version;
  }
  // This equality lets the searches below, made in text A alone, hold for text B as well.
  EXPECT_EQ(alerts::kInstructionsA, alerts::kInstructionsB);
  const std::string text(alerts::kInstructionsA);
  for (const char* part : {"wardhost-vigil.service", "sudo systemctl enable --now wardhost-vigil.service", "승인"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  for (const char* macOS : {"시스템 설정", ".app", "개인정보", "com.kalvori.localwardhost.Vigil"}) {
    EXPECT_EQ(text.find(macOS), std::string::npos) << macOS;
  }
}

// Editors and formatters like to trim blanks at the ends of lines; these are part of the text.
TEST(AlertTexts, InstructionsKeepTheirLinesAndBlanks) {
  struct Line {
    std::size_t index;
    std::size_t leading;
    std::size_t trailing;
  };
  const std::vector<Line> shape = {{0, 0, 0}, {1, 3, 0}, {3, 0, 0}, {4, 3, 0}, {5, 3, 0},
                                   {7, 1, 0}, {8, 1, 0}, {9, 3, 0}};
  const auto lines = linesOf(alerts::kInstructionsA);
  // Stops the test on a wrong count, since the checks below index up to lines[9]. A newline after
  // the last line would make the count 11.
  ASSERT_EQ(lines.size(), 10u);
  for (std::size_t empty : {2, 6}) EXPECT_EQ(lines[empty], "") << "line " << empty + 1;
  for (const auto& line : shape) {
    EXPECT_EQ(leadingBlanks(lines[line.index]), line.leading) << "line " << line.index + 1;
    EXPECT_EQ(trailingBlanks(lines[line.index]), line.trailing) << "line " << line.index + 1;
  }
  // The commands stand whole on their own lines, to be typed as they are.
  EXPECT_EQ(lines[5], "   sudo systemctl enable --now wardhost-vigil.service");
  EXPECT_EQ(lines[9], "   sudo systemctl restart wardhost-vigil.service");
}

TEST(VigilAlert, ShowsOneCentredFloatingWindowOnEverySpaceAndItsButtonEndsTheApplication) {
  Services s;
  vigilalert::AppDelegate delegate(s.services);
  EXPECT_EQ(delegate.alertWindow(), nullptr) << "absent until launch has finished";
  EXPECT_TRUE(delegate.applicationSupportsSecureRestorableState());
  delegate.applicationDidFinishLaunching();

  ASSERT_TRUE(s.toolkit.windowLook);
  const alerts::WindowLook& window = *s.toolkit.windowLook;
  EXPECT_EQ(window.title, "Vigil Alert");
  EXPECT_EQ(window.contentWidth, 550);
  EXPECT_EQ(window.contentHeight, 370);
  EXPECT_EQ(window.styleMask, 1u);
  EXPECT_EQ(window.backing, 2);
  EXPECT_FALSE(window.opaque);
  EXPECT_EQ(window.level, 3);
  EXPECT_EQ(window.collectionBehavior, 257u);

  const alerts::ESAlertView& view = *s.toolkit.esAlertView;
  // The path is the resourcesPath given in Services with "/logo.png" appended.
  EXPECT_EQ(view.logoPath, "/b/VigilAlert.app/Contents/Resources/logo.png");
  EXPECT_EQ(view.heading, "Mac Pellux를 위한 추가 설정 필요");
  EXPECT_EQ(view.buttonLabel, "확인");
  EXPECT_EQ(view.headingSize, 24);
  EXPECT_EQ(view.instructionsSize, 14);
  EXPECT_EQ(view.buttonWidth, 70);
  EXPECT_EQ(view.buttonHeight, 30);
  EXPECT_EQ(view.buttonTrailing, 25);

  // Fatal on a mismatch, because the next line dereferences lastWindow.
  ASSERT_EQ(delegate.alertWindow(), s.toolkit.lastWindow);
  // The whole list is compared, so the order counts (centred first, then shown) and an extra call
  // fails too.
  EXPECT_EQ(s.toolkit.lastWindow->calls, (std::vector<std::string>{"center", "makeKeyAndOrderFront"}));
  EXPECT_EQ(s.terminations, 0);
  s.toolkit.pressButton();
  EXPECT_EQ(s.terminations, 1);
  // The delegate is still in scope here, so the count of 0 shows that termination itself does not
  // close the window.
  delegate.applicationWillTerminate();
  EXPECT_EQ(s.toolkit.closedWindows, 0) << "the window lives as long as the delegate";
}

TEST(Haltnote, ShowsTheCriticalModalAlertAndOnlyItsButtonEndsTheApplication) {
  Services s;
  haltnote::AppDelegate delegate(s.services);
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(s.toolkit.messageAlert);
  const alerts::MessageAlert& alert = *s.toolkit.messageAlert;
  EXPECT_EQ(alert.messageText, "원격 앱 감지됨");
  EXPECT_EQ(alert.informativeText, "보호 프로그램 실행 중 원격 앱 실행이 감지되어, 원격 앱이 강제 종료되었습니다.");
  EXPECT_EQ(alert.style, 2);
  EXPECT_EQ(alert.level, 8);
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"확인"});

  // The other answer goes first: the count must still be 0 after 1001 before 1000 raises it to 1.
  s.toolkit.answer(1001);
  EXPECT_EQ(s.terminations, 0);
  s.toolkit.answer(1000);
  EXPECT_EQ(s.terminations, 1);
}

TEST(WindowHints, WishesMapOntoWindowManagerHints) {
  using alerts::WindowManagerHints;
  // Hints not named in an expected value keep their defaults. Level 3 gives keepAbove alone, while
  // level 8 adds modal. Collection 257 is 256 + 1, and the last case shows that 256 without the 1
  // is not sticky. That case also has style 2 without 1: closable, yet with no title bar.
  const struct {
    const char* name;
    unsigned style;
    int level;
    unsigned collection;
    WindowManagerHints expected;
  } cases[] = {
      {"VigilAlert: titled only, floating, all spaces", 1, 3, 257,
       {.titleBar = true, .keepAbove = true, .sticky = true}},
      {"Haltnote: modal panel", 1, 8, 0, {.titleBar = true, .keepAbove = true, .modal = true}},
      {"normal window with every button", 1 | 2 | 4 | 8, 0, 0,
       {.titleBar = true, .canClose = true, .canMinimize = true, .canMaximize = true, .canResize = true}},
      {"borderless, closable", 2, 0, 256, {.titleBar = false, .canClose = true}},
  };
  for (const auto& c : cases) {
    const WindowManagerHints hints = alerts::windowManagerHints(c.style, c.level, c.collection);
    // Compared field by field, so that a failure names both the hint and the case; a hint added to
    // the struct needs its own line here to be checked.
    EXPECT_EQ(hints.titleBar, c.expected.titleBar) << c.name;
    EXPECT_EQ(hints.canClose, c.expected.canClose) << c.name;
    EXPECT_EQ(hints.canMinimize, c.expected.canMinimize) << c.name;
    EXPECT_EQ(hints.canMaximize, c.expected.canMaximize) << c.name;
    EXPECT_EQ(hints.canResize, c.expected.canResize) << c.name;
    EXPECT_EQ(hints.keepAbove, c.expected.keepAbove) << c.name;
    EXPECT_EQ(hints.sticky, c.expected.sticky) << c.name;
    EXPECT_EQ(hints.modal, c.expected.modal) << c.name;
  }
}

}  // namespace
