// SEED-CBC sealing and opening through OpenSSL 3's EVP interface.
//
// SEED lives in OpenSSL's legacy provider. It is loaded into a library context of the codec's own,
// so the rest of the process (the TLS service above all) keeps the default provider set and never
// sees legacy algorithms. The context, the provider and the fetched cipher are made once, on first
// use, and live as long as the process.
#include "agent/crypto/seal_codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/log.h"

namespace wardhost {
namespace {

constexpr std::size_t kBlockBytes = 16;
constexpr std::size_t kTagLength = 3;
constexpr std::size_t kMaxFramedBytes = kHashDigits + kMaxSealableTextBytes;                  // 20463
constexpr std::size_t kMaxSealCipherBytes = (kMaxFramedBytes / kBlockBytes + 1) * kBlockBytes;  // 20464
// Opening decodes at most kMaxOpenHexDigits / 2 bytes; only whole blocks are deciphered.
constexpr std::size_t kMaxOpenCipherBytes = kMaxOpenHexDigits / 2 / kBlockBytes * kBlockBytes;  // 20464
static_assert(kTagLength + 2 * kMaxSealCipherBytes + 1 <= kSealBufferSize,
              "the longest sealable text must fit the buffer");
static_assert(kTagLength + 2 * (kMaxSealCipherBytes + kBlockBytes) + 1 > kSealBufferSize,
              "one more byte of text must not fit the buffer");

constexpr std::string_view kSealTag = "ASF";
constexpr std::string_view kOpenTags[] = {"ASF", "ASX", "TSX"};

// ---------------------------------------------------------------------------------------------
// Hexadecimal tables.

constexpr char kDigits[] = "0123456789abcdef";

struct HexPairs {
  char pair[256][2];
};
constexpr HexPairs makeHexPairs() {
  HexPairs t{};
  for (int b = 0; b < 256; ++b) {
    t.pair[b][0] = kDigits[b >> 4];
    t.pair[b][1] = kDigits[b & 0xf];
  }
  return t;
}
constexpr HexPairs kHexPairs = makeHexPairs();

// Digit value of each character; kNotHex marks everything but '0'-'9' and 'a'-'f'.
constexpr unsigned char kNotHex = 0x10;
struct HexValues {
  unsigned char value[256];
};
constexpr HexValues makeHexValues() {
  HexValues t{};
  for (int c = 0; c < 256; ++c) t.value[c] = kNotHex;
  for (int d = 0; d < 10; ++d) t.value['0' + d] = static_cast<unsigned char>(d);
  for (int d = 0; d < 6; ++d) t.value['a' + d] = static_cast<unsigned char>(10 + d);
  return t;
}
constexpr HexValues kHexValues = makeHexValues();

// The hexadecimal loops run over up to 40960 characters per call, a tenth of the cipher's time when
// done a byte at a time; with SSE2 (every x86-64) they take 16 bytes per step. The scalar loops
// are the reference and handle the tails.

bool allHexLowerScalar(const char* s, std::size_t n) {
  unsigned char bad = 0;
  for (std::size_t i = 0; i < n; ++i) bad |= kHexValues.value[static_cast<unsigned char>(s[i])];
  return (bad & kNotHex) == 0;
}

void bytesToHexScalar(const unsigned char* bytes, std::size_t n, char* out) {
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, kHexPairs.pair[bytes[i]], 2);
}

bool hexToBytesScalar(const char* hex, std::size_t pairs, unsigned char* out) {
  unsigned char bad = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const unsigned char high = kHexValues.value[static_cast<unsigned char>(hex[2 * i])];
    const unsigned char low = kHexValues.value[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= high | low;
    out[i] = static_cast<unsigned char>((high << 4) | (low & 0xf));
  }
  return (bad & kNotHex) == 0;
}

#if defined(__SSE2__)

// Lanes of 0xff where `x` < limit + 1, read as unsigned bytes.
inline __m128i lessOrEqual(__m128i x, char limit) {
  return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(limit)), x);
}

// The digit values of 16 characters; `ok` keeps 0xff lanes only where every character so far was
// a lower-case hexadecimal digit.
inline __m128i hexValues16(__m128i chars, __m128i& ok) {
  const __m128i digit = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
  const __m128i letter = _mm_sub_epi8(chars, _mm_set1_epi8('a'));
  const __m128i isDigit = lessOrEqual(digit, 9);
  const __m128i isLetter = lessOrEqual(letter, 5);
  ok = _mm_and_si128(ok, _mm_or_si128(isDigit, isLetter));
  return _mm_or_si128(_mm_and_si128(isDigit, digit),
                      _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
}

bool allOnes(__m128i ok) { return _mm_movemask_epi8(ok) == 0xffff; }

bool allHexLower(std::string_view s) {
  __m128i ok = _mm_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    hexValues16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)), ok);
  }
  return allOnes(ok) && allHexLowerScalar(s.data() + i, s.size() - i);
}

void bytesToHex(const unsigned char* bytes, std::size_t n, char* out) {
  const __m128i low4 = _mm_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(b, 4), low4);
    const __m128i low = _mm_and_si128(b, low4);
    // High nibble first: interleave high and low, then map 0-9 to '0'-'9' and 10-15 to 'a'-'f'.
    const __m128i nibbles[2] = {_mm_unpacklo_epi8(high, low), _mm_unpackhi_epi8(high, low)};
    for (int half = 0; half < 2; ++half) {
      const __m128i letters = _mm_cmpgt_epi8(nibbles[half], _mm_set1_epi8(9));
      const __m128i chars = _mm_add_epi8(_mm_add_epi8(nibbles[half], _mm_set1_epi8('0')),
                                         _mm_and_si128(letters, _mm_set1_epi8('a' - '0' - 10)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16 * half), chars);
    }
  }
  bytesToHexScalar(bytes + i, n - i, out + 2 * i);
}

bool hexToBytes(const char* hex, std::size_t pairs, unsigned char* out) {
  __m128i ok = _mm_set1_epi8(-1);
  const __m128i lowByte = _mm_set1_epi16(0x00ff);
  std::size_t i = 0;
  for (; i + 16 <= pairs; i += 16) {
    __m128i words[2];
    for (int half = 0; half < 2; ++half) {
      const __m128i values =
          hexValues16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hex + 2 * i + 16 * half)), ok);
      // Each 16-bit lane holds a pair: the high digit in its low byte, the low digit above it.
      words[half] = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(values, lowByte), 4), _mm_srli_epi16(values, 8));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words[0], words[1]));
  }
  const bool tailOk = hexToBytesScalar(hex + 2 * i, pairs - i, out + i);
  return allOnes(ok) && tailOk;
}

#else

bool allHexLower(std::string_view s) { return allHexLowerScalar(s.data(), s.size()); }
void bytesToHex(const unsigned char* bytes, std::size_t n, char* out) { bytesToHexScalar(bytes, n, out); }
bool hexToBytes(const char* hex, std::size_t pairs, unsigned char* out) { return hexToBytesScalar(hex, pairs, out); }

#endif

// ---------------------------------------------------------------------------------------------
// The key.

constexpr std::string_view kMissingKeyLine =
    "[Pellux Server] SealingKey setting is missing: sealed strings can be neither made nor opened";
constexpr std::string_view kMalformedKeyLine =
    "[Pellux Server] SealingKey setting is not 16 ASCII digits: sealed strings can be neither made "
    "nor opened";

// ---------------------------------------------------------------------------------------------
// The cipher.

// SEED-CBC fetched once from a library context holding the legacy provider; null when OpenSSL
// cannot provide it (logged once).
const EVP_CIPHER* seedCipher() {
  static const EVP_CIPHER* const cipher = [] () -> const EVP_CIPHER* {
    OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
    if (libctx && OSSL_PROVIDER_load(libctx, "legacy")) {
      if (EVP_CIPHER* fetched = EVP_CIPHER_fetch(libctx, "SEED-CBC", nullptr)) return fetched;
    }
    platform::log("[Pellux Server] SEED-CBC is not available from OpenSSL's legacy provider: "
                  "sealed strings can be neither made nor opened");
    return nullptr;
  }();
  return cipher;
}

// One encrypting and one decrypting context per thread, keyed once and then only given the IV
// again for each call: no allocation and no key schedule per call.
class ThreadCipher {
 public:
  ThreadCipher() = default;
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;
  ~ThreadCipher() {
    EVP_CIPHER_CTX_free(ctx_);  // clears the key schedule
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  // Ready for one whole message under `key` (also the IV); null on failure.
  EVP_CIPHER_CTX* start(const EVP_CIPHER* cipher, const SealingKey& key, bool encrypt, bool padding) {
    if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) return nullptr;
    const bool rekey = !keyed_ || key != key_;
    const int enc = encrypt ? 1 : 0;
    // Dropping the keyed flag first means a failed init is never taken for a keyed context.
    keyed_ = false;
    const int ok = rekey ? EVP_CipherInit_ex2(ctx_, cipher, key.data(), key.data(), enc, nullptr)
                         : EVP_CipherInit_ex2(ctx_, nullptr, nullptr, key.data(), enc, nullptr);
    if (ok != 1 || EVP_CIPHER_CTX_set_padding(ctx_, padding ? 1 : 0) != 1) return nullptr;
    keyed_ = true;
    key_ = key;
    return ctx_;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool keyed_ = false;
  SealingKey key_{};
};

thread_local ThreadCipher tEncrypt;
thread_local ThreadCipher tDecrypt;

void writeHash(std::uint32_t hash, char* out) {
  for (int i = static_cast<int>(kHashDigits) - 1; i >= 0; --i) {
    out[i] = kDigits[hash & 0xf];
    hash >>= 4;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::uint32_t Fnv1aAppend(std::uint32_t hash, const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    // The byte as a signed 8-bit value, widened to 32 bits with its sign.
    const auto widened = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(bytes[i])));
    hash = (hash ^ widened) * 16777619u;
  }
  return hash;
}

std::uint32_t GetFnv1aHash(const char* bytes, std::ptrdiff_t length) {
  if (length <= 0) return kFnv1aOffsetBasis;
  return Fnv1aAppend(kFnv1aOffsetBasis, bytes, static_cast<std::size_t>(length));
}

void ByteToHexLower(const unsigned char* bytes, std::size_t n, char* out) {
  bytesToHex(bytes, n, out);
  out[2 * n] = '\0';
}

bool HexToByteLower(const char* hex, std::size_t length, unsigned char* out) {
  return hexToBytes(hex, length / 2, out);
}

SealingKeySource::SealingKeySource(std::optional<std::string_view> keyText) {
  if (!keyText) return;
  if (keyText->size() != kSealKeyBytes ||
      !std::all_of(keyText->begin(), keyText->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    status_ = SealingKeyStatus::kMalformed;
    return;
  }
  status_ = SealingKeyStatus::kUsable;
  std::memcpy(key_.data(), keyText->data(), kSealKeyBytes);
}

SealingKeySource::~SealingKeySource() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::optional<SealingKey> SealingKeySource::key() const {
  if (status_ == SealingKeyStatus::kUsable) return key_;
  if (!reported_.exchange(true, std::memory_order_relaxed)) {
    platform::log(status_ == SealingKeyStatus::kMissing ? kMissingKeyLine : kMalformedKeyLine);
  }
  return std::nullopt;
}

int sealInto(std::string_view text, char* out, const SealingKeySource& keys) {
  out[0] = '\0';
  text = text.substr(0, text.find('\0'));
  if (text.size() > kMaxSealableTextBytes) return 0;
  const auto key = keys.key();
  const EVP_CIPHER* cipher = seedCipher();
  if (!key || !cipher) return 0;
  EVP_CIPHER_CTX* ctx = tEncrypt.start(cipher, *key, /*encrypt=*/true, /*padding=*/true);
  if (!ctx) return 0;

  char prefix[kHashDigits];
  writeHash(GetFnv1aHash(text.data(), static_cast<std::ptrdiff_t>(text.size())), prefix);

  unsigned char cipherText[kMaxSealCipherBytes];
  int prefixBytes = 0;
  int textBytes = 0;
  int finalBytes = 0;
  // The framed text goes in as two pieces; the context joins them into blocks.
  if (EVP_EncryptUpdate(ctx, cipherText, &prefixBytes, reinterpret_cast<const unsigned char*>(prefix),
                        static_cast<int>(kHashDigits)) != 1 ||
      EVP_EncryptUpdate(ctx, cipherText + prefixBytes, &textBytes,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, cipherText + prefixBytes + textBytes, &finalBytes) != 1) {
    return 0;
  }
  const auto cipherBytes = static_cast<std::size_t>(prefixBytes + textBytes + finalBytes);
  std::memcpy(out, kSealTag.data(), kTagLength);
  ByteToHexLower(cipherText, cipherBytes, out + kTagLength);
  return 0;
}

int openInto(std::string_view sealed, char* out, const SealingKeySource& keys) {
  sealed = sealed.substr(0, std::min(sealed.find('\0'), kSealBufferSize));
  if (sealed.size() < kTagLength) return -1;
  const std::string_view tag = sealed.substr(0, kTagLength);
  if (std::find(std::begin(kOpenTags), std::end(kOpenTags), tag) == std::end(kOpenTags)) return -1;

  const std::string_view tail = sealed.substr(kTagLength, kMaxOpenHexDigits);
  if (!allHexLower(tail)) return 0;
  const std::size_t cipherBytes = tail.size() / 2;
  if (cipherBytes == 0 || cipherBytes % kBlockBytes != 0) return 0;

  const auto key = keys.key();
  const EVP_CIPHER* cipher = seedCipher();
  if (!key || !cipher) return 0;
  // The padding is checked here rather than by OpenSSL: only its last byte counts.
  EVP_CIPHER_CTX* ctx = tDecrypt.start(cipher, *key, /*encrypt=*/false, /*padding=*/false);
  if (!ctx) return 0;

  unsigned char cipherText[kMaxOpenCipherBytes];
  unsigned char plain[kMaxOpenCipherBytes];
  HexToByteLower(tail.data(), 2 * cipherBytes, cipherText);
  int plainBytes = 0;
  int finalBytes = 0;
  if (EVP_DecryptUpdate(ctx, plain, &plainBytes, cipherText, static_cast<int>(cipherBytes)) != 1 ||
      EVP_DecryptFinal_ex(ctx, plain + plainBytes, &finalBytes) != 1 ||
      static_cast<std::size_t>(plainBytes + finalBytes) != cipherBytes) {
    return 0;
  }
  const unsigned char padding = plain[cipherBytes - 1];
  if (padding < 1 || padding > kBlockBytes) return 0;
  const std::size_t textBytes = cipherBytes - padding;
  std::memcpy(out, plain, textBytes);
  out[textBytes] = '\0';
  return 0;
}

int GetEncryptData(const char* text, char* out, const SealingKeySource& keys) {
  // One byte past the capacity is enough to know the text is too long.
  return sealInto(std::string_view(text, strnlen(text, kMaxSealableTextBytes + 1)), out, keys);
}

int GetDecryptData(const char* sealed, char* out, const SealingKeySource& keys) {
  return openInto(std::string_view(sealed, strnlen(sealed, kSealBufferSize)), out, keys);
}

}  // namespace wardhost
