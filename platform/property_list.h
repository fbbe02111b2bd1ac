// Property lists, as bundles' Info.plist files and the settings files are: XML or binary, with a
// dictionary at the root. The programs read its string, integer, boolean and real values;
// wardhost-settings also sets values and writes the dictionary back as XML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/expected.h"
#include "platform/read_file.h"

namespace platform {

// The most bytes the parser takes: its length argument has 32 bits.
inline constexpr std::size_t kMaxPropertyListBytes = 0xffffffffu;

class PropertyListDictionary {
 public:
  using Value = std::variant<std::string, std::int64_t, bool, double>;

  // An empty dictionary. A dictionary that was moved from may only be assigned to or destroyed.
  PropertyListDictionary();
  ~PropertyListDictionary();
  PropertyListDictionary(PropertyListDictionary&& other) noexcept;
  PropertyListDictionary& operator=(PropertyListDictionary&& other) noexcept;
  PropertyListDictionary(const PropertyListDictionary&) = delete;
  PropertyListDictionary& operator=(const PropertyListDictionary&) = delete;

  // The value under `key` when it is a string, an integer, a boolean or a real; none for a missing
  // key and for values of other types (arrays, dictionaries, data, dates). Integers are the format's
  // 64-bit values read as signed.
  std::optional<Value> value(const std::string& key) const;
  // The value under `key` when it is a string.
  std::optional<std::string> string(const std::string& key) const;
  // The value under `key` when it is an array of strings only (an empty array included); none for
  // a missing key, another type, or an array holding anything but strings.
  std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
  // Every key that value() answers for, in the dictionary's order.
  std::vector<std::pair<std::string, Value>> values() const;
  // Every key whose value values() leaves out, with what it holds instead ("an array",
  // "a dictionary", "data", "a date", "another kind of value").
  std::vector<std::pair<std::string, std::string>> otherValues() const;

  // Stores `value` under `key`, in place when the key exists, else at the end. Every other key is
  // kept, whatever its type.
  void set(const std::string& key, const Value& value);
  // Stores an array of strings under `key`, as set() does a value.
  void setStringArray(const std::string& key, const std::vector<std::string>& strings);
  // The whole dictionary as an XML property list, keys of every type included.
  std::string xml() const;

 private:
  friend std::optional<PropertyListDictionary> parsePropertyListDictionary(std::string_view bytes);
  explicit PropertyListDictionary(void* root) : root_(root) {}
  void* root_;  // the parser's own tree; null only once moved from
};

// The dictionary an XML or binary property list in `bytes` holds at its root; none when the bytes
// are empty, are no property list, or hold something else at the root.
std::optional<PropertyListDictionary> parsePropertyListDictionary(std::string_view bytes);

struct PropertyListError {
  std::string path;
  // Why the file could not be read; absent when it was read but holds no property-list dictionary
  // (an empty file included).
  std::optional<FileReadError> readError;

  // readError's message, or "<path>: not a property-list dictionary".
  std::string message() const;
};

// The dictionary of the property-list file at `path`, which may hold at most `maxBytes` bytes.
Expected<PropertyListDictionary, PropertyListError> readPropertyListDictionary(const std::string& path,
                                                                               std::size_t maxBytes);

}  // namespace platform
