// The default policy a deployment ships sealed in the agent's bundle ("DefaultPolicy.strings"):
// UTF-16 text (a byte-order mark gives the byte order; big-endian without one) holding one
// SealedString whose opened text is the eight-digit prefix and the JSON of a module-run request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/crypto/crypto_util.h"
#include "agent/policy_dictionary.h"

namespace wardhost {

inline constexpr const char* kDefaultPolicyFile = "DefaultPolicy.strings";
// A sealed string never needs more: two bytes per character of the largest one, and a mark.
inline constexpr std::size_t kMaxDefaultPolicyBytes = 2 * kSealBufferSize + 2;

// UTF-8 of UTF-16 bytes; none for an odd byte count or an unpaired surrogate.
std::optional<std::string> utf16ToUtf8(std::string_view bytes);

// Reads, opens and parses the file at `path` anew; prints and logs as it goes. None when the file
// is missing (silently), unreadable, does not open, or does not hold a JSON object.
std::optional<PolicyDictionary> readDefaultPolicy(const std::string& path, const CryptoUtil& crypto);

}  // namespace wardhost
