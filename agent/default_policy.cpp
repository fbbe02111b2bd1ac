/*
 * Turns a sealed policy file into a JSON object in fixed stages: read, convert UTF-16 to UTF-8,
 * trim, decrypt, drop the prefix, parse. Each stage runs only if the one before it gave a value,
 * and a failure at any stage ends in an empty optional. Nothing is kept between calls, so a later
 * call sees the file as it is then.
 */
#include "agent/default_policy.h"

#include <boost/json/parse.hpp>

#include "agent/json_values.h"
#include "platform/log.h"
#include "platform/read_file.h"

namespace wardhost {
namespace {

void printReadOutcome(bool ok, const std::string& detail) {
  platform::print("");
  platform::print("===============================");
  if (ok) {
    platform::print("[ViewController >> readTxtFile() :: 텍스트 파일 내용 확인 성공]");
    platform::print("result : " + loggable(detail));
  } else {
    platform::print("[ViewController >> readTxtFile() :: 텍스트 파일 내용 확인 실패]");
    platform::print("catch : " + loggable(detail));
  }
  platform::print("===============================");
  platform::print("");
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Drops the line break or blanks an editor may leave after the sealed text.
std::string withoutTrailingBlanks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

// Empty input, or a lone byte-order mark, gives an empty string rather than none. Without a mark
// the bytes are taken as big-endian, so 00 41 is "A"; after FF FE the same letter is 41 00.
std::optional<std::string> utf16ToUtf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  bool littleEndian = false;
  const auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(littleEndian ? (b << 8 | a) : (a << 8 | b));
  };
  // Moves past a mark when there is one, so that it does not end up in the output as a character.
  std::size_t i = 0;
  if (bytes.size() >= 2) {
    const auto first = static_cast<unsigned char>(bytes[0]), second = static_cast<unsigned char>(bytes[1]);
    if (first == 0xFF && second == 0xFE) {
      littleEndian = true;
      i = 2;
    } else if (first == 0xFE && second == 0xFF) {
      i = 2;
    }
  }
  std::string out;
  out.reserve(bytes.size() / 2);
  for (; i < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The low surrogate occupies bytes i + 2 and i + 3, so both must exist before unit() reads
      // them.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char16_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits above its base: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600, written as F0 9F 98 80.
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
      // Skips the low half; the loop's own step skips the high one.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

std::optional<PolicyDictionary> readDefaultPolicy(const std::string& path, const CryptoUtil& crypto) {
  // Never blocks on a FIFO in its place: only a regular file is read.
  const platform::FileBytes bytes = platform::readRegularFile(path, kMaxDefaultPolicyBytes);
  if (!bytes && bytes.error().notFound()) return std::nullopt;
  std::optional<std::string> text;
  std::string problem;
  if (!bytes) {
    problem = bytes.error().message();
  } else if (!(text = utf16ToUtf8(*bytes))) {
    problem = path + ": not UTF-16 text";
  }
  if (!text) {
    printReadOutcome(false, problem);
    platform::log("[Pellux Server] policyWithoutNetwork - error occured in read file, " + loggable(problem));
    return std::nullopt;
  }
  printReadOutcome(true, *text);

  const std::optional<std::string> opened = crypto.callDecrypt(withoutTrailingBlanks(*text));
  // Opened text with fewer than kHashDigits characters also yields none, and is reported like a
  // failed decryption.
  const std::optional<std::string> json = opened ? dropCharacters(*opened, kHashDigits) : std::nullopt;
  if (!json) {
    platform::log("[Pellux Server] policyWithoutNetwork - Failed to Decrypt file");
    return std::nullopt;
  }
  platform::print("finalfinalfinal : " + loggable(*json));

  // With an error code passed in, malformed JSON is reported through `ec` instead of an exception.
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(*json, ec);
  if (ec) {
    platform::log("[Pellux Server] policyWithoutNetwork : failed to make String to Dictionary, " + loggable(*json));
    platform::log("[Pellux Server] policyWithoutNetwork - Failed to Decrypt file");
    return std::nullopt;
  }
  // Valid JSON of another kind, such as an array, is refused without a log line.
  if (!parsed.is_object()) return std::nullopt;
  return std::move(parsed.as_object());
}

}  // namespace wardhost
