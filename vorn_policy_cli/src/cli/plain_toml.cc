#include "cli/plain_toml.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <vector>

namespace vorn_cli::completion_runtime {
namespace {

// How a member came to be. TOML lets a later header define or extend some
// tables and forbids it for others; this reader takes only the cases it can
// judge with certainty and declines every other one.
enum class Kind : std::uint8_t {
  kValue,       // written after '=': nothing may reach into it
  kImplicit,    // named on the way to a header's table, not yet defined
  kHeader,      // defined by [header] (the root counts as one)
  kTableArray,  // built by [[header]]
};

struct Table {
  Kind kind = Kind::kImplicit;
  std::map<std::string, Table, std::less<>> members;
  std::vector<Table> items;  // of a kTableArray: one table per [[header]]
};

// Bounds of the plain subset; deeper documents go to the full reader.
constexpr std::size_t kMaxHeaderKeys = 16;
constexpr int kMaxArrayDepth = 16;
// Eighteen decimal digits always fit 64 bits: no overflow rule to match.
constexpr std::size_t kMaxIntegerDigits = 18;

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters TOML allows nowhere but as a tab or where a line ends.
bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

class Reader {
 public:
  Reader(std::string_view text, std::string_view key) : text_(text), key_(key) {}

  // False: declined.
  bool read() {
    root_.kind = Kind::kHeader;
    current_ = &root_;
    while (true) {
      skip_blanks();
      if (at_end()) return true;
      const char c = peek();
      if (c == '#' || c == '\n' || c == '\r') {
        if (!end_of_line()) return false;
        continue;
      }
      if (!(c == '[' ? read_header() : read_key_value()) || !end_of_line()) return false;
    }
  }

  std::optional<std::string>& value() { return value_; }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool starts_with(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  void skip_blanks() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  // At '#': up to the line end.
  bool skip_comment() {
    for (++pos_; !at_end() && text_[pos_] != '\n'; ++pos_) {
      if (is_control(text_[pos_])) return false;  // a lone CR too
    }
    return true;
  }

  bool skip_newline() {
    if (peek() == '\n') {
      ++pos_;
      return true;
    }
    if (starts_with("\r\n")) {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // The rest of a line after an expression: blanks, a comment, the line end.
  bool end_of_line() {
    skip_blanks();
    if (peek() == '#' && !skip_comment()) return false;
    return at_end() || skip_newline();
  }

  // Blanks, line ends and comments between the values of an array.
  bool skip_array_space() {
    while (true) {
      skip_blanks();
      const char c = peek();
      if (c == '#') {
        if (!skip_comment()) return false;
      } else if (c == '\n' || c == '\r') {
        if (!skip_newline()) return false;
      } else {
        return true;
      }
    }
  }

  // A bare or quoted key; the empty and the multi-line ones are declined.
  bool read_key(std::string& out) {
    const char c = peek();
    if (c == '"' || c == '\'') {
      if (starts_with(c == '"' ? "\"\"\"" : "'''")) return false;
      return (c == '"' ? read_basic(out) : read_literal(out)) && !out.empty();
    }
    const std::size_t start = pos_;
    while (!at_end() && is_bare_key_char(text_[pos_])) ++pos_;
    out.assign(text_.substr(start, pos_ - start));
    return !out.empty();
  }

  bool read_header_path(std::vector<std::string>& path) {
    while (path.size() < kMaxHeaderKeys) {
      skip_blanks();
      if (!read_key(path.emplace_back())) return false;
      skip_blanks();
      if (peek() != '.') return true;
      ++pos_;
    }
    return false;
  }

  // The table that holds the last key of `path`, creating the tables named
  // on the way; null where the way passes a value.
  Table* owner_of(const std::vector<std::string>& path) {
    Table* table = &root_;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      const auto it = table->members.find(path[i]);
      if (it == table->members.end()) {
        table = &table->members[path[i]];
      } else if (it->second.kind == Kind::kImplicit || it->second.kind == Kind::kHeader) {
        table = &it->second;
      } else if (it->second.kind == Kind::kTableArray) {
        table = &it->second.items.back();
      } else {
        return nullptr;
      }
    }
    return table;
  }

  // [a.b] or [[a.b]]; the lines below it fill the table it names.
  bool read_header() {
    ++pos_;
    const bool array_of_tables = peek() == '[';
    if (array_of_tables) ++pos_;
    std::vector<std::string> path;
    if (!read_header_path(path) || peek() != ']') return false;
    ++pos_;
    if (array_of_tables) {
      if (peek() != ']') return false;
      ++pos_;
    }
    Table* owner = owner_of(path);
    if (owner == nullptr) return false;
    const auto [it, created] = owner->members.try_emplace(path.back());
    Table& named = it->second;
    if (!array_of_tables) {
      // A table named on the way to an earlier header may be defined once,
      // but the full reader does not agree with TOML on every such case
      // (one that holds an array of tables is refused), and no policy file
      // needs it: such documents go to the full reader.
      if (!created) return false;
      named.kind = Kind::kHeader;
      current_ = &named;
      return true;
    }
    if (created) named.kind = Kind::kTableArray;
    if (named.kind != Kind::kTableArray) return false;
    current_ = &named.items.emplace_back();
    current_->kind = Kind::kHeader;
    return true;
  }

  // key = value, one key: dotted keys are declined.
  bool read_key_value() {
    std::string key;
    if (!read_key(key)) return false;
    skip_blanks();
    if (peek() != '=') return false;
    ++pos_;
    skip_blanks();
    if (current_->members.find(key) != current_->members.end()) return false;
    const bool wanted = current_ == &root_ && key == key_;
    std::optional<std::string> string;
    if (!read_value(0, string)) return false;
    current_->members.try_emplace(std::move(key)).first->second.kind = Kind::kValue;
    if (wanted) value_ = std::move(string);
    return true;
  }

  // `string` gets the text of a string value.
  bool read_value(int depth, std::optional<std::string>& string) {
    const char c = peek();
    if (c == '"' || c == '\'') {
      std::string text;
      const bool ok = starts_with(c == '"' ? "\"\"\"" : "'''") ? read_multiline(c, text)
                      : c == '"'                                ? read_basic(text)
                                                                : read_literal(text);
      string = std::move(text);
      return ok;
    }
    if (c == '[') return read_array(depth + 1);
    return read_word();
  }

  bool read_array(int depth) {
    if (depth > kMaxArrayDepth) return false;
    ++pos_;
    std::optional<std::string> ignored;
    while (true) {
      if (!skip_array_space()) return false;
      if (peek() == ']') break;
      if (!read_value(depth, ignored) || !skip_array_space()) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != ']') return false;
      break;
    }
    ++pos_;
    return true;
  }

  // true, false or a decimal integer. The whole word is taken first, so a
  // float, a date, inf, nan or a prefixed integer is declined as a whole.
  bool read_word() {
    const std::size_t start = pos_;
    while (!at_end() && (is_bare_key_char(text_[pos_]) || text_[pos_] == '+' || text_[pos_] == '.' ||
                         text_[pos_] == ':')) {
      ++pos_;
    }
    std::string_view word = text_.substr(start, pos_ - start);
    if (word == "true" || word == "false") return true;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.remove_prefix(1);
    if (word.empty() || !is_digit(word.front()) || !is_digit(word.back())) return false;
    if (word.size() > 1 && word.front() == '0') return false;  // no leading zeros
    std::size_t digits = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (is_digit(word[i])) {
        ++digits;
      } else if (word[i] != '_' || !is_digit(word[i + 1])) {  // the last one is a digit
        return false;
      }
    }
    return digits <= kMaxIntegerDigits;
  }

  // After a backslash: the simple escapes only; \u and \U are declined.
  bool read_escape(std::string& out) {
    if (pos_ + 1 >= text_.size()) return false;
    constexpr std::string_view kEscaped = "btnfr\"\\";
    constexpr std::string_view kMeaning = "\b\t\n\f\r\"\\";
    const std::size_t which = kEscaped.find(text_[pos_ + 1]);
    if (which == std::string_view::npos) return false;
    out.push_back(kMeaning[which]);
    pos_ += 2;
    return true;
  }

  bool read_basic(std::string& out) {
    for (++pos_; !at_end();) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!read_escape(out)) return false;
        continue;
      }
      if (is_control(c)) return false;
      out.push_back(c);
      ++pos_;
    }
    return false;
  }

  bool read_literal(std::string& out) {
    const std::size_t start = ++pos_;
    for (; !at_end() && text_[pos_] != '\''; ++pos_) {
      if (is_control(text_[pos_])) return false;
    }
    if (at_end()) return false;
    out.assign(text_.substr(start, pos_ - start));
    ++pos_;
    return true;
  }

  // """...""" or '''...'''. Carriage returns inside are declined.
  bool read_multiline(char quote, std::string& out) {
    pos_ += 3;
    if (peek() == '\n') ++pos_;  // a line end right after the opening is trimmed
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == quote) {
        std::size_t run = 0;
        while (pos_ + run < text_.size() && text_[pos_ + run] == quote) ++run;
        pos_ += run;
        if (run < 3) {
          out.append(run, quote);
          continue;
        }
        if (run > 5) return false;
        out.append(run - 3, quote);  // up to two quotes end the content
        return true;
      }
      if (c == '\\' && quote == '"') {
        if (!read_backslash_in_multiline(out)) return false;
        continue;
      }
      if (c != '\n' && is_control(c)) return false;
      out.push_back(c);
      ++pos_;
    }
    return false;
  }

  // An escape, or a backslash ending its line, which drops every blank and
  // line end up to the next other character.
  bool read_backslash_in_multiline(std::string& out) {
    std::size_t after = pos_ + 1;
    while (after < text_.size() && (text_[after] == ' ' || text_[after] == '\t')) ++after;
    if (after >= text_.size() || text_[after] != '\n') {
      if (after > pos_ + 1) return false;  // blanks after a backslash must end the line
      return read_escape(out);
    }
    pos_ = after;
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) ++pos_;
    return true;
  }

  std::string_view text_;
  std::string_view key_;
  std::size_t pos_ = 0;
  Table root_;
  Table* current_ = nullptr;  // the table the key/value lines fill
  std::optional<std::string> value_;
};

}  // namespace

PlainTomlAnswer read_plain_toml_string(std::string_view text, std::string_view key) {
  try {
    Reader reader(text, key);
    if (!reader.read()) return {};
    return {false, std::move(reader.value())};
  } catch (const std::exception&) {
    // Out of memory: the full reader decides.
    return {};
  }
}

}  // namespace vorn_cli::completion_runtime
