// Opens arbitrary bytes as sealed strings and checks what must hold for any input: no fault, the
// documented results only, the output bounded and NUL-terminated, untouched output for an unknown
// tag, the three entry points agreeing, and a seal of the input's text opening to that text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agent/crypto/crypto_util.h"
#include "agent/crypto/seal_codec.h"
#include "platform/text.h"

namespace {

// The key of the seed corpus in fuzz/corpus (made with sealctl and this key).
constexpr const char* kFuzzKey = "5772156649015328";

// Longest opened text: whole blocks of at most kMaxOpenHexDigits / 2 bytes, less one padding byte.
constexpr std::size_t kMaxOpenedBytes = (wardhost::kMaxOpenHexDigits / 2) / 16 * 16 - 1;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "seal_open_fuzz: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) fault(what);
}

const wardhost::SealingKeySource& fuzzKeys() {
  static const wardhost::SealingKeySource keys(kFuzzKey);
  return keys;
}

std::string openedText(const std::vector<char>& out) {
  const std::size_t length = strnlen(out.data(), out.size());
  check(length < out.size(), "opened text is not NUL-terminated within the buffer");
  check(length <= kMaxOpenedBytes, "opened text is longer than any cipher text allows");
  return std::string(out.data(), length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exact-size heap copies, so AddressSanitizer sees any read past the input.
  const std::vector<char> raw(data, data + size);
  std::vector<char> terminated(raw);
  terminated.push_back('\0');

  std::vector<char> out(wardhost::kSealBufferSize, '\0');
  const int result = wardhost::GetDecryptData(terminated.data(), out.data(), fuzzKeys());
  check(result == 0 || result == -1, "GetDecryptData returned something other than 0 or -1");
  const std::string opened = openedText(out);
  if (result == -1) {
    for (const char c : out) check(c == '\0', "an unknown tag wrote to the output");
  }

  // The same bytes without a terminator, through the length-aware entry point.
  std::vector<char> out2(wardhost::kSealBufferSize, '\0');
  const std::string_view view(raw.data(), raw.size());
  check(wardhost::openInto(view, out2.data(), fuzzKeys()) == result, "openInto and GetDecryptData disagree");
  check(openedText(out2) == opened, "openInto and GetDecryptData opened different texts");

  const auto decrypted = wardhost::CryptoUtil(fuzzKeys()).callDecrypt(view);
  if (platform::isValidUtf8(opened)) {
    check(decrypted.has_value() && *decrypted == opened, "callDecrypt differs from the codec");
  } else {
    check(!decrypted.has_value(), "callDecrypt gave a text for bytes that are not UTF-8");
  }

  // Whatever text the input holds seals and opens back with its hash prefix.
  const std::string_view text = view.substr(0, view.find('\0'));
  std::vector<char> sealed(wardhost::kSealBufferSize, 'X');
  wardhost::sealInto(text, sealed.data(), fuzzKeys());
  const std::size_t sealedLength = strnlen(sealed.data(), sealed.size());
  check(sealedLength < sealed.size(), "sealed string is not NUL-terminated within the buffer");
  if (text.size() > wardhost::kMaxSealableTextBytes) {
    check(sealedLength == 0, "a text beyond the capacity was sealed");
  } else {
    check(sealedLength == 3 + 2 * ((8 + text.size()) / 16 + 1) * 16, "sealed length is off");
    std::vector<char> back(wardhost::kSealBufferSize, '\0');
    check(wardhost::GetDecryptData(sealed.data(), back.data(), fuzzKeys()) == 0, "a sealed string has an unknown tag");
    const std::string framed = openedText(back);
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x",
                  wardhost::GetFnv1aHash(text.data(), static_cast<std::ptrdiff_t>(text.size())));
    check(framed == std::string(digits) + std::string(text), "a sealed text did not open to itself");
  }
  return 0;
}
