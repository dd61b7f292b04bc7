/*
 * Decodes UTF-8 strictly in decode_at, and every other function walks a text with it, moving on by
 * each code point's length. An invalid byte always has length 1, so a walk never stalls, and a
 * fault costs only one byte before decoding resumes at the next one.
 */
#include "text/utf8.h"

#include <cstdint>
#include <cstdio>

namespace vorn_cli::text {

CodePoint decode_at(std::string_view s, std::size_t pos) {
  // Length 1 makes callers step over just the bad byte, so a valid sequence right after it is
  // still decoded.
  constexpr CodePoint kInvalid{0xFFFD, 1, false};
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  // The range of the second byte rules out overlong forms, surrogates and
  // code points above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // Lead bytes 0xC0 and 0xC1 fall through to kInvalid, because they could only start overlong
  // forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    // After 0xE0 a second byte below 0xA0 would encode a value below U+0800, an overlong form;
    // "\xE0\x80\xAF" fails here.
    if (b0 == 0xE0) low = 0xA0;
    // After 0xED a second byte above 0x9F would encode a surrogate, U+D800 to U+DFFF.
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    // After 0xF4 a second byte above 0x8F would go past U+10FFFF; "\xF4\x90\x80\x80" fails here.
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return kInvalid;
  }
  // A sequence cut short by the end of `s` is reported as invalid at its lead byte.
  if (pos + length > s.size()) return kInvalid;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byte(pos + i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return kInvalid;
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, true};
}

std::optional<std::string> utf8_error(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const CodePoint cp = decode_at(s, pos);
    if (!cp.valid) {
      char description[64];
      std::snprintf(description, sizeof description, "invalid UTF-8 byte 0x%02x at offset %zu",
                    static_cast<unsigned>(static_cast<std::uint8_t>(s[pos])), pos);
      return std::string(description);
    }
    pos += cp.length;
  }
  return std::nullopt;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t count = 0;
  // Each invalid byte adds one to the count, because its length is 1.
  for (std::size_t pos = 0; pos < s.size(); ++count) pos += decode_at(s, pos).length;
  return count;
}

std::size_t byte_offset_of(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Stops at the end of `s` when it has fewer than `n` code points, so the result never exceeds
  // the size.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += decode_at(s, pos).length;
  return pos;
}

std::string replace_invalid_utf8(std::string_view s, char replacement) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const CodePoint cp = decode_at(s, pos);
    if (cp.valid) {
      out.append(s.substr(pos, cp.length));
    } else {
      out += replacement;
    }
    pos += cp.length;
  }
  return out;
}

}  // namespace vorn_cli::text
