#pragma once

// Internal to the TOML bridge: the character rules its readers share, as
// the full reader applies them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace vorn_policy::resources::detail {

inline bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Control characters TOML forbids in strings and comments (tab is allowed).
inline bool IsForbiddenControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

// The three quotes that open a multi-line string of `quote` (" or ').
inline std::string_view TripleQuote(char quote) { return quote == '"' ? "\"\"\"" : "'''"; }

// -1 for anything but a hexadecimal digit.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escape at `pos` (a backslash) in a basic string: appends what it
// stands for and moves past it. False for every escape TOML 1.0 refuses,
// surrogates and code points above U+10FFFF included.
inline bool DecodeEscape(std::string_view text, std::size_t& pos, std::string& out) {
  if (pos + 1 >= text.size()) return false;
  char c = text[pos + 1];
  pos += 2;
  switch (c) {
    case 'b': out.push_back('\b'); return true;
    case 't': out.push_back('\t'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'r': out.push_back('\r'); return true;
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case 'u':
    case 'U': {
      std::size_t count = c == 'u' ? 4 : 8;
      if (pos + count > text.size()) return false;
      std::uint32_t cp = 0;
      for (std::size_t i = 0; i < count; ++i) {
        int digit = HexDigitValue(text[pos + i]);
        if (digit < 0) return false;
        cp = cp * 16 + static_cast<std::uint32_t>(digit);
        if (cp > 0x10FFFF) return false;
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) return false;
      pos += count;
      base::AppendUtf8(out, cp);
      return true;
    }
    default:
      return false;
  }
}

// A place in a TOML text, and the steps every reader of it takes alike.
class TextCursor {
 protected:
  explicit TextCursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  // '\0' past the end; a NUL inside the text is never valid where it is
  // looked at this way.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool StartsWith(std::string_view s) const { return pos_ <= text_.size() && text_.substr(pos_).starts_with(s); }

  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  // A line end, LF or CRLF.
  bool SkipNewline() {
    if (Peek() == '\n') {
      ++pos_;
      return true;
    }
    if (StartsWith("\r\n")) {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // At the opening quote of a one-line basic string: its text, escapes
  // decoded.
  bool ReadBasicString(std::string& out) {
    ++pos_;
    std::size_t plain = pos_;  // start of the bytes taken as they stand
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != '"' && c != '\\' && !IsForbiddenControl(c)) {
        ++pos_;
        continue;
      }
      out.append(text_.substr(plain, pos_ - plain));
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\' || !DecodeEscape(text_, pos_, out)) return false;  // a line end included
      plain = pos_;
    }
    return false;
  }

  // At the opening apostrophe of a one-line literal string.
  bool ReadLiteralString(std::string& out) {
    ++pos_;
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\'') {
        out.assign(text_.substr(start, pos_ - start));
        ++pos_;
        return true;
      }
      if (IsForbiddenControl(c)) return false;
      ++pos_;
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace vorn_policy::resources::detail
