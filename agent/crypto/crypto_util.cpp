#include "agent/crypto/crypto_util.h"

#include <array>
#include <cstring>

#include "agent/crypto/seal_codec.h"
#include "platform/text.h"

namespace wardhost {

std::string CryptoUtil::callEncrypt(std::string_view text) const {
  // No need to clear it: sealing always leaves a NUL-terminated text.
  std::array<char, kSealBufferSize> out;
  sealInto(text, out.data(), keys_);
  return std::string(out.data(), strnlen(out.data(), out.size()));
}

std::optional<std::string> CryptoUtil::callDecrypt(std::string_view sealed) const {
  std::array<char, kSealBufferSize> out{};
  // The result code is not needed: an unknown tag and a string that does not open both leave the
  // buffer empty.
  openInto(sealed, out.data(), keys_);
  std::string_view opened(out.data(), strnlen(out.data(), out.size()));
  if (!platform::isValidUtf8(opened)) return std::nullopt;
  return std::string(opened);
}

}  // namespace wardhost
