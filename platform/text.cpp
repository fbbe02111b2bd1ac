#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "platform/word_scan.h"

namespace platform {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

std::optional<std::string> percentDecode(std::string_view text, const PercentDecoding& how) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      if (how.malformed == PercentDecoding::Malformed::Fail) return std::nullopt;
      decoded.push_back('%');
      continue;
    }
    const char byte = static_cast<char>(high * 16 + low);
    if (how.refusedEscapes.find(byte) != std::string_view::npos) return std::nullopt;
    decoded.push_back(byte);
    i += 2;
  }
  return decoded;
}

std::string escapedForLog(std::string_view text, std::size_t maxBytes) {
  std::string out;
  appendEscapedForLog(out, text, maxBytes);
  return out;
}

namespace {

// Bytes that are written as an escape: the control characters, DEL and the backslash.
constexpr auto kEscaped = [] {
  std::array<bool, 256> escaped{};
  for (int byte = 0; byte < 0x20; ++byte) escaped[byte] = true;
  escaped[0x7f] = true;
  escaped['\\'] = true;
  return escaped;
}();

// Whether any of the eight bytes of `word` is one that kEscaped marks.
constexpr bool anyEscaped(std::uint64_t word) {
  using namespace wordscan;
  return (anyBelow(word, 0x20) | anyEqual(word, 0x7f) | anyEqual(word, '\\')) != 0;
}

// The index of the first byte of `text` at or after `from` that must be escaped; text.size() when none.
std::size_t nextEscaped(std::string_view text, std::size_t from) {
  // Most text has nothing to escape: it is passed over eight bytes at a time.
  while (from + 8 <= text.size() && !anyEscaped(wordscan::load(text.data() + from))) from += 8;
  while (from < text.size() && !kEscaped[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

}  // namespace

void appendEscapedForLog(std::string& out, std::string_view text, std::size_t maxBytes) {
  std::size_t kept = std::min(text.size(), maxBytes);
  // Never cut inside a UTF-8 sequence: back up over continuation bytes to the lead byte.
  if (kept < text.size()) {
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view shown = text.substr(0, kept);
  out.reserve(out.size() + kept + 24);
  std::size_t plainFrom = 0;  // the start of the run of bytes copied as they are
  for (std::size_t i = nextEscaped(shown, 0); i < shown.size(); i = nextEscaped(shown, i + 1)) {
    const char c = shown[i];
    const auto byte = static_cast<unsigned char>(c);
    out.append(shown, plainFrom, i - plainFrom);
    plainFrom = i + 1;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  out.append(shown, plainFrom, shown.size() - plainFrom);
  if (kept < text.size()) out.append("... (").append(std::to_string(text.size())).append(" bytes)");
}

}  // namespace platform
