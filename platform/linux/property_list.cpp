// Property lists through libplist, which reads XML and binary lists alike. Its trees stay inside
// this file; callers see plain values.
#include "platform/property_list.h"

#include <plist/plist.h>

#include <cstdlib>

namespace platform {
namespace {

// Copies the text out and frees the buffer, which libplist allocates for the caller. A pointer
// left null means no text was delivered, which differs from an empty string.
std::optional<std::string> stringOf(plist_t node) {
  char* text = nullptr;
  plist_get_string_val(node, &text);
  if (!text) return std::nullopt;
  std::string result(text);
  std::free(text);
  return result;
}

// An empty result means either no node (a missing key) or a kind not handled here, such as an
// array or a date. value() passes it on, values() drops such entries, and otherValues() lists
// exactly those.
std::optional<PropertyListDictionary::Value> valueOf(plist_t node) {
  // Built in place rather than moved out of a temporary variant, which GCC 12 takes for a read of
  // uninitialised memory in sanitizer builds.
  std::optional<PropertyListDictionary::Value> result;
  if (!node) return result;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING:
      if (auto text = stringOf(node)) result.emplace(std::in_place_type<std::string>, std::move(*text));
      break;
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // The 64 bits are reinterpreted as signed, and nodeOf casts them back: -1 is handed to
      // libplist as 18446744073709551615, and a node giving that number reads as -1 again.
      result.emplace(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(value));
      break;
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      result.emplace(std::in_place_type<bool>, value != 0);
      break;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      result.emplace(std::in_place_type<double>, value);
      break;
    }
    default:
      break;
  }
  return result;
}

// The counterpart of valueOf. The node returned has no parent yet, so the caller must free it or
// put it into a tree, as set() does.
plist_t nodeOf(const PropertyListDictionary::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return plist_new_string(text->c_str());
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return plist_new_uint(static_cast<uint64_t>(*integer));
  if (const auto* flag = std::get_if<bool>(&value)) return plist_new_bool(*flag ? 1 : 0);
  return plist_new_real(std::get<double>(value));
}

}  // namespace

PropertyListDictionary::PropertyListDictionary() : root_(plist_new_dict()) {}

// A moved-from object has a null root_ and frees nothing; otherwise the whole tree goes, nodes
// included.
PropertyListDictionary::~PropertyListDictionary() {
  if (root_) plist_free(root_);
}

PropertyListDictionary::PropertyListDictionary(PropertyListDictionary&& other) noexcept
    : root_(std::exchange(other.root_, nullptr)) {}

// Swapping leaves this object's former tree with the other one, whose destructor frees it, and
// makes self-assignment harmless.
PropertyListDictionary& PropertyListDictionary::operator=(PropertyListDictionary&& other) noexcept {
  std::swap(root_, other.root_);
  return *this;
}

std::optional<PropertyListDictionary::Value> PropertyListDictionary::value(const std::string& key) const {
  return valueOf(plist_dict_get_item(root_, key.c_str()));
}

std::optional<std::string> PropertyListDictionary::string(const std::string& key) const {
  const plist_t node = plist_dict_get_item(root_, key.c_str());
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  return stringOf(node);
}

std::optional<std::vector<std::string>> PropertyListDictionary::stringArray(const std::string& key) const {
  const plist_t node = plist_dict_get_item(root_, key.c_str());
  if (!node || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> strings;
  const uint32_t count = plist_array_get_size(node);
  strings.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const plist_t item = plist_array_get_item(node, i);
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    auto text = stringOf(item);
    if (!text) return std::nullopt;
    strings.push_back(std::move(*text));
  }
  return strings;
}

std::vector<std::pair<std::string, PropertyListDictionary::Value>> PropertyListDictionary::values() const {
  std::vector<std::pair<std::string, Value>> result;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root_, &it);
  for (;;) {
    char* key = nullptr;
    plist_t node = nullptr;
    // Each step gives a key that must be freed here and a node that stays the dictionary's. A key
    // left null marks the end.
    plist_dict_next_item(root_, it, &key, &node);
    if (!key) break;
    std::string name(key);
    std::free(key);
    if (auto value = valueOf(node)) result.emplace_back(std::move(name), std::move(*value));
  }
  std::free(it);
  return result;
}

std::vector<std::pair<std::string, std::string>> PropertyListDictionary::otherValues() const {
  std::vector<std::pair<std::string, std::string>> result;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root_, &it);
  for (;;) {
    char* key = nullptr;
    plist_t node = nullptr;
    plist_dict_next_item(root_, it, &key, &node);
    if (!key) break;
    std::string name(key);
    std::free(key);
    // Only entries that values() leaves out get past this line, so the two lists together cover
    // the dictionary without overlap.
    if (valueOf(node)) continue;
    const char* kind = "another kind of value";
    switch (plist_get_node_type(node)) {
      case PLIST_ARRAY: kind = "an array"; break;
      case PLIST_DICT: kind = "a dictionary"; break;
      case PLIST_DATA: kind = "data"; break;
      case PLIST_DATE: kind = "a date"; break;
      default: break;
    }
    result.emplace_back(std::move(name), kind);
  }
  std::free(it);
  return result;
}

void PropertyListDictionary::set(const std::string& key, const Value& value) {
  // The dictionary takes ownership of the new node, so it is not freed here. An item already under
  // the key is replaced.
  plist_dict_set_item(root_, key.c_str(), nodeOf(value));
}

void PropertyListDictionary::setStringArray(const std::string& key, const std::vector<std::string>& strings) {
  plist_t array = plist_new_array();
  for (const auto& text : strings) plist_array_append_item(array, plist_new_string(text.c_str()));
  plist_dict_set_item(root_, key.c_str(), array);
}

std::string PropertyListDictionary::xml() const {
  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(root_, &text, &length);
  std::string result = text ? std::string(text, length) : std::string();
  std::free(text);
  return result;
}

std::optional<PropertyListDictionary> parsePropertyListDictionary(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPropertyListBytes) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  // A well-formed list may have an array or a string at its root. No PropertyListDictionary owns
  // the tree yet, so it is freed by hand.
  if (plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    return std::nullopt;
  }
  return PropertyListDictionary(root);
}

std::string PropertyListError::message() const {
  return readError ? readError->message() : path + ": not a property-list dictionary";
}

Expected<PropertyListDictionary, PropertyListError> readPropertyListDictionary(const std::string& path,
                                                                               std::size_t maxBytes) {
  auto bytes = readRegularFile(path, maxBytes);
  if (!bytes) return Unexpected{PropertyListError{path, bytes.error()}};
  auto dictionary = parsePropertyListDictionary(*bytes);
  // The absent read error is what makes message() say "not a property-list dictionary". An empty
  // file ends here too: it reads without error, but the parser refuses it.
  if (!dictionary) return Unexpected{PropertyListError{path, std::nullopt}};
  return std::move(*dictionary);
}

}  // namespace platform
