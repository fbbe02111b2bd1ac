// Byte-level text checks and decodings shared by every program: UTF-8 validation, hexadecimal digits
// and percent-decoding. Plain functions over bytes; no locale is consulted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no sequence cut short. The empty text is valid.
bool isValidUtf8(std::string_view bytes);

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1 when `c` is no such digit.
int hexValue(char c);

// How percentDecode treats what it cannot or must not decode.
struct PercentDecoding {
  enum class Malformed {
    Fail,           // a '%' not followed by two hexadecimal digits fails the decoding
    KeepLiterally,  // such a '%' stands for itself and decoding goes on after it
  };
  Malformed malformed = Malformed::Fail;
  // Bytes that must not come from an escape: "%2F" fails the decoding when '/' is listed here, while
  // a literal '/' passes. For paths whose segments are checked after decoding.
  std::string_view refusedEscapes;
};

// `text` with every "%HH" (two hexadecimal digits, either case) replaced by the byte 0xHH; "+" and
// every other byte are kept as they are. Any byte may result, NUL included. None when the decoding
// fails as `how` says; always present with Malformed::KeepLiterally and no refused escapes.
std::optional<std::string> percentDecode(std::string_view text, const PercentDecoding& how = {});

// Longest outside text (a request body, a WebSocket message, a policy, a server's answer) copied into
// one log or print line.
inline constexpr std::size_t kMaxLoggedTextBytes = 16 << 10;

// Outside text as it may stand inside one log line: every control byte (below 0x20, and 0x7f) is
// written as an escape ("\n", "\r", "\t", else "\xHH") and a backslash as "\\", so the text can
// neither end the line nor colour the terminal nor pass for an escape; text past `maxBytes` is cut
// at a character boundary and ends with "... (<n> bytes)", n being the full length.
std::string escapedForLog(std::string_view text, std::size_t maxBytes = kMaxLoggedTextBytes);
// The same, appended to `out`, so that a line made of several parts is built in one string. `text`
// must not lie inside `out`.
void appendEscapedForLog(std::string& out, std::string_view text, std::size_t maxBytes = kMaxLoggedTextBytes);

}  // namespace platform
