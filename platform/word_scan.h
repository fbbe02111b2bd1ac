// Tests on eight bytes at once, for scanners that pass over plain text a word at a time and look at
// single bytes only where a word holds one they want.
#pragma once

#include <cstdint>
#include <cstring>

namespace platform::wordscan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Non-zero when a byte of `word` is below `bound` (at most 0x80). Such a byte borrows in the
// subtraction and has its top bit clear; a byte above a borrowing one may be flagged too, but only
// when a true one is there, so the answer to "is there any" is exact.
constexpr std::uint64_t anyBelow(std::uint64_t word, std::uint8_t bound) {
  return (word - bound * kOnes) & ~word & kHigh;
}

// Non-zero when a byte of `word` equals `byte`.
constexpr std::uint64_t anyEqual(std::uint64_t word, std::uint8_t byte) { return anyBelow(word ^ (byte * kOnes), 1); }

// The eight bytes at `at`, which need no alignment.
inline std::uint64_t load(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

}  // namespace platform::wordscan
