/*
 * Finds C0, DEL and two-byte C1 controls, either to report them or to write them as visible "\xNN"
 * text, and cuts excerpts at code point boundaries. c1_control_at is the one test for C1 controls,
 * shared by the check and the rewrite.
 */
#include "text/controls.h"

#include "text/utf8.h"

namespace vorn_cli::text {
namespace {

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 0xF]; }

void append_escaped(std::string& out, unsigned byte) {
  out += "\\x";
  out += hex_digit(byte >> 4);
  out += hex_digit(byte);
}

}  // namespace

unsigned char c1_control_at(std::string_view s, std::size_t pos) {
  // The bound keeps a lone 0xC2 at the end from reading past `s`, so for "a\xc2" at position 1 the
  // result is 0.
  if (pos + 1 >= s.size() || static_cast<unsigned char>(s[pos]) != 0xC2) return 0;
  const auto second = static_cast<unsigned char>(s[pos + 1]);
  return second >= 0x80 && second <= 0x9F ? second : 0;
}

bool holds_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (c1_control_at(s, i) != 0) return true;
  }
  return false;
}

std::string neutralize_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    // Line feed and tab pass through here, although holds_control_character counts them as
    // controls.
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) {
      append_escaped(out, b);
    } else if (const unsigned char c1 = c1_control_at(s, pos); c1 != 0) {
      append_escaped(out, c1);
      // Skips the pair's second byte, whose code append_escaped has already written.
      ++pos;
    } else {
      out += s[pos];
    }
  }
  return out;
}

std::string excerpt(std::string_view s, std::size_t max_code_points) {
  // byte_offset_of stops at the end of `s`, so an offset at or past the size means there is
  // nothing to cut.
  const std::size_t end = byte_offset_of(s, max_code_points);
  if (end >= s.size()) return std::string(s);
  return std::string(s.substr(0, end)) + "...";
}

}  // namespace vorn_cli::text
