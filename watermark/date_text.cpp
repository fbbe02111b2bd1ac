/*
 * Turns a point in time into UTF-8 text with an ICU formatter that the constructor builds once.
 * Without a given locale the environment decides; without a given time zone the formatter keeps
 * ICU's default zone. When ICU rejects the pattern, the object still exists but holds no
 * formatter, and format then gives "".
 */
#include "watermark/date_text.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>

namespace watermark {
namespace {

// The locale the user chose for dates: LC_ALL, then LC_TIME, then LANG, without the charset
// ("de_DE.UTF-8" -> "de_DE"); the C and POSIX locales and no setting at all give ICU's default.
icu::Locale currentTimeLocale() {
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset, so LC_ALL="" falls through to LC_TIME.
    if (value == nullptr || *value == '\0') continue;
    std::string id(value);
    id = id.substr(0, id.find_first_of(".@"));
    if (id.empty() || id == "C" || id == "POSIX") return icu::Locale("en_US_POSIX");
    return icu::Locale(id.c_str());
  }
  return icu::Locale::getDefault();
}

}  // namespace

struct DateText::Impl {
  std::unique_ptr<icu::SimpleDateFormat> formatter;
};

DateText::DateText(const std::string& pattern, const std::optional<std::string>& locale,
                   const std::optional<std::string>& timeZone)
    : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale icuLocale = locale ? icu::Locale(locale->c_str()) : currentTimeLocale();
  auto formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), icuLocale, status);
  if (U_FAILURE(status)) return;
  // The formatter takes ownership of the zone. ICU answers an unknown id with a zone that behaves
  // like GMT, not with null.
  if (timeZone) formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*timeZone)));
  impl_->formatter = std::move(formatter);
}

// Defined here because deleting impl_ needs the complete Impl.
DateText::~DateText() = default;

std::string DateText::format(std::chrono::system_clock::time_point when) const {
  if (!impl_->formatter) return {};
  // UDate counts milliseconds since 1970, whatever the clock's own tick.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  icu::UnicodeString text;
  icu::FieldPosition position;
  UErrorCode status = U_ZERO_ERROR;
  impl_->formatter->format(static_cast<UDate>(millis), text, position, status);
  if (U_FAILURE(status)) return {};
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

}  // namespace watermark
