#include "resources/toml_plain_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "resources/toml_chars.h"
#include "resources/toml_json.h"

namespace vorn_policy::resources {
namespace {

using base::Json;
using detail::IsBareKeyChar;
using detail::IsForbiddenControl;

// How a member came to be. TOML lets a later line extend some tables and
// forbids it for others; this reader extends only the cases it can judge
// with certainty and gives up on every other one.
enum class Origin : std::uint8_t {
  kValue,       // a value written after '=': nothing may extend it
  kImplicit,    // a table named on the way to a header's table
  kHeader,      // a table opened by [header] (the root counts as one)
  kDotted,      // a table created by a dotted key
  kInline,      // { ... }, while it is being read
  kTableArray,  // an array built by [[header]]
};

// The tables that keys and headers can reach. Values written after '=' are
// built as JSON at once: nothing can reach into them later, and a large
// array then costs one JSON element per item.
struct Node {
  Origin origin = Origin::kImplicit;
  Json value;  // when origin is kValue
  // std::map keeps members in byte order of their keys, the order the
  // bridge gives every table.
  std::map<std::string, Node, std::less<>> members;
  std::vector<Node> items;  // the tables of a kTableArray
};

Json ToJson(Node& node) {
  switch (node.origin) {
    case Origin::kValue:
      return std::move(node.value);
    case Origin::kTableArray: {
      Json out = Json::array();
      auto& array = out.get_ref<Json::array_t&>();
      array.reserve(node.items.size());
      for (Node& item : node.items) array.push_back(ToJson(item));
      return out;
    }
    default: {
      Json out = Json::object();
      auto& object = out.get_ref<Json::object_t&>();
      object.reserve(node.members.size());
      for (auto& [key, member] : node.members) object.emplace_back(key, ToJson(member));
      return out;
    }
  }
}

// The bridge refuses a document nested this deep with its own message.
bool DepthWithinLimit(const Json& value, int depth) {
  if (depth > kTomlMaxDepth + 1) return false;
  if (value.is_array() || value.is_object()) {
    for (const Json& child : value) {
      if (!DepthWithinLimit(child, depth + 1)) return false;
    }
  }
  return true;
}

// Recursion bound of the reader itself; the bridge's nesting scan keeps
// real documents far below it.
constexpr int kMaxRecursion = 2 * kTomlMaxDepth + 8;

// Longest dotted key or header path; deeper ones go to the full reader.
constexpr std::size_t kMaxKeySegments = kTomlMaxDepth + 2;

bool IsDigitOfBase(char c, int base) {
  switch (base) {
    case 2: return c == '0' || c == '1';
    case 8: return c >= '0' && c <= '7';
    case 10: return c >= '0' && c <= '9';
    default: return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Digits of `base` where each underscore stands between two digits. Appends
// the digits without underscores to `out`.
bool TakeDigits(std::string_view text, int base, std::string& out) {
  if (text.empty() || !IsDigitOfBase(text.front(), base) || !IsDigitOfBase(text.back(), base)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      if (!IsDigitOfBase(text[i + 1], base)) return false;  // the last char is a digit, so i + 1 exists
      continue;
    }
    if (!IsDigitOfBase(c, base)) return false;
    out.push_back(c);
  }
  return true;
}

// Magnitude of a digit string; false when it does not fit 64 bits.
bool Accumulate(std::string_view digits, int base, std::uint64_t& value) {
  value = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(DigitValue(c));
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / static_cast<std::uint64_t>(base)) return false;
    value = value * static_cast<std::uint64_t>(base) + d;
  }
  return true;
}

class Reader : detail::TextCursor {
 public:
  explicit Reader(std::string_view text) : TextCursor(text) {}

  bool Read(Node& root) {
    root.origin = Origin::kHeader;
    Node* current = &root;
    while (true) {
      SkipBlanks();
      if (AtEnd()) return true;
      char c = text_[pos_];
      if (c == '#' || c == '\n' || c == '\r') {
        if (!EndOfLine()) return false;
        continue;
      }
      if (c == '[') {
        if (!ReadHeader(root, current)) return false;
      } else if (!ReadKeyValue(*current, 0)) {
        return false;
      }
      if (!EndOfLine()) return false;
    }
  }

 private:
  // At '#': up to, not including, the line end.
  bool SkipComment() {
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n' || c == '\r') return true;  // SkipNewline judges a lone CR
      if (IsForbiddenControl(c)) return false;
      ++pos_;
    }
    return true;
  }

  // The rest of a line after an expression: blanks, a comment, the line end.
  bool EndOfLine() {
    SkipBlanks();
    if (Peek() == '#' && !SkipComment()) return false;
    return AtEnd() || SkipNewline();
  }

  // Blanks, line ends and comments between the values of an array.
  bool SkipArraySpace() {
    while (true) {
      SkipBlanks();
      char c = Peek();
      if (c == '#') {
        if (!SkipComment()) return false;
      } else if (c == '\n' || c == '\r') {
        if (!SkipNewline()) return false;
      } else {
        return true;
      }
    }
  }

  bool ReadKey(std::string& out) {
    char c = Peek();
    if (c == '"' || c == '\'') {
      // Multi-line strings are no keys, and the empty key is left to the
      // full reader.
      if (StartsWith(detail::TripleQuote(c))) return false;
      bool ok = c == '"' ? ReadBasicString(out) : ReadLiteralString(out);
      return ok && !out.empty();
    }
    std::size_t start = pos_;
    while (pos_ < text_.size() && IsBareKeyChar(text_[pos_])) ++pos_;
    out.assign(text_.substr(start, pos_ - start));
    return !out.empty();
  }

  bool ReadKeyPath(std::vector<std::string>& path) {
    path.clear();
    while (true) {
      if (path.size() == kMaxKeySegments) return false;
      path.emplace_back();
      if (!ReadKey(path.back())) return false;
      SkipBlanks();
      if (Peek() != '.') return true;
      ++pos_;
      SkipBlanks();
    }
  }

  // The table that holds the last key of `path`: walks the other keys from
  // `table`, creating the missing ones as tables of origin `created`.
  // `enter` tells where an existing member leads, or null where the path may
  // not pass it.
  template <typename Enter>
  static Node* WalkToOwner(Node* table, const std::vector<std::string>& path, Origin created, Enter enter) {
    for (std::size_t i = 0; i + 1 < path.size() && table != nullptr; ++i) {
      auto it = table->members.find(path[i]);
      if (it == table->members.end()) {
        table = &table->members[path[i]];
        table->origin = created;
      } else {
        table = enter(it->second);
      }
    }
    return table;
  }

  // [a.b] or [[a.b]]; `current` becomes the table the lines below fill.
  bool ReadHeader(Node& root, Node*& current) {
    ++pos_;
    bool array_of_tables = Peek() == '[';
    if (array_of_tables) ++pos_;
    SkipBlanks();
    std::vector<std::string> path;
    if (!ReadKeyPath(path)) return false;
    if (Peek() != ']') return false;
    ++pos_;
    if (array_of_tables) {
      if (Peek() != ']') return false;
      ++pos_;
    }
    Node* table = WalkToOwner(&root, path, Origin::kImplicit, [](Node& passed) -> Node* {
      if (passed.origin == Origin::kImplicit || passed.origin == Origin::kHeader) return &passed;
      if (passed.origin == Origin::kTableArray) return &passed.items.back();
      return nullptr;
    });
    if (table == nullptr) return false;
    auto it = table->members.find(path.back());
    if (!array_of_tables) {
      // A table named on the way to a longer header may be defined once;
      // one that exists in any other form is left to the full reader.
      Node* defined = nullptr;
      if (it == table->members.end()) {
        defined = &table->members[path.back()];
      } else if (it->second.origin == Origin::kImplicit) {
        defined = &it->second;
      } else {
        return false;
      }
      defined->origin = Origin::kHeader;
      current = defined;
      return true;
    }
    Node* array = nullptr;
    if (it == table->members.end()) {
      array = &table->members[path.back()];
      array->origin = Origin::kTableArray;
    } else if (it->second.origin == Origin::kTableArray) {
      array = &it->second;
    } else {
      return false;
    }
    Node& element = array->items.emplace_back();
    element.origin = Origin::kHeader;
    current = &element;
    return true;
  }

  bool ReadKeyValue(Node& table, int depth) {
    std::vector<std::string> path;
    if (!ReadKeyPath(path)) return false;
    if (Peek() != '=') return false;
    ++pos_;
    SkipBlanks();
    Node* owner = WalkToOwner(&table, path, Origin::kDotted, [](Node& passed) -> Node* {
      return passed.origin == Origin::kDotted ? &passed : nullptr;
    });
    if (owner == nullptr) return false;
    if (owner->members.find(path.back()) != owner->members.end()) return false;
    Node member;
    member.origin = Origin::kValue;
    if (!ReadValue(member.value, depth + 1)) return false;
    owner->members.emplace(std::move(path.back()), std::move(member));
    return true;
  }

  bool ReadValue(Json& out, int depth) {
    if (depth > kMaxRecursion) return false;
    char c = Peek();
    switch (c) {
      case '"':
      case '\'': {
        std::string text;
        bool ok = StartsWith(detail::TripleQuote(c)) ? ReadMultilineString(c, text)
                  : c == '"'                    ? ReadBasicString(text)
                                                : ReadLiteralString(text);
        out = std::move(text);
        return ok;
      }
      case '[':
        return ReadArray(out, depth);
      case '{':
        return ReadInlineTable(out, depth);
      case 't':
      case 'f': {
        std::string_view word = c == 't' ? "true" : "false";
        if (!StartsWith(word)) return false;
        pos_ += word.size();
        out = c == 't';
        return true;
      }
      default:
        return ReadNumber(out);
    }
  }

  bool ReadArray(Json& out, int depth) {
    ++pos_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    while (true) {
      if (!SkipArraySpace()) return false;
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      if (!ReadValue(items.emplace_back(), depth + 1)) return false;
      if (!SkipArraySpace()) return false;
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != ']') return false;
      ++pos_;
      return true;
    }
  }

  bool ReadInlineTable(Json& out, int depth) {
    ++pos_;
    Node table;
    table.origin = Origin::kInline;
    SkipBlanks();
    if (Peek() == '}') {
      ++pos_;
      out = Json::object();
      return true;
    }
    while (true) {
      if (!ReadKeyValue(table, depth + 1)) return false;
      SkipBlanks();
      if (Peek() == '}') {
        ++pos_;
        out = ToJson(table);
        return true;
      }
      if (Peek() != ',') return false;
      ++pos_;
      SkipBlanks();
    }
  }

  // A number, or nothing for every literal this reader leaves to the full
  // one: dates and times, inf and nan, values out of range.
  bool ReadNumber(Json& out) {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (!(IsBareKeyChar(c) || c == '+' || c == '.' || c == ':')) break;
      ++pos_;
    }
    std::string_view token = text_.substr(start, pos_ - start);
    if (token.empty()) return false;
    bool negative = false;
    std::string_view body = token;
    if (body.front() == '+' || body.front() == '-') {
      negative = body.front() == '-';
      body.remove_prefix(1);
    }
    // A dash after the first digit belongs to a date, not to an exponent.
    for (std::size_t i = 1; i < body.size(); ++i) {
      if (body[i] == ':' || (body[i] == '-' && body[i - 1] != 'e' && body[i - 1] != 'E')) return false;
    }
    std::string digits;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (body.size() != token.size()) return false;  // no sign on prefixed integers
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      std::uint64_t magnitude = 0;
      if (!TakeDigits(body.substr(2), base, digits) || !Accumulate(digits, base, magnitude)) return false;
      if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      out = static_cast<std::int64_t>(magnitude);
      return true;
    }
    std::size_t int_end = body.find_first_of(".eE");
    std::string_view int_part = body.substr(0, int_end);
    // No leading zeros: "0" alone, or a first digit from 1 to 9.
    if (int_part.size() > 1 && int_part.front() == '0') return false;
    if (!TakeDigits(int_part, 10, digits)) return false;
    if (int_end == std::string_view::npos) {
      std::uint64_t magnitude = 0;
      if (!Accumulate(digits, 10, magnitude)) return false;
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (magnitude > (negative ? kMax + 1 : kMax)) return false;
      out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
      return true;
    }
    std::string_view rest = body.substr(int_end);
    std::size_t mantissa_end = digits.size();
    if (rest.front() == '.') {
      std::size_t frac_end = rest.find_first_of("eE");
      digits.push_back('.');
      if (!TakeDigits(rest.substr(1, frac_end == std::string_view::npos ? frac_end : frac_end - 1), 10, digits)) {
        return false;
      }
      mantissa_end = digits.size();
      rest = frac_end == std::string_view::npos ? std::string_view() : rest.substr(frac_end);
    }
    if (!rest.empty()) {
      digits.push_back('e');
      rest.remove_prefix(1);
      if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        digits.push_back(rest.front());
        rest.remove_prefix(1);
      }
      if (!TakeDigits(rest, 10, digits)) return false;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return false;
    // Underflow to zero or to a subnormal is left to the full reader, whose
    // rounding of such values this reader does not try to match.
    bool zero_mantissa = digits.find_first_not_of("0.", 0) >= mantissa_end;
    if (value == 0 ? !zero_mantissa : std::fabs(value) < std::numeric_limits<double>::min()) return false;
    out = negative ? -value : value;
    return true;
  }

  // """...""" or '''...'''. Carriage returns inside are left to the full
  // reader, which decides how to keep them.
  bool ReadMultilineString(char quote, std::string& out) {
    pos_ += 3;
    if (Peek() == '\n') ++pos_;  // a line end right after the opening is trimmed
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == quote) {
        std::size_t run = 0;
        while (pos_ + run < text_.size() && text_[pos_ + run] == quote) ++run;
        pos_ += run;
        if (run < 3) {
          out.append(run, quote);
          continue;
        }
        if (run > 5) return false;
        out.append(run - 3, quote);  // up to two quotes close the content
        return true;
      }
      if (c == '\\' && quote == '"') {
        if (!ReadBackslashInMultiline(out)) return false;
        continue;
      }
      if (c != '\n' && IsForbiddenControl(c)) return false;
      out.push_back(c);
      ++pos_;
    }
    return false;
  }

  // An escape, or a backslash ending a line, which drops every blank and
  // line end up to the next other character.
  bool ReadBackslashInMultiline(std::string& out) {
    std::size_t after = pos_ + 1;
    while (after < text_.size() && (text_[after] == ' ' || text_[after] == '\t')) ++after;
    if (after >= text_.size() || text_[after] != '\n') {
      if (after > pos_ + 1) return false;  // blanks after a backslash must end the line
      return detail::DecodeEscape(text_, pos_, out);
    }
    pos_ = after;
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) ++pos_;
    return true;
  }

};

}  // namespace

std::optional<base::Json> ReadPlainToml(std::string_view text) {
  try {
    Node root;
    if (!Reader(text).Read(root)) return std::nullopt;
    Json out = ToJson(root);
    if (!DepthWithinLimit(out, 0)) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    // Out of memory here leaves the decision to the full reader.
    return std::nullopt;
  }
}

}  // namespace vorn_policy::resources
