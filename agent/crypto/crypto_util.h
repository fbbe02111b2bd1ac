// CryptoUtil: seals and opens SealedStrings for the agent's string-handling code.
//
// It turns strings into the codec's NUL-terminated byte strings and back and owns the fixed-size
// buffers of each call. Its only state is the key source it was given, which never changes, so one
// instance may be used from many threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/crypto/seal_codec.h"

namespace wardhost {

class CryptoUtil {
 public:
  // `keys` must outlive this object.
  explicit CryptoUtil(const SealingKeySource& keys) : keys_(keys) {}

  // The SealedString of `text`'s bytes up to its first NUL. Always present; empty when the text is
  // longer than the codec's capacity (kMaxSealableTextBytes) or no usable sealing key is set.
  std::string callEncrypt(std::string_view text) const;

  // The opened text of `sealed` (read up to its first NUL): for a string made by callEncrypt, the
  // eight-digit hash prefix followed by the text. Empty for an unknown tag and for a string that
  // does not open; absent when the opened bytes are not valid UTF-8.
  std::optional<std::string> callDecrypt(std::string_view sealed) const;

 private:
  const SealingKeySource& keys_;
};

}  // namespace wardhost
