// Reading values of outside JSON (request bodies, sealed commands, server answers) and writing
// them into log lines. Every reader checks the type and bounds; nothing here throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/policy_dictionary.h"
#include "platform/text.h"

namespace wardhost {

// A module list longer than this is refused whole: each entry may start a process.
inline constexpr std::size_t kMaxModuleListEntries = 32;
// A running-check or protect-list longer than this is refused whole: each entry costs a look-up
// and a log line.
inline constexpr std::size_t kMaxCheckListEntries = 256;
// Longest outside text copied into one log or print line.
using platform::kMaxLoggedTextBytes;

// The value as a list of texts: an array whose every element is a string, with at most
// `maxEntries` elements. None for anything else (no partial list).
std::optional<std::vector<std::string>> textList(const boost::json::value& value, std::size_t maxEntries);

// The member `key` of `object` when it is a string; none when absent or of another type.
std::optional<std::string> textMember(const PolicyDictionary& object, std::string_view key);

// Compact JSON text (no blanks, the object's own key order).
std::string compactJson(const boost::json::value& value);
std::string compactJson(const PolicyDictionary& object);

// Outside text fit for one log line (platform::escapedForLog): control characters escaped, text past
// kMaxLoggedTextBytes cut with its full length noted, so no one can forge or flood log lines.
std::string loggable(std::string_view text);
// `prefix` followed by `text` made loggable, built in one string: for the lines a request writes.
std::string loggableLine(std::string_view prefix, std::string_view text);
// `prefix` followed by the list's description (describeList) made loggable, built in one string.
std::string loggableListLine(std::string_view prefix, const std::vector<std::string>& items);

// The textual form of a dictionary in log lines: its compact JSON, made loggable.
std::string describeDictionary(const PolicyDictionary& dictionary);

// `text` without its first `count` characters (UTF-8 code points); none when it has fewer.
std::optional<std::string> dropCharacters(std::string_view text, std::size_t count);

}  // namespace wardhost
