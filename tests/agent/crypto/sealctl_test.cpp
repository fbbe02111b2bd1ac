// The sealctl tool as deployers run it, checked against the openssl command line: a peer that
// shares nothing with the codec but the cipher.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/crypto/crypto_util.h"
#include "agent/crypto/seal_codec.h"
#include "test_support.h"
#include "tests/support/test_paths.h"

namespace wardhost {
namespace {

using test::ProcessResult;
using test::runProcess;

// The plaintext inside the cipher: eight hash digits, then the text. The openssl command line is
// given, or must return, exactly this, so a changed framing shows even if sealctl still agrees
// with itself.
std::string framed(const std::string& text) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", GetFnv1aHash(text.data(), static_cast<std::ptrdiff_t>(text.size())));
  return digits + text;
}

std::string bytesToHex(const std::string& bytes) {
  std::string hex(2 * bytes.size() + 1, '\0');
  ByteToHexLower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hex.data());
  hex.pop_back();
  return hex;
}

std::string hexToBytes(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  EXPECT_TRUE(HexToByteLower(hex.data(), hex.size(), reinterpret_cast<unsigned char*>(bytes.data())));
  return bytes;
}

bool isOneLine(const std::string& text) {
  return !text.empty() && text.back() == '\n' && std::count(text.begin(), text.end(), '\n') == 1;
}

class SealctlTest : public ::testing::Test {
 protected:
  // sealctl runs as a child process and takes its key from this settings file. The log goes to the
  // temporary folder too, where tests can read and remove it.
  void SetUp() override {
    testsupport::writeSettings(settings(), {{"SealingKey", test::kTestKey}, {"LogFile", dir.file("log")}});
  }

  std::string settings() const { return dir.file("settings.plist"); }
  ProcessResult sealctl(const std::vector<std::string>& args, const std::string& input,
                        const std::string& preferences = "") {
    std::vector<std::string> argv = {testpaths::kSealctl};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, input, preferences.empty() ? settings() : preferences);
  }
  // SEED-CBC with PKCS#7 padding by the openssl command line, key and IV the test key.
  ProcessResult openssl(bool encrypt, const std::string& input) {
    // The -K and -iv options take hexadecimal, so the 16 characters of the key become 32 digits.
    // One value serves as key and IV, as in the codec.
    const std::string key = test::keyAsHex(test::kTestKey);
    // Naming a provider turns off the automatic loading of the default one, so default is listed
    // beside legacy, which holds SEED.
    std::vector<std::string> argv = {testpaths::kOpenssl, "enc", "-seed-cbc", "-K", key, "-iv", key,
                                     "-provider", "legacy", "-provider", "default"};
    if (!encrypt) argv.push_back("-d");
    return runProcess(argv, input);
  }
  void requireOpenssl() {
    if (!std::filesystem::exists(testpaths::kOpenssl)) GTEST_SKIP() << "the openssl command line is not installed";
  }

  // GoogleTest builds a new fixture for each test, so no settings, log or output carries over to
  // the next.
  testsupport::TempDir dir;
};

// The sizes follow the block layout: with its eight hash digits the empty text leaves half a block
// to pad, 12345678 fills a block and gets a second one of padding, and the last text fills the
// capacity.
const std::vector<std::string>& sampleTexts() {
  static const std::vector<std::string> texts = {
      "",
      "hello",
      "12345678",
      "gr\xc3\xbc\xc3\x9f dich \xe2\x9c\x93 \xf0\x9f\x94\x90",
      std::string(kMaxSealableTextBytes, 'w'),
  };
  return texts;
}

TEST_F(SealctlTest, OpensslDecryptsWhatSealctlSeals) {
  requireOpenssl();
  for (const auto& text : sampleTexts()) {
    const ProcessResult sealed = sealctl({"seal"}, text);
    ASSERT_EQ(sealed.exitStatus, 0) << sealed.err;
    ASSERT_TRUE(isOneLine(sealed.out));
    ASSERT_EQ(sealed.out.substr(0, 3), "ASF");
    // Minus four for the tag and the newline: the empty text gives 36 characters, of which 32 are
    // digits. The checks above are ASSERTs so that a failed run does not reach this arithmetic.
    const std::string hex = sealed.out.substr(3, sealed.out.size() - 4);
    const ProcessResult plain = openssl(false, hexToBytes(hex));
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_EQ(plain.out, framed(text)) << text.substr(0, 40);
  }
}

TEST_F(SealctlTest, SealctlOpensWhatOpensslEncrypts) {
  requireOpenssl();
  for (const auto& text : sampleTexts()) {
    const ProcessResult cipher = openssl(true, framed(text));
    ASSERT_EQ(cipher.exitStatus, 0) << cipher.err;
    for (const char* tag : {"ASF", "TSX"}) {
      const ProcessResult opened = sealctl({"open"}, tag + bytesToHex(cipher.out) + "\n");
      ASSERT_EQ(opened.exitStatus, 0) << opened.err;
      // The tool prints the hash digits in front of the text; a script that wants the bare text
      // has to skip eight characters.
      EXPECT_EQ(opened.out, framed(text) + "\n") << tag << " " << text.substr(0, 40);
    }
  }
}

TEST_F(SealctlTest, SealAndOpenRoundTripThroughTheTool) {
  // One trailing newline on stdin is dropped, so echo-style input seals the bare text.
  const ProcessResult sealed = sealctl({"seal"}, "round trip\n");
  ASSERT_EQ(sealed.exitStatus, 0) << sealed.err;
  // The strings can be compared directly because sealing has no random part: the key is also the
  // IV, so one text under one key gives one sealed string.
  EXPECT_EQ(sealed.out, CryptoUtil(test::testKeys()).callEncrypt("round trip") + "\n");
  const ProcessResult opened = sealctl({"open"}, sealed.out);
  ASSERT_EQ(opened.exitStatus, 0) << opened.err;
  EXPECT_EQ(opened.out, framed("round trip") + "\n");
  // Only one newline goes: a second one is part of the text.
  EXPECT_EQ(sealctl({"seal"}, "two\n\n").out, CryptoUtil(test::testKeys()).callEncrypt("two\n") + "\n");
}

TEST_F(SealctlTest, HashPrintsEightDigits) {
  // An empty input and a lone newline both hash to the start value, since one trailing newline is
  // dropped first.
  const struct {
    std::string input;
    std::string out;
  } cases[] = {
      {"abc", "1a47e90b\n"}, {"abc\n", "1a47e90b\n"}, {"\xc3\xa9", "3cfa68c1\n"}, {"", "811c9dc5\n"}, {"\n", "811c9dc5\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = sealctl({"hash"}, c.input);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.input;
  }
  // Hashing streams: an input larger than any read buffer gives the same hash as in memory.
  std::string big(200000, 'h');
  // A byte above 0x7f deep in the input checks that sign extension also holds far from the start
  // of the stream.
  big[123456] = '\xe9';
  char expected[10];
  std::snprintf(expected, sizeof expected, "%08x\n", GetFnv1aHash(big.data(), static_cast<std::ptrdiff_t>(big.size())));
  EXPECT_EQ(sealctl({"hash"}, big).out, expected);
}

TEST_F(SealctlTest, FailuresAreOneLineAndNonZero) {
  const std::string sealed = CryptoUtil(test::testKeys()).callEncrypt("payload");
  std::string damaged = sealed;
  // Index 10 is behind the tag and the new character is again a hex digit, so the string passes
  // the format checks and only its deciphered content changes. The 15 framed bytes of "payload"
  // are one block, so the change garbles all of it.
  damaged[10] = damaged[10] == 'a' ? 'b' : 'a';
  // The NUL row matters because the codec stops at the first NUL: without a refusal, a\0b would be
  // sealed as a. The lengths far beyond the limits check that oversized input still ends in the
  // same short message.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    const char* mentions;
  } cases[] = {
      {"text beyond the capacity", {"seal"}, std::string(kMaxSealableTextBytes + 1, 'x'), "20455"},
      {"text far beyond the capacity", {"seal"}, std::string(100000, 'x'), "20455"},
      {"text with a NUL", {"seal"}, std::string("a\0b", 3), "NUL"},
      {"unknown tag", {"open"}, "asf" + sealed.substr(3), "ASF"},
      {"empty input to open", {"open"}, "", "ASF"},
      {"tail of 15 bytes", {"open"}, "ASF" + std::string(30, '0'), "does not open"},
      {"non-hex tail", {"open"}, sealed.substr(0, 20) + "Z" + sealed.substr(21), "does not open"},
      {"far too long to open", {"open"}, std::string(100000, 'A'), "40960"},
      {"no command", {}, "", "usage"},
      {"unknown command", {"frobnicate"}, "", "usage"},
      {"missing arguments", {"default-policy", "policy.json"}, "", "usage"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = sealctl(c.args, c.input);
    EXPECT_NE(r.exitStatus, 0) << c.what;
    // Standard output stays empty on failure, so a script cannot take a partial result for a
    // sealed string.
    EXPECT_TRUE(r.out.empty()) << c.what;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.what << ": " << r.err;
    EXPECT_TRUE(isOneLine(r.err)) << c.what << ": " << r.err;
  }
  // A damaged string either does not open or opens to something else; it never gives the text.
  const ProcessResult r = sealctl({"open"}, damaged);
  EXPECT_NE(r.out, framed("payload") + "\n");
}

TEST_F(SealctlTest, MissingOrMalformedKeyNeverShowsTheKey) {
  const struct {
    const char* what;
    std::vector<testsupport::SettingsEntry> settings;
    const char* mentions;
  } cases[] = {
      {"no key", {}, "no SealingKey"},
      {"short key", {{"SealingKey", "987654321098765"}}, "not 16 ASCII digits"},
      {"letters in the key", {{"SealingKey", "98765432109876ab"}}, "not 16 ASCII digits"},
  };
  for (const auto& c : cases) {
    // Adds the log path to a copy, so that c.settings keeps only the key entry, whose value the
    // loop below looks for in the output.
    auto settings = c.settings;
    settings.push_back({"LogFile", dir.file("keylog")});
    testsupport::writeSettings(dir.file("nokey.plist"), settings);
    // Removes the log of the row before, whose lines would otherwise be counted at the end.
    std::filesystem::remove(dir.file("keylog"));
    for (const char* command : {"seal", "open"}) {
      // Both inputs are valid, the sealed one made with the test key in this process, so the key
      // setting alone causes the failure.
      const std::string input = std::string(command) == "seal" ? "text" : CryptoUtil(test::testKeys()).callEncrypt("text");
      const ProcessResult r = sealctl({command}, input, dir.file("nokey.plist"));
      EXPECT_EQ(r.exitStatus, 1) << c.what;
      EXPECT_TRUE(r.out.empty()) << c.what;
      EXPECT_TRUE(isOneLine(r.err)) << c.what << ": " << r.err;
      EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.what << ": " << r.err;
      const std::string log = testsupport::readFile(dir.file("keylog"));
      for (const auto& entry : c.settings) {
        const std::string value = entry.value;
        // Looks for the first 12 characters, so a message that prints a shortened key fails too.
        // The keys here have 15 and 16.
        EXPECT_EQ(r.err.find(value.substr(0, 12)), std::string::npos) << c.what;
        EXPECT_EQ(log.find(value.substr(0, 12)), std::string::npos) << c.what;
      }
    }
    // One log line per process.
    const std::string log = testsupport::readFile(dir.file("keylog"));
    // The seal and open runs are two processes that share this log, so the expected count is two.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << c.what << ": " << log;
  }
}

// Reads a DefaultPolicy.strings file the way the agent does: UTF-16 by its byte-order mark.
std::string readUtf16Ascii(const std::string& bytes) {
  EXPECT_GE(bytes.size(), 2u);
  // FF FE marks little-endian, with the low byte first: A is 41 00 there, and 00 41 after FE FF.
  const bool little = bytes.substr(0, 2) == "\xff\xfe";
  EXPECT_TRUE(little || bytes.substr(0, 2) == "\xfe\xff") << "no byte-order mark";
  EXPECT_EQ(bytes.size() % 2, 0u);
  std::string text;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const unsigned char lo = static_cast<unsigned char>(little ? bytes[i] : bytes[i + 1]);
    const unsigned char hi = static_cast<unsigned char>(little ? bytes[i + 1] : bytes[i]);
    EXPECT_EQ(hi, 0) << "a sealed string is ASCII";
    text.push_back(static_cast<char>(lo));
  }
  return text;
}

TEST_F(SealctlTest, DefaultPolicyIsTheSealedObjectInUtf16) {
  // Several lines, non-ASCII text and two trailing newlines show that the content has to survive
  // sealing even if the layout of the file does not.
  const std::string policy =
      "{\n  \"module\": [\"watermark\", \"pellux\"],\n  \"watermark\": {\"text\": \"Vertraulich \xe2\x80\x93 "
      "\xe6\xa9\x9f\xe5\xaf\x86\"},\n  \"pellux\": {\"protect\": [\"com.vmware.horizon\"]}\n}\n\n";
  testsupport::writeFile(dir.file("policy.json"), policy);
  const ProcessResult r = sealctl({"default-policy", dir.file("policy.json"), dir.file("DefaultPolicy.strings")}, "");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.empty());

  const std::string sealed = readUtf16Ascii(testsupport::readFile(dir.file("DefaultPolicy.strings")));
  EXPECT_EQ(sealed.substr(0, 3), "ASF");
  // The search starts behind the tag. A trailing newline, which the seal command does print, would
  // be found here.
  EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef", 3), std::string::npos) << "nothing but the sealed string";
  const auto opened = CryptoUtil(test::testKeys()).callDecrypt(sealed);
  ASSERT_TRUE(opened.has_value());
  ASSERT_GE(opened->size(), 8u);
  const std::string json = opened->substr(8);
  // The hash covers the JSON as it was sealed, so it is recomputed from the opened text and not
  // from the input file. The comparison of parsed values below likewise allows for different
  // whitespace.
  EXPECT_EQ(opened->substr(0, 8), framed(json).substr(0, 8));
  const boost::json::value parsed = boost::json::parse(json);
  EXPECT_EQ(parsed, boost::json::parse(policy));
  EXPECT_TRUE(parsed.is_object());
}

TEST_F(SealctlTest, DefaultPolicyRefusesWhatTheAgentCouldNotUse) {
  // In the long row the braces, name and quotes come on top of a string that already fills the
  // capacity, so dropping whitespace could not bring it under the limit.
  const struct {
    const char* what;
    std::string json;
    const char* mentions;
  } cases[] = {
      {"an array", "[1, 2]", "not a JSON object"},
      {"not JSON", "{\"module\": ", "not JSON"},
      {"too long", "{\"x\": \"" + std::string(kMaxSealableTextBytes, 'x') + "\"}", "20455"},
      {"not UTF-8", "{\"x\": \"\xff\"}", "JSON"},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(dir.file("bad.json"), c.json);
    const ProcessResult r = sealctl({"default-policy", dir.file("bad.json"), dir.file("out.strings")}, "");
    EXPECT_EQ(r.exitStatus, 1) << c.what;
    EXPECT_TRUE(isOneLine(r.err)) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.what << ": " << r.err;
    // The rows share one output path, so a file left by an earlier failure would show up here too.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.strings"))) << c.what;
  }
  const ProcessResult missing = sealctl({"default-policy", dir.file("absent.json"), dir.file("out.strings")}, "");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_TRUE(isOneLine(missing.err)) << missing.err;
}

TEST_F(SealctlTest, DefaultPolicyReplacesOnlyARegularFile) {
  testsupport::writeFile(dir.file("policy.json"), "{\"module\": [\"watermark\"]}");
  const std::string victim = dir.file("victim.strings");
  testsupport::writeFile(victim, "kept");
  std::filesystem::create_symlink(victim, dir.file("link.strings"));
  // Opening a FIFO for writing waits for a reader, so a tool that opened it before checking its
  // type would hang the test.
  ASSERT_EQ(mkfifo(dir.file("fifo.strings").c_str(), 0644), 0);
  std::filesystem::create_directory(dir.file("folder.strings"));
  for (const std::string& out : {dir.file("link.strings"), dir.file("fifo.strings"), dir.file("folder.strings"),
                                std::string("/dev/null")}) {
    SCOPED_TRACE(out);
    const ProcessResult r = sealctl({"default-policy", dir.file("policy.json"), out}, "");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
    EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
  }
  // Writing through the link would change this file, while renaming over the link would replace
  // the link itself; the two checks cover one case each.
  EXPECT_EQ(testsupport::readFile(victim), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.strings")));
  EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo.strings")));
  // A rename could put an ordinary file in place of the device when the test runs with enough
  // rights.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  // A regular file is replaced whole, and no temporary file is left beside it.
  const ProcessResult replaced = sealctl({"default-policy", dir.file("policy.json"), victim}, "");
  EXPECT_EQ(replaced.exitStatus, 0) << replaced.err;
  EXPECT_NE(testsupport::readFile(victim), "kept");
  // The refused runs above used the same folder, so this also finds a temporary file that one of
  // them left there.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace wardhost
