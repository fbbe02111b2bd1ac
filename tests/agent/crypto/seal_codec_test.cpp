// The codec's contract: hash, hexadecimal conversions, sizes, tags, capacity and damaged input.
#include "agent/crypto/seal_codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace wardhost {
namespace {

using test::kOtherKey;
using test::kTestKey;

// The %08x keeps leading zeros, so the prefix is eight digits for any hash: 0x04f3b29f prints as
// 04f3b29f. Seven digits would shift the text behind them.
std::string hashDigits(const std::string& text) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", GetFnv1aHash(text.data(), static_cast<std::ptrdiff_t>(text.size())));
  return digits;
}

// A refused text also gives result 0, with an empty string, so tests judge success by the content.
// The 'X' fill leaves no NUL but the one the codec writes, and strnlen stops at the buffer's end
// if that one is missing.
std::string seal(const std::string& text, const SealingKeySource& keys = test::testKeys()) {
  std::vector<char> out(kSealBufferSize, 'X');
  EXPECT_EQ(GetEncryptData(text.c_str(), out.data(), keys), 0);
  const std::size_t length = strnlen(out.data(), out.size());
  EXPECT_LT(length, out.size()) << "the sealed string must be NUL-terminated within the buffer";
  return std::string(out.data(), length);
}

struct Opened {
  int result = 0;
  std::vector<char> buffer;
  std::string text() const { return std::string(buffer.data(), strnlen(buffer.data(), buffer.size())); }
};

// Opens with a zero-filled buffer, as the contract asks of callers.
Opened open(const std::string& sealed, const SealingKeySource& keys = test::testKeys()) {
  Opened o;
  o.buffer.assign(kSealBufferSize, '\0');
  o.result = GetDecryptData(sealed.c_str(), o.buffer.data(), keys);
  return o;
}

// Opens into a buffer filled with a marker, to see whether a failing call writes anything at all.
bool openLeavesBufferUntouched(const std::string& sealed, int expectedResult,
                               const SealingKeySource& keys = test::testKeys()) {
  std::vector<char> buffer(kSealBufferSize, '\x5a');
  const int result = GetDecryptData(sealed.c_str(), buffer.data(), keys);
  // Result 0 covers both an opened string and a tail that does not open; -1 means an unknown tag.
  // The untouched marker bytes are what tells a refused tail from an opened one.
  EXPECT_EQ(result, expectedResult) << sealed.substr(0, 80);
  return std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == '\x5a'; });
}

// Raw SEED-CBC under `key` (also the IV) without padding, straight from OpenSSL, for crafting and
// checking cipher texts independently of the codec.
std::vector<unsigned char> rawSeed(const std::vector<unsigned char>& in, const std::string& key, bool encrypt) {
  // SEED sits in OpenSSL's legacy provider, which is not loaded by default. It goes into a context
  // of its own, built on the first call, so the process-wide default context stays unchanged.
  static OSSL_LIB_CTX* libctx = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(ctx, "legacy");
    return ctx;
  }();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(libctx, "SEED-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_CipherInit_ex2(ctx, cipher, k, k, encrypt ? 1 : 0, nullptr);
  // With padding off the last block passes through as it is, which the padding and wrong-key tests
  // need. The input must then be a whole number of 16-byte blocks, or the final step fails. The
  // setting belongs between the init and the first update.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<unsigned char> out(in.size() + 16);
  int n = 0;
  int f = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &f);
  out.resize(static_cast<std::size_t>(n + f));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

std::string toHex(const std::vector<unsigned char>& bytes) {
  // One char more than the digits because ByteToHexLower also writes a NUL: 16 bytes need 33. The
  // pop_back drops it again.
  std::string hex(2 * bytes.size() + 1, '\0');
  ByteToHexLower(bytes.data(), bytes.size(), hex.data());
  hex.pop_back();
  return hex;
}

std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> bytes(hex.size() / 2);
  EXPECT_TRUE(HexToByteLower(hex.data(), hex.size(), bytes.data()));
  return bytes;
}

class SealCodecTest : public ::testing::Test {};

// Bytes from 0x80 up are sign-extended to 32 bits before the XOR. For \x80 the start value
// 811c9dc5 is XORed with ffffff80 to 7ee36245, then multiplied by the FNV prime, giving 04f3b29f.
// ASCII is not affected, so a change to unsigned bytes would show only in the non-ASCII rows.
TEST(SealCodecHash, SignExtendingFnv1a) {
  const struct {
    std::string bytes;
    std::uint32_t hash;
  } cases[] = {
      {"", 0x811c9dc5u},        {"a", 0xe40c292cu},       {"abc", 0x1a47e90bu},
      {"\xc3\xa9", 0x3cfa68c1u},  // standard FNV-1a would give 1e9de8c1
      {"\x7f", 0xfa0c4bceu},     {"\x80", 0x04f3b29fu},     {"\xff", 0xf9f3a14eu},
      {"h\xc3\xa9llo", 0xeb5e6740u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFnv1aHash(c.bytes.data(), static_cast<std::ptrdiff_t>(c.bytes.size())), c.hash) << c.bytes;
  }
  EXPECT_EQ(GetFnv1aHash("abc", 0), 0x811c9dc5u);
  EXPECT_EQ(GetFnv1aHash("abc", -5), 0x811c9dc5u);
  // Appending continues from an earlier hash, so a text hashed in pieces ends at the same value as
  // in one go.
  EXPECT_EQ(Fnv1aAppend(GetFnv1aHash("a", 1), "bc", 2), 0x1a47e90bu);
}

TEST(SealCodecHex, ConvertsBothWays) {
  const std::vector<unsigned char> bytes = {0x00, 0x0f, 0x10, 0xa5, 0xff};
  char hex[11];
  std::memset(hex, 'X', sizeof hex);
  ByteToHexLower(bytes.data(), bytes.size(), hex);
  EXPECT_STREQ(hex, "000f10a5ff");

  unsigned char back[5] = {};
  EXPECT_TRUE(HexToByteLower("000f10a5ff", 10, back));
  EXPECT_EQ(std::vector<unsigned char>(back, back + 5), bytes);

  // Three digits give one byte; the second marker must survive, which shows that half a pair
  // writes nothing.
  unsigned char odd[2] = {0xee, 0xee};
  EXPECT_TRUE(HexToByteLower("a5f", 3, odd));  // the odd last digit is ignored
  EXPECT_EQ(odd[0], 0xa5);
  EXPECT_EQ(odd[1], 0xee);

  // The last literal is split because a \x escape takes in all hex digits that follow: \xff0 would
  // be one escape, not two characters.
  for (const char* bad : {"A5", "g0", "0 ", "-1", "\xff" "0"}) {
    unsigned char out[1];
    EXPECT_FALSE(HexToByteLower(bad, 2, out)) << bad;
  }
}

TEST(SealCodecHex, AgreesWithPrintfAtEveryLengthAndPosition) {
  // Lengths on both sides of the 16-byte steps of the vector loops, and a bad character at every
  // position of a pair run.
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<unsigned char> bytes(n);
    // The factor 37 is odd, so the bytes of one length all differ and a swapped or repeated vector
    // step shows up. The cast wraps at 256: n = 10, i = 5 gives 295, stored as 0x27.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + n * 11);
    std::string expected;
    for (const unsigned char b : bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      expected += two;
    }
    std::string hex(2 * n + 1, 'X');
    ByteToHexLower(bytes.data(), n, hex.data());
    // The appended NUL makes the comparison cover the terminator at index 2n too.
    EXPECT_EQ(hex, expected + '\0') << n;
    std::vector<unsigned char> back(n, 0xee);
    EXPECT_TRUE(HexToByteLower(expected.data(), expected.size(), back.data())) << n;
    EXPECT_EQ(back, bytes) << n;
  }
  const std::string good(70, 'c');
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    // These include the direct neighbours of the valid ranges: / and : around 0-9, ` and g around
    // a-f. \x80 and \xff are negative where char is signed, so they would pass a signed
    // upper-bound check alone.
    for (const char bad : {'G', '/', ':', '`', 'g', 'F', '\x80', '\xff'}) {
      std::string hex = good;
      hex[pos] = bad;
      unsigned char out[35];
      EXPECT_FALSE(HexToByteLower(hex.data(), hex.size(), out)) << pos << " " << bad;
    }
  }
}

TEST_F(SealCodecTest, SealedSizesFollowTheBlockLayout) {
  // c = 16 * ((8 + n) / 16 + 1); the string is "ASF" and 2c digits.
  const struct {
    std::size_t textBytes;
    std::size_t sealedChars;
  } cases[] = {
      {0, 35}, {7, 35}, {8, 67}, {23, 67}, {24, 99}, {1024, 3 + 2 * 1040}, {kMaxSealableTextBytes, 40931},
  };
  // The eight hash digits are enciphered with the text, and padding adds 1 to 16 bytes. Seven
  // bytes make 15, padded to 16, so 3 + 32 = 35 characters; eight make a full 16, which gets
  // another whole block, so 3 + 64 = 67.
  for (const auto& c : cases) {
    const std::string sealed = seal(std::string(c.textBytes, 'x'));
    EXPECT_EQ(sealed.size(), c.sealedChars) << c.textBytes << " bytes";
    EXPECT_EQ(sealed.substr(0, 3), "ASF");
    EXPECT_TRUE(std::all_of(sealed.begin() + 3, sealed.end(),
                            [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));
  }
}

// Fixed answers catch a change that sealing and opening share, which a round trip would not
// notice. Both framed texts, 8 and 11 bytes, fit one block and give 32 digits.
TEST_F(SealCodecTest, SealsKnownAnswers) {
  // Made with the openssl command line: SEED-CBC of "811c9dc5" and of "1a47e90babc" under the key.
  EXPECT_EQ(seal(""), "ASFb552ed57b71c4f7245332535a0712d3b");
  EXPECT_EQ(seal("abc"), "ASF8c121eec2c25cc818707ce904308ad64");
}

// A text that is too long gives result 0 and an empty string, not a shortened seal, so callers
// have to check for the empty string.
TEST_F(SealCodecTest, RefusesTextsBeyondTheCapacity) {
  for (const std::size_t bytes : {kMaxSealableTextBytes + 1, kSealBufferSize, 3 * kSealBufferSize}) {
    EXPECT_EQ(seal(std::string(bytes, 'y')), "") << bytes;
  }
  // A text that is not NUL-terminated within reach is read no further than one byte past the limit
  // (AddressSanitizer builds would see an overrun of this exact-size heap block).
  std::vector<char> unterminated(kMaxSealableTextBytes + 1, 'z');
  std::vector<char> out(kSealBufferSize, 'X');
  EXPECT_EQ(GetEncryptData(unterminated.data(), out.data(), test::testKeys()), 0);
  EXPECT_EQ(out[0], '\0');
}

TEST_F(SealCodecTest, RoundTripsKeepTheHashPrefix) {
  // Each pass adds five bytes, and the loop still admits one from 20450, since 20454 is within
  // 20455. The text thus fills the capacity exactly without splitting a character.
  std::string mixed;
  while (mixed.size() + 4 <= kMaxSealableTextBytes) mixed += "\xc3\xa9\xe2\x9c\x93";  // é ✓
  const std::string texts[] = {
      "",
      "a",
      "12345678",
      std::string(15, 'q'),
      std::string(16, 'q'),
      "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89",
      R"({"module":["watermark"],"watermark":{"text":"x"}})",
      std::string(kMaxSealableTextBytes, 'x'),
      mixed,
  };
  for (const auto& text : texts) {
    const Opened o = open(seal(text));
    EXPECT_EQ(o.result, 0);
    // Opening does not strip the hash: the caller gets the eight digits before the text and has to
    // skip them.
    EXPECT_EQ(o.text(), hashDigits(text) + text) << text.substr(0, 40);
  }
}

TEST_F(SealCodecTest, SealStopsAtTheFirstNul) {
  const std::string withNul("before\0after", 12);
  char out[kSealBufferSize];
  sealInto(withNul, out, test::testKeys());
  EXPECT_EQ(std::string(out), seal("before"));
}

TEST_F(SealCodecTest, TagsDecideBeforeAnythingElse) {
  const std::string tail = seal("tagged").substr(3);
  const std::string framed = hashDigits("tagged") + "tagged";
  // The same valid tail follows each tag, so the tag alone decides between 0 here and -1 below.
  for (const char* tag : {"ASF", "ASX", "TSX"}) {
    const Opened o = open(tag + tail);
    EXPECT_EQ(o.result, 0) << tag;
    EXPECT_EQ(o.text(), framed) << tag;
  }
  for (const char* tag : {"asf", "Asf", "asx", "tsx", "ABC", "AS0", "XYZ", "\xc3\x41S"}) {
    EXPECT_TRUE(openLeavesBufferUntouched(tag + tail, -1)) << tag;
  }
  for (const char* tooShort : {"", "A", "AS"}) {
    EXPECT_TRUE(openLeavesBufferUntouched(tooShort, -1)) << tooShort;
  }
}

TEST_F(SealCodecTest, TailsThatDoNotOpen) {
  const std::string good = seal("twelve bytes").substr(3);  // 64 digits
  ASSERT_EQ(good.size(), 64u);
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });
  // An odd last character is not converted but still has to be a hex digit, so a trailing newline
  // stops the opening and must be removed before the call. The 24 bytes are whole digit pairs but
  // only one and a half blocks.
  const struct {
    const char* what;
    std::string tail;
  } cases[] = {
      {"no cipher text", ""},
      {"a single digit", "0"},
      {"15 bytes", std::string(30, '0')},
      {"24 bytes", good.substr(0, 48)},
      {"upper-case digits", upper},
      {"a letter beyond f", good.substr(0, 63) + "g"},
      {"a space inside", good.substr(0, 20) + " " + good.substr(21)},
      {"a trailing newline", good + "\n"},
      {"a non-hex odd last character", good + "x"},
      {"a non-ASCII byte", good.substr(0, 62) + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(openLeavesBufferUntouched("ASF" + c.tail, 0)) << c.what;
  }
}

TEST_F(SealCodecTest, ABadCharacterAnywhereStopsOpening) {
  const std::string sealed = seal(std::string(40, 'b'));  // 96 digits: vector steps and more
  // Starts at 3 because damage inside the tag gives -1 and not 0.
  for (std::size_t pos = 3; pos < sealed.size(); ++pos) {
    std::string damaged = sealed;
    damaged[pos] = pos % 2 ? 'G' : '\xe9';
    EXPECT_TRUE(openLeavesBufferUntouched(damaged, 0)) << pos;
  }
}

TEST_F(SealCodecTest, OddDigitsAndNulsEndTheTail) {
  const std::string sealed = seal("odd");
  const std::string framed = hashDigits("odd") + "odd";
  EXPECT_EQ(open(sealed + "7").text(), framed);  // an odd last digit is ignored
  Opened withNul;
  withNul.buffer.assign(kSealBufferSize, 0);
  // The explicit length keeps the NUL and the junk in the string. Z is no hex digit, so this opens
  // only because openInto ends the tail at the NUL.
  const std::string nulThenJunk = sealed + std::string("\0ZZZZ", 5);
  EXPECT_EQ(openInto(nulThenJunk, withNul.buffer.data(), test::testKeys()), 0);
  EXPECT_EQ(withNul.text(), framed);
}

TEST_F(SealCodecTest, PaddingByteDecides) {
  // One block under the key whose last byte is the padding count: 1-16 opens, anything else not.
  const struct {
    unsigned char last;
    bool opens;
  } cases[] = {{0x00, false}, {0x01, true}, {0x10, true}, {0x11, false}, {0xff, false}};
  for (const auto& c : cases) {
    // The other bytes stay 'p' and do not repeat the count, as PKCS#7 padding would, so only the
    // last byte can decide. The block has no hash prefix either: the codec returns what it
    // deciphers without comparing one.
    std::vector<unsigned char> block(16, 'p');
    block[15] = c.last;
    const std::string sealed = "ASF" + toHex(rawSeed(block, kTestKey, true));
    if (!c.opens) {
      EXPECT_TRUE(openLeavesBufferUntouched(sealed, 0)) << int(c.last);
      continue;
    }
    const Opened o = open(sealed);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.text(), std::string(16 - c.last, 'p')) << int(c.last);
  }
}

TEST_F(SealCodecTest, WrongKeyGivesEmptyOrGarbageByTheLastByte) {
  // What a wrong key yields depends only on the last deciphered byte; check each text against a
  // raw decryption under the other key. The texts cover both outcomes.
  bool sawRefusal = false;
  bool sawGarbage = false;
  // Key and texts are fixed, so the same rounds run each time. The flags fail the test if 64 texts
  // do not show both outcomes.
  for (int i = 0; i < 64 && !(sawRefusal && sawGarbage); ++i) {
    const std::string sealed = seal("wrong key " + std::to_string(i));
    const auto raw = rawSeed(fromHex(sealed.substr(3)), kOtherKey, false);
    const unsigned last = raw.back();
    if (last < 1 || last > 16) {
      sawRefusal = true;
      EXPECT_TRUE(openLeavesBufferUntouched(sealed, 0, test::otherKeys())) << i;
    } else {
      sawGarbage = true;
      const Opened o = open(sealed, test::otherKeys());
      EXPECT_EQ(o.result, 0);
      // Compares bytes because garbage may contain a NUL, at which text() would stop.
      EXPECT_EQ(std::memcmp(o.buffer.data(), raw.data(), raw.size() - last), 0) << i;
    }
  }
  EXPECT_TRUE(sawRefusal);
  EXPECT_TRUE(sawGarbage);
}

TEST_F(SealCodecTest, OpensAtMostTheCapacity) {
  // The longest valid string opens...
  const std::string longest = seal(std::string(kMaxSealableTextBytes, 'L'));
  EXPECT_EQ(open(longest).text().size(), 8 + kMaxSealableTextBytes);
  // ...while at 40957 digits the tail is odd and 20478 bytes is not a whole number of blocks,
  // whatever follows; nothing past the 40960th character is read.
  EXPECT_TRUE(openLeavesBufferUntouched("ASF" + std::string(kMaxOpenHexDigits, '0') + "not hex", 0));
  // With no NUL in the block, the codec has to stop at its own limit; a plain search for the
  // terminator would run out of it.
  std::vector<char> unterminated(kSealBufferSize, '0');
  std::memcpy(unterminated.data(), "ASF", 3);
  std::vector<char> out(kSealBufferSize, '\x5a');
  EXPECT_EQ(GetDecryptData(unterminated.data(), out.data(), test::testKeys()), 0);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return c == '\x5a'; }));
}

TEST(SealCodecKey, UnusableKeysSealAndOpenNothing) {
  ASSERT_EQ(test::testKeys().status(), SealingKeyStatus::kUsable);
  const std::string sealed = seal("needs a key");
  ASSERT_FALSE(sealed.empty());

  // A missing setting and an empty one are told apart. The full-width digit takes three bytes, so
  // its row shows 16 digits but holds 18 bytes.
  const struct {
    std::optional<std::string> key;
    SealingKeyStatus status;
  } cases[] = {
      {std::nullopt, SealingKeyStatus::kMissing},
      {"", SealingKeyStatus::kMalformed},
      {"271828182845904", SealingKeyStatus::kMalformed},
      {"27182818284590452", SealingKeyStatus::kMalformed},
      {"271828182845904a", SealingKeyStatus::kMalformed},
      {"2718281828 59045", SealingKeyStatus::kMalformed},
      {"\xef\xbc\x92" "718281828459045", SealingKeyStatus::kMalformed},  // a full-width digit
  };
  for (const auto& c : cases) {
    const SealingKeySource keys(c.key ? std::optional<std::string_view>(*c.key) : std::nullopt);
    EXPECT_EQ(keys.status(), c.status);
    EXPECT_FALSE(keys.key().has_value());
    EXPECT_EQ(seal("needs a key", keys), "");
    EXPECT_TRUE(openLeavesBufferUntouched(sealed, 0, keys));
    // The tag is judged before the key: an unknown one gives -1 even when nothing could be opened.
    EXPECT_TRUE(openLeavesBufferUntouched("asf" + sealed.substr(3), -1, keys));
  }
  const auto key = test::testKeys().key();
  ASSERT_TRUE(key.has_value());
  // The key bytes are the 16 ASCII characters themselves, not the values of the digits.
  EXPECT_EQ(std::string(key->begin(), key->end()), kTestKey);
}

}  // namespace
}  // namespace wardhost
