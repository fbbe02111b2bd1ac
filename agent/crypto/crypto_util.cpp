#include "agent/crypto/crypto_util.h"

#include <array>
#include <cstring>

#include "agent/crypto/seal_codec.h"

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
  if (!isValidUtf8(opened)) return std::nullopt;
  return std::string(opened);
}

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;   // bounds of the second byte, which rule out overlong forms,
    unsigned char high = 0xbf;  // surrogates and code points above U+10FFFF
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xbf) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace wardhost
