/*
 * Validates and encodes UTF-8 by hand. Utf8SequenceLength checks the lead byte, the length that
 * lead implies and each continuation byte, and it narrows the second byte's range at four lead
 * bytes. AppendUtf8 picks the byte count from the size of the code point.
 */
#include "base/utf8.h"

namespace vorn_policy::base {

std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // Leads from 0x80 to 0xC1 fall to the else branch: these are continuation bytes and 0xC0/0xC1,
  // which can only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // A lead of 0xE0 needs a second byte of at least 0xA0, which refuses overlong forms, and 0xED
    // allows at most 0x9F, which refuses surrogates; so 0xE0 0x80 0xAF gives 0.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // This is checked before any read past `i`: a three-byte lead with only two bytes left, as in
  // the cut-short case, gives 0.
  if (i + length > text.size()) return 0;
  auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if (next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    // For U+00E9: 0xE9 >> 6 is 3, which gives 0xC3, and 0xE9 & 0x3F is 0x29, which gives 0xA9.
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace vorn_policy::base
