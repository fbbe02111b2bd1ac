#include "agent/json_values.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "agent/descriptions.h"
#include "platform/word_scan.h"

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

namespace {

// What a byte of a string becomes in JSON: 0 for itself, 'u' for "\u00XX", else the letter after
// a backslash. The same escapes as boost::json's serializer, so that the text is the same as its.
constexpr auto kJsonEscapes = [] {
  std::array<char, 256> escapes{};
  for (int byte = 0; byte < 0x20; ++byte) escapes[byte] = 'u';
  escapes['\b'] = 'b';
  escapes['\t'] = 't';
  escapes['\n'] = 'n';
  escapes['\f'] = 'f';
  escapes['\r'] = 'r';
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  return escapes;
}();

// Deeper than this, a value is handed to boost::json's serializer, which needs no stack per level.
constexpr int kMaxWrittenDepth = 64;

// The index of the first byte of `text` at or after `from` that JSON escapes; text.size() when none.
std::size_t nextJsonEscape(std::string_view text, std::size_t from) {
  using namespace platform::wordscan;
  // Most text has nothing to escape: it is passed over eight bytes at a time.
  while (from + 8 <= text.size()) {
    const std::uint64_t word = load(text.data() + from);
    if ((anyBelow(word, 0x20) | anyEqual(word, '"') | anyEqual(word, '\\')) != 0) break;
    from += 8;
  }
  while (from < text.size() && kJsonEscapes[static_cast<unsigned char>(text[from])] == 0) ++from;
  return from;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plainFrom = 0;
  for (std::size_t i = nextJsonEscape(text, 0); i < text.size(); i = nextJsonEscape(text, i + 1)) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const char escape = kJsonEscapes[byte];
    out.append(text, plainFrom, i - plainFrom);
    plainFrom = i + 1;
    out += '\\';
    out += escape;
    if (escape == 'u') {
      out += "00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  out.append(text, plainFrom, text.size() - plainFrom);
  out += '"';
}

template <typename Number>
void appendNumber(std::string& out, Number number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void appendJson(std::string& out, const boost::json::value& value, int depth);

void appendJsonObject(std::string& out, const boost::json::object& object, int depth) {
  out += '{';
  bool first = true;
  for (const auto& member : object) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, member.key());
    out += ':';
    appendJson(out, member.value(), depth + 1);
  }
  out += '}';
}

void appendJson(std::string& out, const boost::json::value& value, int depth) {
  if (depth > kMaxWrittenDepth) {
    out += boost::json::serialize(value);
    return;
  }
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      appendNumber(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      appendNumber(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      out += boost::json::serialize(value);  // boost::json's own form of a double
      break;
    case boost::json::kind::string:
      appendJsonString(out, value.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        appendJson(out, element, depth + 1);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object:
      appendJsonObject(out, value.get_object(), depth);
      break;
  }
}

}  // namespace

// Written here rather than by boost::json::serialize, which costs several times as much for the
// small objects of requests and replies; the text is the same.
std::string compactJson(const boost::json::value& value) {
  std::string text;
  text.reserve(128);
  appendJson(text, value, 0);
  return text;
}

std::string compactJson(const PolicyDictionary& object) {
  std::string text;
  text.reserve(128);
  appendJsonObject(text, object, 0);
  return text;
}

std::string loggable(std::string_view text) { return platform::escapedForLog(text); }

std::string loggableLine(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + std::min(text.size(), kMaxLoggedTextBytes) + 32);
  line.append(prefix);
  platform::appendEscapedForLog(line, text);
  return line;
}

std::string loggableListLine(std::string_view prefix, const std::vector<std::string>& items) {
  // The description is made in a buffer of the thread that keeps its capacity, then escaped as a
  // whole (so that a long list is cut like any other text).
  thread_local std::string description;
  description.clear();
  appendList(description, items);
  return loggableLine(prefix, description);
}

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
