/*
 * Builds one diagnostic line in two formatting passes, first the caller's message and then the
 * prefix around it, and hands it to the platform's debug log.
 */
#include "captureguard/capture_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/log.h"

namespace {

std::string vformat(const char* format, va_list arguments) {
  va_list copy;
  // The measuring pass uses up the argument list it is given, so it gets a copy and the original
  // stays usable for the writing pass.
  va_copy(copy, arguments);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative size is a formatting error; the text is then empty.
  if (size < 0) return {};
  // One byte more than the text for the terminating zero: "abc" measures 3 and needs 4.
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
  return std::string(buffer.data(), static_cast<std::size_t>(size));
}

std::string formatted(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* pattern, ...) {
  va_list arguments;
  va_start(arguments, pattern);
  std::string text = vformat(pattern, arguments);
  va_end(arguments);
  return text;
}

}  // namespace

void _Log(const char* level, const char*, int line, const char* function, const char* format, ...) {
  // The message's format gets its line end, as the whole line's does.
  const std::string withNewline = std::string(format) + "\n";
  va_list arguments;
  va_start(arguments, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const std::string message = vformat(withNewline.c_str(), arguments);
#pragma GCC diagnostic pop
  va_end(arguments);
  // The finished message goes in as an argument, so a "%" inside it is not read as a format again.
  platform::debugLog(formatted("%s%50s:%3d - %s", level, function, line, message.c_str()));
}
