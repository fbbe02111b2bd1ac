// UTF-8 validation, percent-decoding and log escaping over awkward inputs.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::PercentDecoding;
using Malformed = PercentDecoding::Malformed;
using namespace std::string_literals;

TEST(Utf8Validation, AcceptsWellFormedAndRejectsTheRest) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"a\0b"s, true},               // NUL is a code point like any other
      {"\x7f", true},
      {"\xc2\x80", true},            // U+0080, the smallest two-byte form
      {"\xc3\xa9", true},
      {"\xe0\xa0\x80", true},        // U+0800, the smallest three-byte form
      {"\xe2\x82\xac", true},
      {"\xed\x9f\xbf", true},        // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},        // U+E000, just above them
      {"\xef\xbf\xbf", true},        // U+FFFF
      {"\xf0\x90\x80\x80", true},    // U+10000, the smallest four-byte form
      {"\xf0\x9f\x8e\x89", true},
      {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
      // Overlong forms.
      {"\xc0\x80", false},           // NUL
      {"\xc1\xbf", false},
      {"\xe0\x80\xaf", false},       // '/' in three bytes
      {"\xe0\x9f\xbf", false},
      {"\xf0\x80\x80\xaf", false},   // '/' in four bytes
      {"\xf0\x8f\xbf\xbf", false},
      // Surrogates, paired or not.
      {"\xed\xa0\x80", false},       // U+D800
      {"\xed\xbf\xbf", false},       // U+DFFF
      {"\xed\xa0\xbd\xed\xb8\x80", false},
      // Beyond U+10FFFF, and lead bytes that no longer exist.
      {"\xf4\x90\x80\x80", false},   // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xf8\x88\x80\x80\x80", false},
      {"\xfe", false},
      {"\xff", false},
      // Sequences cut short or broken.
      {"\x80", false},               // a lone continuation byte
      {"a\x80" "b", false},
      {"\xe2\x82", false},
      {"\xf0\x9f\x8e", false},
      {"a\xc3", false},
      {"\xc3\x28", false},           // a bad continuation
      {"\xe2\x28\xa1", false},
      {"\xf0\x9f\x28\x89", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(PercentDecode, EscapesAndMalformedEscapesInBothModes) {
  const struct {
    std::string text;
    std::optional<std::string> strict;  // Malformed::Fail
    std::string lenient;                // Malformed::KeepLiterally
  } cases[] = {
      {"", "", ""},
      {"plain/path+a", "plain/path+a", "plain/path+a"},  // '+' is no space here
      {"%2e%2E", "..", ".."},
      {"%41%7a%7A", "Azz", "Azz"},
      {"%00", "\0"s, "\0"s},
      {"a%00b", "a\0b"s, "a\0b"s},
      {"%ff%C3%a9", "\xff\xc3\xa9", "\xff\xc3\xa9"},  // any byte, valid UTF-8 or not
      {"%2525", "%25", "%25"},                       // decoded once only
      {"%", std::nullopt, "%"},
      {"a%", std::nullopt, "a%"},
      {"%4", std::nullopt, "%4"},
      {"%g1", std::nullopt, "%g1"},
      {"%1g", std::nullopt, "%1g"},
      {"% 41", std::nullopt, "% 41"},
      {"%%41", std::nullopt, "%A"},
      {"x.p12%", std::nullopt, "x.p12%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(platform::percentDecode(c.text), c.strict);
    EXPECT_EQ(platform::percentDecode(c.text, {.malformed = Malformed::KeepLiterally}), c.lenient);
  }
}

TEST(PercentDecode, RefusedEscapesFailWhileTheLiteralBytesPass) {
  const PercentDecoding path{.refusedEscapes = "/\\"};
  EXPECT_EQ(platform::percentDecode("a/b\\c", path), "a/b\\c");
  EXPECT_EQ(platform::percentDecode("a%2fb", path), std::nullopt);
  EXPECT_EQ(platform::percentDecode("a%2Fb", path), std::nullopt);
  EXPECT_EQ(platform::percentDecode("a%5cb", path), std::nullopt);
  EXPECT_EQ(platform::percentDecode("%2e%2e", path), "..");
  // A refused escape fails even where malformed escapes are kept.
  EXPECT_EQ(platform::percentDecode("%g1%2f", {.malformed = Malformed::KeepLiterally, .refusedEscapes = "/"}),
            std::nullopt);
}


// Plain text is passed over eight bytes at a time, so escapes are placed at, just before and just
// after word boundaries, beside bytes above ASCII that must not count as control characters.
TEST(EscapedForLog, FindsEveryEscapeWhereverItFallsInAWord) {
  const std::string utf8 = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x92";  // é € 🔒: high bytes only
  struct Case {
    std::string text, logged;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"01234567", "01234567"},
      {"0123456\n", "0123456\\n"},
      {"01234567\t", "01234567\\t"},
      {"\x1f" "1234567abcdefgh", "\\x1f1234567abcdefgh"},
      {"abcdefghijklmno\x7f", "abcdefghijklmno\\x7f"},
      {"abcdefgh\\ijklmnop", "abcdefgh\\\\ijklmnop"},
      {utf8 + utf8, utf8 + utf8},
      {utf8 + "\x01" + utf8, utf8 + "\\x01" + utf8},
      {"\x20\x7e\x80\xff !~", "\x20\x7e\x80\xff !~"},  // the bytes around the escaped ranges
      {"a\rb\rc\rd\re", "a\\rb\\rc\\rd\\re"},
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x00"s, "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(platform::escapedForLog(c.text), c.logged);
    std::string line = "prefix: ";
    platform::appendEscapedForLog(line, c.text);
    EXPECT_EQ(line, "prefix: " + c.logged);
  }
  EXPECT_EQ(platform::escapedForLog("0123456789\n", 10), "0123456789... (11 bytes)");
}

}  // namespace
