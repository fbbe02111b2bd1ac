// CryptoUtil over the codec: strings in, strings out, UTF-8 checked on the way back.
#include "agent/crypto/crypto_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/crypto/seal_codec.h"
#include "test_support.h"

namespace wardhost {
namespace {

// Checks the string interface of CryptoUtil, mostly by sealing a text and opening it again.
// Opening returns the text behind an eight-digit hex hash, and framed() builds that expected form.
// The tests also fix how failures differ: input that cannot be opened gives an empty string, while
// input that opens to invalid UTF-8 gives no value.
std::string framed(const std::string& text) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", GetFnv1aHash(text.data(), static_cast<std::ptrdiff_t>(text.size())));
  return digits + text;
}

class CryptoUtilTest : public ::testing::Test {
 protected:
  CryptoUtil cryptor{test::testKeys()};
};

TEST_F(CryptoUtilTest, DecryptOfEncryptGivesHashPrefixAndText) {
  for (const std::string text : {"", "module", "caf\xc3\xa9 \xf0\x9f\x94\x92", R"({"admin":{"url":"x"}})"}) {
    const std::string sealed = cryptor.callEncrypt(text);
    EXPECT_EQ(sealed.substr(0, 3), "ASF");
    EXPECT_EQ(cryptor.callDecrypt(sealed), framed(text)) << text;
  }
}

TEST_F(CryptoUtilTest, NulEndsTheInput) {
  // The length of 14 counts seven letters, the zero byte and six more letters; without it the
  // string would already end at "visible".
  const std::string withNul("visible\0hidden", 14);
  // Comparing two sealed strings works only because sealing the same text twice gives the same
  // result.
  EXPECT_EQ(cryptor.callEncrypt(withNul), cryptor.callEncrypt("visible"));
  const std::string sealed = cryptor.callEncrypt("visible");
  EXPECT_EQ(cryptor.callDecrypt(sealed + std::string("\0trailing junk", 14)), framed("visible"));
}

TEST_F(CryptoUtilTest, UnknownTagsAndDamagedStringsGiveTheEmptyText) {
  const std::string sealed = cryptor.callEncrypt("payload");
  std::string damagedTail = sealed;
  // Picks a digit that differs from the current one, so the string is certain to change.
  damagedTail.back() = damagedTail.back() == '0' ? '1' : '0';
  // The tag is case-sensitive: "asf" in front of an otherwise intact string is unknown.
  for (const std::string& input : std::vector<std::string>{"", "asf" + sealed.substr(3), "XYZ" + sealed.substr(3), std::string("ASF"),
                                  sealed.substr(0, sealed.size() - 2), sealed + "Z"}) {
    EXPECT_EQ(cryptor.callDecrypt(input), std::optional<std::string>("")) << input;
  }
  // A damaged last block either fails the padding check or opens to bytes that are not the text.
  const auto opened = cryptor.callDecrypt(damagedTail);
  EXPECT_NE(opened, std::optional<std::string>(framed("payload")));
}

TEST_F(CryptoUtilTest, OpenedBytesThatAreNotUtf8AreAbsent) {
  EXPECT_EQ(cryptor.callDecrypt(cryptor.callEncrypt("\xff\xfe not text")), std::nullopt);
  // The bytes e2 9c begin a three-byte character whose last byte is missing.
  EXPECT_EQ(cryptor.callDecrypt(cryptor.callEncrypt("cut \xe2\x9c")), std::nullopt);
}

TEST_F(CryptoUtilTest, TextsBeyondTheCapacityGiveTheEmptySealedString) {
  EXPECT_EQ(cryptor.callEncrypt(std::string(kMaxSealableTextBytes, 'a')).size(), 40931u);
  // One byte over the limit is refused, not cut short. The empty result is unambiguous, since even
  // an empty text seals to a string beginning with ASF.
  EXPECT_EQ(cryptor.callEncrypt(std::string(kMaxSealableTextBytes + 1, 'a')), "");
}

TEST_F(CryptoUtilTest, WithoutAKeyEverythingIsEmpty) {
  const std::string sealed = cryptor.callEncrypt("payload");
  const SealingKeySource noKey(std::nullopt);
  const CryptoUtil keyless(noKey);
  EXPECT_EQ(keyless.callEncrypt("payload"), "");
  // A missing key looks like damaged input to the caller: an empty string, not an absent value.
  EXPECT_EQ(keyless.callDecrypt(sealed), std::optional<std::string>(""));
}

}  // namespace
}  // namespace wardhost
