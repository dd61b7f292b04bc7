#pragma once

// Tests over eight bytes of text at once, for writers that copy runs of
// plain bytes whole and take only the bytes that need an escape one by one.
// Each test is exact for "any byte of the word": a false answer means none.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn_policy::base {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kEveryHighBit = 0x8080808080808080ULL;

// The eight bytes at `p` (unaligned, in memory order).
inline std::uint64_t LoadWord(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Whether a byte of `word` is below `limit`, which is at most 0x80.
constexpr bool AnyByteBelow(std::uint64_t word, unsigned char limit) {
  return ((word - limit * kEveryByte) & ~word & kEveryHighBit) != 0;
}

// Whether a byte of `word` equals `byte`.
constexpr bool AnyByteIs(std::uint64_t word, unsigned char byte) {
  return AnyByteBelow(word ^ (byte * kEveryByte), 1);
}

// Whether a byte of `word` is 0x80 or above (not ASCII).
constexpr bool AnyHighByte(std::uint64_t word) { return (word & kEveryHighBit) != 0; }

// Whether a byte of `word` is a control byte, a quote or a backslash: the
// bytes a quoted JSON or log value cannot hold as they are.
constexpr bool AnyByteToEscape(std::uint64_t word) {
  return AnyByteBelow(word, 0x20) || AnyByteIs(word, '"') || AnyByteIs(word, '\\');
}

}  // namespace vorn_policy::base
