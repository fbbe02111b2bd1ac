#include "agent/json_values.h"

#include <boost/json/serialize.hpp>

namespace wardhost {

std::optional<std::vector<std::string>> textList(const boost::json::value& value, std::size_t maxEntries) {
  const boost::json::array* array = value.if_array();
  if (array == nullptr || array->size() > maxEntries) return std::nullopt;
  std::vector<std::string> list;
  list.reserve(array->size());
  for (const auto& element : *array) {
    const boost::json::string* text = element.if_string();
    if (text == nullptr) return std::nullopt;
    list.emplace_back(*text);
  }
  return list;
}

std::optional<std::string> textMember(const PolicyDictionary& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->value().is_string()) return std::nullopt;
  return std::string(found->value().get_string());
}

std::string compactJson(const boost::json::value& value) { return boost::json::serialize(value); }
std::string compactJson(const PolicyDictionary& object) { return boost::json::serialize(object); }

std::string loggable(std::string_view text) { return platform::escapedForLog(text); }

std::string describeDictionary(const PolicyDictionary& dictionary) { return loggable(compactJson(dictionary)); }

std::optional<std::string> dropCharacters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t dropped = 0; dropped < count; ++dropped) {
    if (at >= text.size()) return std::nullopt;
    ++at;
    // Continuation bytes belong to the character just passed.
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(at));
}

}  // namespace wardhost
