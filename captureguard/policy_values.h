// Reading a guard's policy argument: the JSON object and the platform's boolean conversion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace captureguard {

// The boolean conversion of text: true when the first character after leading white space, an
// optional sign and leading zeros is "Y", "y", "T", "t" or a digit 1 to 9.
bool stringBoolValue(std::string_view text);

// The boolean conversion of a policy value: a JSON boolean unchanged, a number true when non-zero, a
// string as stringBoolValue. None for null, arrays and objects (the key is then ignored).
std::optional<bool> boolValue(const boost::json::value& value);

struct PolicyArgument {
  std::optional<boost::json::object> object;  // none unless the argument is a JSON object
  bool error = false;                         // the JSON parser reported an error
};
// Parses one command-line argument as a JSON object (its UTF-8 bytes).
PolicyArgument parsePolicyArgument(const std::string& argument);

// The string entries of a JSON array, in order (other entries are skipped); none when `value` is not
// an array.
std::optional<std::vector<std::string>> stringArray(const boost::json::value& value);

}  // namespace captureguard
