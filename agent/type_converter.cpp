/*
 * Parses JSON text with Boost.JSON, taking errors as codes rather than exceptions, and writes
 * dictionaries out through compactJson.
 */
#include "agent/type_converter.h"

#include <boost/json/parse.hpp>

#include "agent/json_values.h"
#include "platform/log.h"

namespace wardhost {

PolicyDictionary TypeConverter::jsonToDictionary(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(json, ec);
  if (ec) {
    platform::print(std::string("jsonToDictionary error : ") + ec.message());
    return {};
  }
  if (!parsed.is_object()) {
    platform::print("jsonToDictionary error : the top level is not an object");
    return {};
  }
  // as_object() gives a reference into the local value, so without the move the whole object would
  // be copied.
  return std::move(parsed.as_object());
}

std::string TypeConverter::dictionaryToJson(const PolicyDictionary& dictionary) { return compactJson(dictionary); }

}  // namespace wardhost
