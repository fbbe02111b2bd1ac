// The sealed-string codec: SEED-CBC over a hash-framed text, written as hexadecimal behind a tag.
//
// A SealedString is ASCII: a three-letter tag ("ASF" when sealing; "ASF", "ASX" and "TSX" are
// accepted when opening, case-sensitive) followed by the cipher text, two lower-case hexadecimal
// digits per byte, high nibble first. The cipher text is SEED-CBC with PKCS#7 padding over the
// framed text: the eight lower-case hexadecimal digits of GetFnv1aHash(text), then the text.
//
// The key comes from a SealingKeySource the caller hands in (the agent and sealctl make one from the
// `SealingKey` setting): 16 ASCII decimal digits, used both as the key and as the initialisation
// vector. It has no built-in value. Without a usable key (missing, or not 16 ASCII digits) sealing
// and opening give the empty text, and the source logs one line saying why (never the key).
//
// Capacity: a sealed string with its terminator fits in kSealBufferSize bytes. Texts of at most
// kMaxSealableTextBytes bytes seal; longer ones give the empty result. Opening considers at most
// kSealBufferSize characters of its input and at most kMaxOpenHexDigits digits after the tag.
//
// All functions may run on many threads at once. None allocates memory the caller must free. The
// working buffers of a call are its own, on its stack (about 40 KB while opening); each thread keeps
// one cipher context per direction, made on its first call, so calls allocate nothing after that.
// OpenSSL's legacy provider, which holds SEED, is loaded once, thread-safely, on first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <optional>
#include <string_view>

namespace wardhost {

// Size of every buffer a sealed string or an opened text is written into.
inline constexpr std::size_t kSealBufferSize = 40960;
// The longest text that seals: 8 + 20455 framed bytes give 20464 cipher bytes, 40931 characters.
inline constexpr std::size_t kMaxSealableTextBytes = 20455;
// Hexadecimal digits after the tag that opening reads at most.
inline constexpr std::size_t kMaxOpenHexDigits = kSealBufferSize - 3;
inline constexpr std::size_t kSealKeyBytes = 16;
inline constexpr std::size_t kHashDigits = 8;
// The settings key that holds the sealing key.
inline constexpr const char* kSealingKeySetting = "SealingKey";

using SealingKey = std::array<unsigned char, kSealKeyBytes>;

enum class SealingKeyStatus { kUsable, kMissing, kMalformed };

// The sealing key of a process, checked once when made and never changed after: any number of
// threads may use one source at once. The key bytes are wiped when the source is destroyed.
class SealingKeySource {
 public:
  // `keyText` is the configured key text (the `SealingKey` setting), absent when none is set.
  explicit SealingKeySource(std::optional<std::string_view> keyText);
  ~SealingKeySource();
  SealingKeySource(const SealingKeySource&) = delete;
  SealingKeySource& operator=(const SealingKeySource&) = delete;

  SealingKeyStatus status() const { return status_; }
  // The key; absent when it is not usable, and then the first call logs one line saying why.
  std::optional<SealingKey> key() const;

 private:
  SealingKeyStatus status_ = SealingKeyStatus::kMissing;
  SealingKey key_{};
  mutable std::atomic<bool> reported_{false};
};

// Seals `text` (read up to its first NUL) into `out`, which holds kSealBufferSize bytes, as a
// NUL-terminated SealedString. Always returns 0; `out` holds the empty text when the text is longer
// than kMaxSealableTextBytes or no usable key is set.
int GetEncryptData(const char* text, char* out, const SealingKeySource& keys);

// Opens `sealed` (read up to its first NUL) into `out`, which holds kSealBufferSize bytes that the
// caller filled with zero bytes. Returns -1 for a tag other than "ASF", "ASX" or "TSX" and leaves
// `out` untouched. Otherwise returns 0; `out` then holds the decrypted framed text (the eight-digit
// hash prefix and the text), NUL-terminated, or stays untouched when the string does not open:
// empty cipher text, a length that is not a multiple of 16, a tail with characters other than
// lower-case hexadecimal digits, a last padding byte outside 1-16, or no usable key.
int GetDecryptData(const char* sealed, char* out, const SealingKeySource& keys);

// The same as GetEncryptData and GetDecryptData for a text whose extent is known; the text still
// ends at its first NUL. `out` follows the same rules.
int sealInto(std::string_view text, char* out, const SealingKeySource& keys);
int openInto(std::string_view sealed, char* out, const SealingKeySource& keys);

// FNV-1a, 32 bits, with each byte taken as a signed 8-bit value and sign-extended before the XOR
// (so bytes 0x80-0xFF also flip the upper 24 bits). "abc" gives 0x1a47e90b, the bytes c3 a9 give
// 0x3cfa68c1. A length of 0 or less gives the offset basis 0x811c9dc5.
std::uint32_t GetFnv1aHash(const char* bytes, std::ptrdiff_t length);
// Continues a hash over further bytes: GetFnv1aHash(b, n) == Fnv1aAppend(kFnv1aOffsetBasis, b, n).
inline constexpr std::uint32_t kFnv1aOffsetBasis = 0x811c9dc5u;
std::uint32_t Fnv1aAppend(std::uint32_t hash, const char* bytes, std::size_t length);

// Writes 2 * n lower-case hexadecimal digits of `bytes`, high nibble first, and a NUL to `out`.
void ByteToHexLower(const unsigned char* bytes, std::size_t n, char* out);
// Writes length / 2 bytes to `out`, one per pair of digits ('0'-'9' are 0-9, 'a'-'f' are 10-15);
// an odd last digit is ignored. Returns false, with `out` partly written, when a character of the
// pairs is not a lower-case hexadecimal digit.
bool HexToByteLower(const char* hex, std::size_t length, unsigned char* out);

}  // namespace wardhost
