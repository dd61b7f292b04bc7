#include "resources/toml_json.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/utf8.h"
#include "resources/toml_chars.h"
#include "resources/toml_plain_reader.h"
#include "resources/toml_table_check.h"

namespace vorn_policy::resources {
namespace {

using base::Json;

constexpr std::string_view kIntegerOutOfRange = "integer out of range";
constexpr std::string_view kNestingTooDeep = "nesting too deep";
constexpr std::string_view kTooCostly = "too many values on long lines";

// Most character steps the full reader may be given: a few tenths of a
// second at worst. Documents written by people stay far below it.
constexpr std::uint64_t kMaxReaderCost = std::uint64_t{1} << 27;

std::string_view KindName(toml::value_t kind) {
  switch (kind) {
    case toml::value_t::empty: return "empty";
    case toml::value_t::boolean: return "boolean";
    case toml::value_t::integer: return "integer";
    case toml::value_t::floating: return "floating";
    case toml::value_t::string: return "string";
    case toml::value_t::offset_datetime: return "offset_datetime";
    case toml::value_t::local_datetime: return "local_datetime";
    case toml::value_t::local_date: return "local_date";
    case toml::value_t::local_time: return "local_time";
    case toml::value_t::array: return "array";
    case toml::value_t::table: return "table";
  }
  return "unknown";
}

std::string Concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 2 + b.size());
  out.append(a);
  out.append(": ");
  out.append(b);
  return out;
}

// ---------------------------------------------------------------------------
// Pre-scan of the text.
//
// The reader recurses once per level of arrays and inline tables, and the
// values it builds are copied and destroyed recursively, dotted keys and
// table headers included. A bound is therefore placed on the text before the
// reader sees it. The scan is not a parser: it only needs an upper bound on
// the levels below the root table that the document can create. Each array,
// inline table, table-header segment (an array-of-tables header adds the
// array and its element) and each dotted-key segment but the last counts one.
// The same pass finds the binary literals the reader cannot sum safely, and
// estimates the reader's work on long lines (see ReaderCost).
class NestingScanner {
 public:
  explicit NestingScanner(std::string_view text) : text_(text) {}

  // False when some point of the document lies deeper than kTomlMaxDepth.
  bool WithinLimit() {
    bool line_start = true;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        EndLine(pos_);
        ++pos_;
        if (stack_.empty()) {
          line_start = true;
          expect_key_ = false;
          key_dots_ = 0;
        }
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
        continue;
      }
      if (c == '#') {
        if (!line_has_content_) line_is_comment_ = true;
        SkipComment();
        continue;
      }
      line_has_content_ = true;
      if (line_start && stack_.empty()) {
        line_start = false;
        if (c == '[') {
          if (!ScanHeader()) return false;
          continue;
        }
        expect_key_ = true;
        key_dots_ = 0;
      }
      if (c == '"' || c == '\'') {
        SkipString();
        continue;
      }
      if (expect_key_) {
        if (c == '.') {
          ++key_dots_;
        } else if (c == '=') {
          NoteValueStart(false);
          expect_key_ = false;
          value_level_ = BaseLevel() + key_dots_;
          if (value_level_ > kTomlMaxDepth) return false;
          key_dots_ = 0;
        } else if (c == '}') {
          // An empty inline table closes while a key is expected.
          Pop();
        }
        ++pos_;
        continue;
      }
      switch (c) {
        case '[':
        case '{': {
          NoteValueStart(true);
          int level = value_level_ + 1;
          if (level > kTomlMaxDepth) return false;
          stack_.push_back(Frame{c, level});
          if (c == '{') {
            expect_key_ = true;
            key_dots_ = 0;
          } else {
            value_level_ = level;
          }
          break;
        }
        case ']':
        case '}':
          Pop();
          break;
        case ',':
          NoteValueStart(false);
          if (!stack_.empty() && stack_.back().kind == '{') {
            expect_key_ = true;
            key_dots_ = 0;
          }
          break;
        case '0':
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == 'b' && AtTokenStart()) {
            NoteBinaryLiteral();
            continue;
          }
          break;
        default:
          break;
      }
      ++pos_;
    }
    EndLine(text_.size());
    return true;
  }

  // An upper estimate of the character steps the full reader takes to look
  // for comments around values. It does so for every value, scanning the
  // value's whole line and the block of comment lines right above it, so a
  // long line of many values costs the product of the two: a one-line array
  // of a hundred thousand numbers would keep it busy for minutes. Valid after
  // WithinLimit returned true.
  std::uint64_t ReaderCost() const { return cost_; }

  // What to change before the reader sees the text: every binary integer of
  // 63 digits or more is written in hexadecimal. The reader sums binary
  // digits in a signed 64-bit value and overflows at the 63rd digit, whatever
  // the value; hexadecimal goes through a stream that clamps instead, and the
  // literal check after parsing then tells a real overflow. In text order.
  std::vector<detail::TextEdit>& Edits() { return rewrites_; }

 private:
  struct Frame {
    char kind;
    int level;
  };

  bool AtTokenStart() const {
    if (pos_ == 0) return true;
    char prev = text_[pos_ - 1];
    return prev == ' ' || prev == '\t' || prev == '\n' || prev == '\r' || prev == '=' || prev == '[' ||
           prev == ',' || prev == '{';
  }

  static bool IsBinaryDigit(char c) { return c == '0' || c == '1'; }

  // A binary literal at pos_, as the TOML grammar reads it: "0b", a digit,
  // then digits each optionally preceded by one underscore.
  void NoteBinaryLiteral() {
    std::size_t begin = pos_;
    std::size_t i = pos_ + 2;
    std::string digits;
    while (i < text_.size()) {
      if (IsBinaryDigit(text_[i])) {
        digits.push_back(text_[i]);
        ++i;
      } else if (text_[i] == '_' && !digits.empty() && i + 1 < text_.size() && IsBinaryDigit(text_[i + 1])) {
        ++i;
      } else {
        break;
      }
    }
    pos_ = i;
    if (digits.size() < 63) return;
    char next = i < text_.size() ? text_[i] : '\0';
    bool joins_next = std::isalnum(static_cast<unsigned char>(next)) != 0 || next == '_';
    // Followed by more word characters the token is a syntax error anyway;
    // a short binary literal keeps it one without reaching the overflow.
    rewrites_.push_back(detail::TextEdit{begin, i, joins_next ? std::string("0b0") : BinaryToHex(digits)});
  }

  static std::string BinaryToHex(std::string_view digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t first_one = digits.find('1');
    if (first_one == std::string_view::npos) return "0x0";
    digits.remove_prefix(first_one);
    std::string out = "0x";
    std::size_t lead = digits.size() % 4;
    int nibble = 0;
    int bits = lead == 0 ? 4 : static_cast<int>(lead);
    for (char d : digits) {
      nibble = nibble * 2 + (d - '0');
      if (--bits == 0) {
        out.push_back(kHex[nibble]);
        nibble = 0;
        bits = 4;
      }
    }
    return out;
  }

  // Closes the line that ends at `newline` (a line-end offset, or the text's
  // size for the last line) in the cost estimate.
  void EndLine(std::size_t newline) {
    std::uint64_t length = newline - line_begin_ + 1;
    if (line_has_content_) {
      // Each value follows '=', ',', '[' or '{', but a line inside a
      // multi-line array may start with one whose mark is on a line above.
      // The comment lines above are looked at only for values with no
      // bracket before them on their line.
      std::uint64_t steps = (line_values_ + 1) * length + (line_unbracketed_values_ + 1) * comment_block_;
      cost_ = steps > kCostCap - cost_ ? kCostCap : cost_ + steps;
      comment_block_ = 0;
    } else if (line_is_comment_) {
      comment_block_ += length;
    } else {
      comment_block_ = 0;  // a blank line ends the block the reader looks at
    }
    line_begin_ = newline + 1;
    line_values_ = 0;
    line_unbracketed_values_ = 0;
    line_bracket_seen_ = false;
    line_has_content_ = false;
    line_is_comment_ = false;
  }

  // A mark after which a value starts: `bracket` for '[' and '{'.
  void NoteValueStart(bool bracket) {
    ++line_values_;
    if (bracket) line_bracket_seen_ = true;
    if (!line_bracket_seen_) ++line_unbracketed_values_;
  }

  int BaseLevel() const { return stack_.empty() ? table_level_ : stack_.back().level; }

  void Pop() {
    if (!stack_.empty()) stack_.pop_back();
    if (!stack_.empty() && stack_.back().kind == '[') value_level_ = stack_.back().level;
  }

  void SkipComment() {
    const std::size_t end = text_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end;
  }

  // Skips a basic, literal or multi-line string starting at pos_.
  void SkipString() {
    char quote = text_[pos_];
    const std::string_view triple = detail::TripleQuote(quote);
    bool multi = text_.compare(pos_, 3, triple) == 0;
    pos_ += multi ? 3 : 1;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\\' && quote == '"') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') EndLine(pos_ + 1);
        pos_ += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi) return;  // unterminated; the reader reports it
        EndLine(pos_);
      }
      if (c == quote) {
        if (!multi) {
          ++pos_;
          return;
        }
        if (text_.compare(pos_, 3, triple) == 0) {
          pos_ += 3;
          // Up to two more quotes may belong to the content.
          while (pos_ < text_.size() && text_[pos_] == quote) ++pos_;
          return;
        }
      }
      ++pos_;
    }
  }

  // A table header at the start of a line: counts its dotted segments.
  bool ScanHeader() {
    ++pos_;
    bool array_of_tables = pos_ < text_.size() && text_[pos_] == '[';
    if (array_of_tables) ++pos_;
    int dots = 0;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '"' || c == '\'') {
        SkipString();
        continue;
      }
      if (c == ']' || c == '\n') break;
      if (c == '.') ++dots;
      ++pos_;
    }
    table_level_ = dots + 1 + (array_of_tables ? 1 : 0);
    // The rest of the line holds the closing brackets and maybe a comment.
    while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '#') ++pos_;
    return table_level_ <= kTomlMaxDepth;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::vector<detail::TextEdit> rewrites_;
  static constexpr std::uint64_t kCostCap = std::numeric_limits<std::uint64_t>::max() / 2;
  std::size_t line_begin_ = 0;
  std::uint64_t line_values_ = 0;
  std::uint64_t line_unbracketed_values_ = 0;
  std::uint64_t comment_block_ = 0;
  std::uint64_t cost_ = 0;
  bool line_bracket_seen_ = false;
  bool line_has_content_ = false;
  bool line_is_comment_ = false;
  int table_level_ = 0;
  int value_level_ = 0;
  int key_dots_ = 0;
  bool expect_key_ = false;
};

// Offset of the first byte that does not belong to a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF), or
// npos. A TOML document must be UTF-8 throughout; the reader checks most
// places itself, but its report for a bad byte inside a literal string reads
// outside its buffer, so such text never reaches it.
std::size_t FirstInvalidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // nearly every byte of a document
      ++i;
      continue;
    }
    const std::size_t length = base::Utf8SequenceLength(text, i);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Range checks on the literal as written.

// The literal of a parsed value, when the value came from a text.
std::optional<std::string> LiteralOf(const toml::value& value) {
  const auto* region = toml::detail::get_region(value);
  if (region == nullptr || !region->is_ok()) return std::nullopt;
  std::string text = region->str();
  text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
  return text;
}

// The reader clamps decimal, octal and hexadecimal integers that do not fit
// and wraps binary ones; the literal tells the true value.
bool IntegerLiteralFits(std::string_view literal) {
  bool negative = false;
  if (!literal.empty() && (literal.front() == '+' || literal.front() == '-')) {
    negative = literal.front() == '-';
    literal.remove_prefix(1);
  }
  int base = 10;
  if (literal.size() > 2 && literal[0] == '0') {
    if (literal[1] == 'x') base = 16;
    if (literal[1] == 'o') base = 8;
    if (literal[1] == 'b') base = 2;
    if (base != 10) literal.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) return false;
  if (ec != std::errc() || end != literal.data() + literal.size()) return true;  // not ours to judge
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return negative ? magnitude <= kMax + 1 : magnitude <= kMax;
}

// The reader turns a float that overflows into the largest finite double.
bool FloatLiteralOverflows(const std::string& literal) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(literal.c_str(), &end);
  return errno == ERANGE && std::isinf(v);
}

// ---------------------------------------------------------------------------
// Conversion.

TomlJsonResult Convert(const toml::value& value, std::string_view path, std::string_view source,
                       int depth) {
  // The loaders bound the depth before parsing; this guards values built
  // elsewhere.
  if (depth > kTomlMaxDepth + 1) return base::Status(codes::kInvalidToml, Concat(source, kNestingTooDeep));
  switch (value.type()) {
    case toml::value_t::empty:
      return base::Status(codes::kInvalidToml, "empty TOML value");
    case toml::value_t::boolean:
      return TomlJsonResult(Json(value.as_boolean()));
    case toml::value_t::integer: {
      std::int64_t n = value.as_integer();
      if (auto literal = LiteralOf(value); literal && !IntegerLiteralFits(*literal)) {
        return base::Status(codes::kInvalidToml, Concat(source, kIntegerOutOfRange));
      }
      return TomlJsonResult(Json(n));
    }
    case toml::value_t::floating: {
      double d = value.as_floating();
      if (!(std::fabs(d) <= std::numeric_limits<double>::max())) {
        return base::Status(codes::kInvalidNumber, "NaN/Inf is not allowed");
      }
      if (std::fabs(d) == std::numeric_limits<double>::max()) {
        if (auto literal = LiteralOf(value); literal && FloatLiteralOverflows(*literal)) {
          return base::Status(codes::kInvalidNumber, "NaN/Inf is not allowed");
        }
      }
      return TomlJsonResult(Json(d));
    }
    case toml::value_t::string:
      return TomlJsonResult(Json(value.as_string().str));
    case toml::value_t::array: {
      const auto& array = value.as_array();
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(array.size());
      std::string element_path;
      for (std::size_t i = 0; i < array.size(); ++i) {
        element_path.assign(path);
        element_path.push_back('[');
        element_path.append(std::to_string(i));
        element_path.push_back(']');
        VORN_ASSIGN_OR_RETURN(base::Json r, Convert(array[i], element_path, source, depth + 1));
        out.get_ref<Json::array_t&>().push_back(std::move(r));
      }
      return out;
    }
    case toml::value_t::table: {
      const auto& table = value.as_table();
      // The library's table is a hash map; sorted keys keep the first
      // reported fault and the member order the same on every run.
      std::vector<const std::string*> keys;
      keys.reserve(table.size());
      for (const auto& [key, member] : table) keys.push_back(&key);
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      Json out = Json::object();
      out.get_ref<Json::object_t&>().reserve(table.size());
      std::string member_path;
      for (const std::string* key : keys) {
        member_path.assign(path);
        member_path.push_back('.');
        member_path.append(*key);
        VORN_ASSIGN_OR_RETURN(base::Json r, Convert(table.at(*key), member_path, source, depth + 1));
        // Keys of one table are distinct: append without a lookup.
        out.get_ref<Json::object_t&>().emplace_back(*key, std::move(r));
      }
      return out;
    }
    default:
      return MakeUnsupportedTomlTypeError(path, value.type());
  }
}

enum class Readers { kPlainFirst, kFullOnly };

TomlJsonResult ParseText(std::string_view text, std::string_view source, Readers readers) {
  if (std::size_t bad = FirstInvalidUtf8(text); bad != std::string_view::npos) {
    auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bad), '\n') + 1;
    return base::Status(codes::kInvalidToml, Concat(source, "invalid UTF-8 sequence at line " + std::to_string(line)));
  }
  NestingScanner scanner(text);
  if (!scanner.WithinLimit()) return base::Status(codes::kInvalidToml, Concat(source, kNestingTooDeep));
  // The full reader spends most of its time building texts for the
  // alternatives it drops; the plain documents of a resource tree go through
  // a quick reader that returns the very same value or declines.
  if (readers == Readers::kPlainFirst) {
    if (auto plain = ReadPlainToml(text)) return TomlJsonResult(std::move(*plain));
  }
  if (scanner.ReaderCost() > kMaxReaderCost) return base::Status(codes::kInvalidToml, Concat(source, kTooCostly));
  detail::TableCheck tables = detail::CheckTableDefinitions(text);
  if (tables.refusal) return base::Status(codes::kInvalidToml, Concat(source, *tables.refusal));
  std::vector<detail::TextEdit> edits = std::move(scanner.Edits());
  edits.insert(edits.end(), tables.edits.begin(), tables.edits.end());
  try {
    std::istringstream stream{detail::ApplyEdits(text, std::move(edits))};
    toml::value root = toml::parse(stream, std::string(source));
    if (!tables.edits.empty()) {
      base::Status folded = detail::FoldLaterDefinitions(root, tables.later_key);
      if (!folded.ok()) return base::Status(folded.code(), Concat(source, folded.message()));
    }
    return Convert(root, "root", source, 0);
  } catch (const toml::syntax_error& e) {
    return MakeInvalidTomlError(source, e);
  } catch (const std::exception& e) {
    return base::Status(codes::kIoError, Concat(source, e.what()));
  }
}

}  // namespace

base::Status MakeUnsupportedTomlTypeError(std::string_view path, toml::value_t kind) {
  std::string message = "unsupported TOML type at ";
  message.append(path);
  message.append(" (type=");
  message.append(KindName(kind));
  message.push_back(')');
  return base::Status(codes::kUnsupportedTomlType, std::move(message));
}

base::Status MakeInvalidTomlError(std::string_view source, const toml::syntax_error& error) {
  return base::Status(codes::kInvalidToml, Concat(source, error.what()));
}

TomlJsonResult TomlToJson(const toml::value& value, std::string_view path) {
  try {
    return Convert(value, path, path, 0);
  } catch (const std::exception& e) {
    return base::Status(codes::kInternalError, Concat(path, e.what()));
  }
}

TomlJsonResult ParseTomlTextAsJson(std::string_view text, std::string_view source_name) {
  return ParseText(text, source_name, Readers::kPlainFirst);
}

TomlJsonResult ParseTomlTextWithFullReader(std::string_view text, std::string_view source_name) {
  return ParseText(text, source_name, Readers::kFullOnly);
}

base::Result<std::string> ReadTomlFile(const std::filesystem::path& file) {
  base::Result<std::string> content = base::ReadRegularFile(file, kTomlMaxFileBytes);
  if (!content.ok()) return base::Status(codes::kIoError, Concat(file.native(), content.status().message()));
  return content;
}

TomlJsonResult LoadTomlFileAsJson(const std::filesystem::path& file) {
  VORN_ASSIGN_OR_RETURN(std::string content, ReadTomlFile(file));
  return ParseText(content, file.native(), Readers::kPlainFirst);
}

}  // namespace vorn_policy::resources
