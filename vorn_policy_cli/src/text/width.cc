#include "render/text_width.h"

#include <utf8proc.h>

#include <algorithm>

#include "models/utf8.h"

namespace vorn_cli::text {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t length;
  bool valid;
};

Decoded decode(std::string_view s, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(s[pos]);
  if (byte < 0x80) return {byte, 1, true};
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) return {0xFFFD, 1, false};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n), true};
}

int code_point_width(const Decoded& d) {
  if (!d.valid) return 1;
  if (d.cp < 0x20 || d.cp == 0x7F) return 0;
  if (d.cp < 0x7F) return 1;
  return std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(d.cp)));
}

// One grapheme cluster starting at `pos`: its end and its cells.
struct Cluster {
  std::size_t end;
  int width;
};

Cluster next_cluster(std::string_view s, std::size_t pos) {
  const std::size_t n = s.size();
  // Plain ASCII followed by ASCII is a cluster of its own: the common case
  // stays free of table look-ups.
  const auto first = static_cast<unsigned char>(s[pos]);
  if (first < 0x80 && (pos + 1 == n || static_cast<unsigned char>(s[pos + 1]) < 0x80)) {
    return {pos + 1, (first < 0x20 || first == 0x7F) ? 0 : 1};
  }
  Decoded d = decode(s, pos);
  int width = code_point_width(d);
  std::size_t end = pos + d.length;
  if (!d.valid) return {end, width};
  utf8proc_int32_t state = 0;
  auto prev = static_cast<utf8proc_int32_t>(d.cp);
  while (end < n) {
    const Decoded next = decode(s, end);
    if (!next.valid) break;
    const auto cp = static_cast<utf8proc_int32_t>(next.cp);
    if (utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
    width += code_point_width(next);
    end += next.length;
    prev = cp;
  }
  return {end, width};
}

bool is_ascii_printable(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return true;
}

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 0xF]; }

void append_escaped(std::string& out, unsigned byte) {
  out += "\\x";
  out += hex_digit(byte >> 4);
  out += hex_digit(byte);
}

template <typename Map>
std::string map_code_points(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = decode(s, pos);
    if (!d.valid || d.cp < 0x80) {
      if (d.valid) {
        out += static_cast<char>(map(static_cast<utf8proc_int32_t>(d.cp)));
      } else {
        out += s[pos];
      }
    } else {
      utf8proc_uint8_t buf[4];
      const utf8proc_ssize_t len = utf8proc_encode_char(map(static_cast<utf8proc_int32_t>(d.cp)), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    pos += d.length;
  }
  return out;
}

}  // namespace

int display_width(std::string_view s) {
  if (is_ascii_printable(s)) return static_cast<int>(s.size());
  int width = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Cluster c = next_cluster(s, pos);
    width += c.width;
    pos = c.end;
  }
  return width;
}

int widest_character(std::string_view s) {
  if (is_ascii_printable(s)) return 1;
  int widest = 1;
  for (std::size_t pos = 0; pos < s.size();) {
    const Cluster c = next_cluster(s, pos);
    widest = std::max(widest, c.width);
    pos = c.end;
  }
  return widest;
}

std::vector<std::string_view> wrap(std::string_view line, int width) {
  width = std::max(width, 1);
  std::vector<std::string_view> out;
  if (line.size() <= static_cast<std::size_t>(width) && is_ascii_printable(line)) {
    out.push_back(line);
    return out;
  }
  const std::size_t n = line.size();
  std::size_t begin = 0;  // of the piece being filled
  std::size_t end = 0;    // of its committed content
  int cur = 0;            // cells of [begin, end)
  bool has_word = false;  // the piece holds more than indentation
  auto emit = [&](std::size_t next_begin) {
    out.push_back(line.substr(begin, end - begin));
    begin = end = next_begin;
    cur = 0;
    has_word = false;
  };
  std::size_t i = 0;
  // Indentation belongs to the first piece; only its overflow is folded.
  while (i < n && line[i] == ' ') {
    if (cur == width) emit(i);
    ++cur;
    end = ++i;
  }
  std::size_t pending_begin = i;  // blanks after the content, not yet committed
  int pending = 0;
  while (i < n) {
    if (line[i] == ' ') {
      pending_begin = i;
      while (i < n && line[i] == ' ') ++i;
      pending = static_cast<int>(i - pending_begin);
      continue;
    }
    const std::size_t word_begin = i;
    while (i < n && line[i] != ' ') ++i;
    const std::string_view word = line.substr(word_begin, i - word_begin);
    const int word_width = display_width(word);
    if (cur + pending + word_width <= width) {
      end = i;
      cur += pending + word_width;
      has_word = true;
    } else if (has_word && word_width <= width) {
      emit(word_begin);
      end = i;
      cur = word_width;
      has_word = true;
    } else {
      // A word wider than a line, or one that follows bare indentation: it
      // fills the piece it starts on and folds between characters.
      if (has_word) emit(word_begin);
      if (cur == 0) begin = word_begin;
      for (std::size_t pos = word_begin; pos < i;) {
        const Cluster c = next_cluster(line, pos);
        if (cur > 0 && cur + c.width > width) {
          end = pos;
          emit(pos);
        }
        cur += c.width;
        pos = c.end;
      }
      end = i;
      has_word = true;
    }
    pending = 0;
  }
  if (pending > 0 && cur + pending <= width) end = pending_begin + static_cast<std::size_t>(pending);
  out.push_back(line.substr(begin, end - begin));
  return out;
}

std::string expand_tabs(std::string_view line) {
  if (line.find('\t') == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size() + 8);
  int column = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    if (line[pos] == '\t') {
      const int spaces = 8 - column % 8;
      out.append(static_cast<std::size_t>(spaces), ' ');
      column += spaces;
      ++pos;
      continue;
    }
    const Cluster c = next_cluster(line, pos);
    out.append(line.substr(pos, c.end - pos));
    column += c.width;
    pos = c.end;
  }
  return out;
}

std::string neutralize_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) {
      append_escaped(out, b);
    } else if (const unsigned char c1 = c1_control_at(s, pos); c1 != 0) {
      append_escaped(out, c1);
      ++pos;
    } else {
      out += s[pos];
    }
  }
  return out;
}

std::string replace_invalid_utf8(std::string_view s, char replacement) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode(s, pos);
    if (d.valid) {
      out.append(s.substr(pos, d.length));
    } else {
      out += replacement;
    }
    pos += d.length;
  }
  return out;
}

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
    const Decoded d = decode(s, start);
    if (!d.valid || start + d.length != end || !is_space(d.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode(s, begin);
    if (!d.valid || !is_space(d.cp)) break;
    begin += d.length;
  }
  return trim_end(s.substr(begin));
}

std::string to_lower(std::string_view s) { return map_code_points(s, utf8proc_tolower); }

std::string to_upper(std::string_view s) { return map_code_points(s, utf8proc_toupper); }

std::size_t code_point_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) pos += decode(s, pos).length;
  return count;
}

std::size_t byte_offset_of(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += decode(s, pos).length;
  return pos;
}

}  // namespace vorn_cli::text
