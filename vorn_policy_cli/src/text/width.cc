#include "text/width.h"

#include <utf8proc.h>

#include <algorithm>

#include "text/utf8.h"

namespace vorn_cli::text {
namespace {

int code_point_width(const CodePoint& cp) {
  if (!cp.valid) return 1;
  if (cp.value < 0x20 || cp.value == 0x7F) return 0;
  if (cp.value < 0x7F) return 1;
  return std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp.value)));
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
  const CodePoint first_cp = decode_at(s, pos);
  int width = code_point_width(first_cp);
  std::size_t end = pos + first_cp.length;
  if (!first_cp.valid) return {end, width};
  utf8proc_int32_t state = 0;
  auto prev = static_cast<utf8proc_int32_t>(first_cp.value);
  while (end < n) {
    const CodePoint next = decode_at(s, end);
    if (!next.valid) break;
    const auto cp = static_cast<utf8proc_int32_t>(next.value);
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

}  // namespace vorn_cli::text
