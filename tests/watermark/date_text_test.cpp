#include "watermark/date_text.h"

#include <gtest/gtest.h>

using watermark::DateText;

namespace {
// 2024-03-05 14:07:09 UTC
const auto kMoment = std::chrono::system_clock::time_point(std::chrono::seconds(1709647629));
}  // namespace

TEST(DateText, Uts35PatternsInZoneAndLocale) {
  EXPECT_EQ(DateText("yyyy/MM/dd HH:mm", "en_US", "UTC").format(kMoment), "2024/03/05 14:07");
  EXPECT_EQ(DateText("yyyy/MM/dd HH:mm:ss", "en_US", "Asia/Seoul").format(kMoment), "2024/03/05 23:07:09");
  EXPECT_EQ(DateText("yyyy/MM/dd", "en_US", "America/Los_Angeles").format(kMoment), "2024/03/05");
  EXPECT_EQ(DateText("EEEE d MMMM", "de_DE", "UTC").format(kMoment), "Dienstag 5 März");
  EXPECT_EQ(DateText("'at' h a", "en_US", "UTC").format(kMoment), "at 2 PM");
}

TEST(DateText, LiteralsAndUnknownLetters) {
  // ICU keeps quoted text and letters it has no field for; an open quote runs to the end.
  EXPECT_EQ(DateText("yyyy 'week' ww", "en_US", "UTC").format(kMoment), "2024 week 10");
  EXPECT_EQ(DateText("yyyy 'open", "en_US", "UTC").format(kMoment), "2024 open");
}

TEST(DateText, CurrentLocaleAndZoneByDefault) {
  // The year is the same in every zone for a moment away from new year.
  EXPECT_EQ(DateText("yyyy").format(kMoment), "2024");
}
