/*
 * Tests for Unicode white space with a fixed list plus the range U+2000 to U+200A, and trims by
 * decoding: trim steps forward from the start, then trim_end steps back from the end. An invalid
 * byte always stops either walk.
 */
#include "text/white_space.h"

#include <algorithm>
#include <iterator>

#include "text/utf8.h"

namespace vorn_cli::text {

bool is_space(char32_t c) {
  static constexpr char32_t kSpaces[] = {0x09, 0x0A, 0x0B, 0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,
                                         0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return (c >= 0x2000 && c <= 0x200A) || std::find(std::begin(kSpaces), std::end(kSpaces), c) != std::end(kSpaces);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const CodePoint cp = decode_at(s, start);
    // A sequence that is invalid, or whose length does not reach `end`, stops the trim. For
    // "y\xe3\x80" the walk backs up to 0xE3, which is cut short, so nothing is removed.
    if (!cp.valid || start + cp.length != end || !is_space(cp.value)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const CodePoint cp = decode_at(s, begin);
    if (!cp.valid || !is_space(cp.value)) break;
    begin += cp.length;
  }
  return trim_end(s.substr(begin));
}

}  // namespace vorn_cli::text
