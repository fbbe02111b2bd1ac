// Conversions between JSON text and PolicyDictionary.
#pragma once

#include <string>
#include <string_view>

#include "agent/policy_dictionary.h"

namespace wardhost {

class TypeConverter {
 public:
  // Parses `json` as JSON. When it does not parse, or its top level is not an object, prints the
  // error and returns an empty dictionary.
  static PolicyDictionary jsonToDictionary(std::string_view json);

  // Compact JSON text of a dictionary (no whitespace, the object's own key order).
  static std::string dictionaryToJson(const PolicyDictionary& dictionary);
};

}  // namespace wardhost
