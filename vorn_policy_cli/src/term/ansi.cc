#include "term/ansi.h"

namespace vorn_cli::term {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool in_range(char c, char low, char high) { return c >= low && c <= high; }

// The end of an escape sequence starting at text[pos] == ESC, or pos when
// none starts there. `next_bel` caches the first BEL at or after some
// position so that a text without one is searched only once.
std::size_t escape_end(std::string_view text, std::size_t pos, std::size_t& next_bel, std::size_t last_st) {
  const std::size_t n = text.size();
  if (pos + 1 >= n) return pos;
  const char kind = text[pos + 1];
  if (kind == '[') {
    std::size_t i = pos + 2;
    while (i < n && in_range(text[i], 0x30, 0x3F)) ++i;
    while (i < n && in_range(text[i], 0x20, 0x2F)) ++i;
    if (i < n && in_range(text[i], 0x40, 0x7E)) return i + 1;
  } else if (kind == ']') {
    // Ends at the first BEL after it; without one, at the last ESC "\" of
    // the whole text.
    if (next_bel != std::string_view::npos && next_bel < pos + 2) {
      next_bel = text.find(kBel, pos + 2);
    }
    if (next_bel != std::string_view::npos) return next_bel + 1;
    if (last_st != std::string_view::npos && last_st >= pos + 2) return last_st + 2;
  }
  // ESC and one of "@".."Z" or "\".."_": "]" too, when no command ends.
  if (in_range(kind, 0x40, 0x5A) || in_range(kind, 0x5C, 0x5F)) return pos + 2;
  return pos;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t next_bel = 0;  // recomputed on first use
  const std::size_t last_st = [&] {
    for (std::size_t i = text.size(); i >= 2; --i) {
      if (text[i - 2] == kEsc && text[i - 1] == '\\') return i - 2;
    }
    return std::string_view::npos;
  }();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t esc = text.find(kEsc, pos);
    if (esc == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, esc - pos));
    const std::size_t end = escape_end(text, esc, next_bel, last_st);
    if (end == esc) {
      out += kEsc;
      pos = esc + 1;
    } else {
      pos = end;
    }
  }
  return out;
}

}  // namespace vorn_cli::term
