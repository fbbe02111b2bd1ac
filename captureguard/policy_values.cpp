/*
 * Turns a guard's policy argument into typed values without throwing on bad JSON. Unusable input
 * comes back as an empty optional, so the caller can keep the setting it has.
 */
#include "captureguard/policy_values.h"

#include <boost/json/parse.hpp>

namespace captureguard {

// " -012" is true, as "1" follows the space, sign and zero; "0.5" is false, because the scan stops
// at the ".".
bool stringBoolValue(std::string_view text) {
  std::size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Nothing is left of an empty text or of one such as "000", which is false.
  if (i >= text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::optional<bool> boolValue(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::bool_: return value.get_bool();
    case boost::json::kind::int64: return value.get_int64() != 0;
    case boost::json::kind::uint64: return value.get_uint64() != 0;
    case boost::json::kind::double_: return value.get_double() != 0.0;
    case boost::json::kind::string: {
      const auto& text = value.get_string();
      return stringBoolValue(std::string_view(text.data(), text.size()));
    }
    default: return std::nullopt;
  }
}

PolicyArgument parsePolicyArgument(const std::string& argument) {
  PolicyArgument result;
  boost::system::error_code error;
  // With the error code passed in, a syntax error is reported there and not thrown.
  boost::json::value parsed = boost::json::parse(argument, error);
  if (error) {
    result.error = true;
    return result;
  }
  // "[1]" is valid JSON but no object: the object stays empty while error stays false.
  if (parsed.is_object()) result.object = std::move(parsed.as_object());
  return result;
}

std::optional<std::vector<std::string>> stringArray(const boost::json::value& value) {
  if (!value.is_array()) return std::nullopt;
  // An array without strings gives an empty list, which differs from the none of a non-array.
  std::vector<std::string> entries;
  for (const auto& entry : value.as_array()) {
    if (entry.is_string()) entries.emplace_back(entry.as_string().data(), entry.as_string().size());
  }
  return entries;
}

}  // namespace captureguard
