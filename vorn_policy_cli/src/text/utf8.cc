#include "models/utf8.h"

#include <cstdint>
#include <cstdio>

namespace vorn_cli {
namespace {

// Length of the valid sequence starting at `pos`, or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  const std::uint8_t b1 = byte(pos + 1);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const std::uint8_t b = byte(pos + i);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = sequence_length(text, pos);
    if (length == 0) {
      char description[64];
      std::snprintf(description, sizeof description, "invalid UTF-8 byte 0x%02x at offset %zu",
                    static_cast<unsigned>(static_cast<std::uint8_t>(text[pos])), pos);
      return std::string(description);
    }
    pos += length;
  }
  return std::nullopt;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const std::size_t length = sequence_length(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    const std::size_t length = sequence_length(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return text.substr(0, pos);
}

std::string_view utf8_suffix(std::string_view text, std::size_t count) {
  const std::size_t total = utf8_length(text);
  if (count >= total) return text;
  return text.substr(utf8_prefix(text, total - count).size());
}

unsigned char c1_control_at(std::string_view s, std::size_t pos) {
  if (pos + 1 >= s.size() || static_cast<unsigned char>(s[pos]) != 0xC2) return 0;
  const auto second = static_cast<unsigned char>(s[pos + 1]);
  return second >= 0x80 && second <= 0x9F ? second : 0;
}

}  // namespace vorn_cli
