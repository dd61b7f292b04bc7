#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/byte_scan.h"
#include "base/utf8.h"

namespace vorn_policy::base {
namespace {

// Builds the document itself so that depth can be bounded before the parser
// recurses into a hostile input, and so that integers get their normal kind.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() override { return Add(Json(nullptr)); }
  bool boolean(bool v) override { return Add(Json(v)); }
  bool number_integer(number_integer_t v) override { return Add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Add(Json(static_cast<std::int64_t>(v)));
    }
    return Add(Json(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return Add(Json(v)); }
  bool string(string_t& v) override { return Add(Json(std::move(v))); }
  bool binary(binary_t&) override { return Fail("binary values are not supported"); }

  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " style prefix.
    if (!text.empty() && text[0] == '[') {
      auto close = text.find("] ");
      if (close != std::string::npos) text.erase(0, close + 2);
    }
    error_ = text;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  Json* Insert(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }
  bool Add(Json&& value) {
    Insert(std::move(value));
    return true;
  }
  bool Open(Json&& container) {
    if (static_cast<int>(stack_.size()) >= kJsonMaxDepth) {
      return Fail("nesting depth exceeds " + std::to_string(kJsonMaxDepth));
    }
    stack_.push_back(Insert(std::move(container)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  std::string error_;
};

// A quick reader for well-formed texts, which are nearly all a daemon is
// sent or reads back from its store. It returns exactly the value the strict
// builder below would build (member order, integer kinds, the last of
// duplicate members in the place of the first), or nothing. Nothing means
// "not sure": any syntax error, a nesting too deep, a number the full
// reader converts in its own way. The full reader then takes the text and
// writes every error message, so this reader decides how fast a text is
// read, never what it means. The full reader's lexer keeps a copy of every
// byte it reads for its messages and grows objects one member at a time;
// this one appends runs of plain bytes and builds each object once.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : text_(text) {}

  using Members = JsonMembers;

  std::optional<Json> Read() {
    Json out;
    SkipSpace();
    if (!Value(out, 0)) return std::nullopt;
    SkipSpace();
    if (pos_ != text_.size()) return std::nullopt;
    return out;
  }

  // The members of a text that is one object, as they stand in it.
  bool ReadObjectMembers(Members& members) {
    SkipSpace();
    if (Peek() != '{' || !ObjectMembers(members, 1)) return false;
    SkipSpace();
    return pos_ == text_.size();
  }

 private:

  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  // `depth` counts the containers around the value.
  bool Value(Json& out, int depth) {
    switch (Peek()) {
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': {
        std::string text;
        if (!String(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return Literal("true");
      case 'f':
        out = false;
        return Literal("false");
      case 'n':
        out = nullptr;
        return Literal("null");
      default: return Number(out);
    }
  }

  bool Array(Json& out, int depth) {
    if (depth > kJsonMaxDepth) return false;
    ++pos_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    SkipSpace();
    if (Peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (!Value(items.emplace_back(), depth)) return false;
      SkipSpace();
      char c = Peek();
      ++pos_;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool Object(Json& out, int depth) {
    if (depth > kJsonMaxDepth) return false;
    // One list per depth, kept for the next object at that depth: most
    // objects then cost no allocation but their own. Lists are made as deep
    // as the text goes, in room reserved for the deepest, so that the lists
    // of the objects around this one stay where they are.
    if (members_.size() <= static_cast<std::size_t>(depth)) {
      members_.reserve(kJsonMaxDepth + 1);
      members_.resize(static_cast<std::size_t>(depth) + 1);
    }
    Members& members = members_[static_cast<std::size_t>(depth)];
    if (!ObjectMembers(members, depth)) return false;
    out = BuildObject(members);
    return true;
  }

  // At the opening brace; `members` is emptied first.
  bool ObjectMembers(Members& members, int depth) {
    if (depth > kJsonMaxDepth) return false;
    ++pos_;
    members.clear();
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (Peek() != '"') return false;
      auto& [key, value] = members.emplace_back();
      if (!String(key)) return false;
      SkipSpace();
      if (Peek() != ':') return false;
      ++pos_;
      SkipSpace();
      if (!Value(value, depth)) return false;
      SkipSpace();
      char c = Peek();
      ++pos_;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  static bool HasDuplicateKeys(const Members& members) {
    // Canonical texts hold their keys in order, which one pass tells.
    bool ascending = true;
    for (std::size_t i = 1; i < members.size() && ascending; ++i) ascending = members[i - 1].first < members[i].first;
    if (ascending) return false;
    // A few keys, as in a request, are compared pairwise: cheaper than a
    // sorted copy of them.
    constexpr std::size_t kPairwiseKeys = 8;
    if (members.size() <= kPairwiseKeys) {
      for (std::size_t i = 0; i + 1 < members.size(); ++i) {
        for (std::size_t j = i + 1; j < members.size(); ++j) {
          if (members[i].first == members[j].first) return true;
        }
      }
      return false;
    }
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (const auto& member : members) keys.emplace_back(member.first);
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }

  // Moves the members out; `members` keeps its capacity.
  static Json BuildObject(Members& members) {
    Json out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(members.size());
    if (members.size() < 2 || !HasDuplicateKeys(members)) {
      for (auto& [key, value] : members) object.emplace_back(std::move(key), std::move(value));
      return out;
    }
    // As the builder does it: a repeated key keeps its first place and
    // takes the last value.
    for (auto& [key, value] : members) object[std::move(key)] = std::move(value);
    return out;
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u" at pos_.
  bool Hex4(std::uint32_t& code) {
    if (pos_ + 6 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
    code = 0;
    for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      int digit = HexValue(text_[i]);
      if (digit < 0) return false;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    pos_ += 6;
    return true;
  }

  // "\u" escapes, a surrogate pair taken as one code point; a lone
  // surrogate is left to the full reader.
  bool UnicodeEscape(std::string& out) {
    std::uint32_t code = 0;
    if (!Hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, code);
    return true;
  }

  // At the opening quote.
  bool String(std::string& out) {
    ++pos_;
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        auto c = static_cast<unsigned char>(text_[run]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++run;
      }
      out.append(text_, pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) return false;
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c >= 0x80) {
        std::size_t length = Utf8SequenceLength(text_, pos_);
        if (length == 0) return false;
        out.append(text_, pos_, length);
        pos_ += length;
        continue;
      }
      if (c != '\\' || pos_ + 1 >= text_.size()) return false;  // a control character
      char escaped = text_[pos_ + 1];
      if (escaped == 'u') {
        if (!UnicodeEscape(out)) return false;
        continue;
      }
      switch (escaped) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return false;
      }
      pos_ += 2;
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Digits from pos_; false when there is none.
  bool Digits() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  // The number grammar of JSON. Integers that fit take the builder's kinds;
  // an integer too large for 64 bits, an overflowing float and one that
  // underflows are left to the full reader, which converts them its way.
  bool Number(Json& out) {
    const std::size_t start = pos_;
    const bool negative = Peek() == '-';
    if (negative) ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    const std::size_t int_end = pos_;
    bool integral = true;
    if (Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
      integral = false;
    }
    const std::size_t mantissa_end = pos_;
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digits()) return false;
      integral = false;
    }
    if (integral) {
      std::uint64_t magnitude = 0;
      for (std::size_t i = negative ? start + 1 : start; i < int_end; ++i) {
        const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
      }
      constexpr auto kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (!negative) {
        out = magnitude <= kInt64Max ? Json(static_cast<std::int64_t>(magnitude)) : Json(magnitude);
        return true;
      }
      if (magnitude > kInt64Max + 1) return false;
      out = static_cast<std::int64_t>(0 - magnitude);
      return true;
    }
    double value = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || !std::isfinite(value)) return false;
    if (std::fabs(value) < std::numeric_limits<double>::min()) {
      // Zero only from a zero mantissa; otherwise the text underflowed.
      for (std::size_t i = start; i < mantissa_end; ++i) {
        if (text_[i] >= '1' && text_[i] <= '9') return false;
      }
    }
    out = value;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Members> members_;
};

Result<Json> Parse(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return base::Status(codes::kInvalidJson, "syntax error: byte order mark is not allowed");
  }
  Json root;
  StrictBuilder builder(root);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return base::Status(codes::kInvalidJson, ex.what());
  }
  if (!parsed) {
    std::string message = builder.error().empty() ? "syntax error" : builder.error();
    return base::Status(codes::kInvalidJson, message);
  }
  return root;
}

// ---------------------------------------------------------------------------
// The compact writer. It writes what the library's serializer writes with
// the options of DumpCompact, byte for byte, without decoding every byte
// of a string as the serializer does: a string that is valid UTF-8 is
// copied in runs with the serializer's escapes, and anything else (a string
// with bytes that are not UTF-8, whose replacement the serializer decides)
// is handed to the serializer itself.

std::string LibraryDump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  // Plain ASCII words are passed over whole; the rest is taken byte by byte.
  std::size_t i = 0;
  while (i + 8 <= text.size()) {
    const std::uint64_t word = LoadWord(text.data() + i);
    if (AnyByteToEscape(word) || AnyHighByte(word)) break;
    i += 8;
  }
  out.reserve(start + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        out.resize(start);
        out.append(LibraryDump(Json(std::string(text))));
        return;
      }
      i += length;
      continue;
    }
    out.append(text.data() + run, i - run);
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

template <typename Integer>
void AppendInteger(std::string& out, Integer n) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(buffer, end);
}

void AppendCompact(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(j.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      AppendInteger(out, j.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      AppendInteger(out, j.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = j.get<double>();
      if (!std::isfinite(d)) {
        out.append("null");
        return;
      }
      // The serializer's own shortest form, ".0" on integral values included.
      char buffer[64];
      const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, d);
      out.append(buffer, static_cast<std::size_t>(end - buffer));
      return;
    }
    case Json::value_t::string:
      AppendString(out, j.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : j.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        AppendCompact(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : j.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, key);
        out.push_back(':');
        AppendCompact(out, member);
      }
      out.push_back('}');
      return;
    }
    default:
      // Binary and discarded values never come from our readers.
      out.append(LibraryDump(j));
      return;
  }
}

}  // namespace

Result<Json> ParseJsonStrict(std::string_view text) {
  try {
    if (std::optional<Json> quick = QuickReader(text).Read()) return std::move(*quick);
  } catch (const std::exception&) {
    // Out of memory here leaves the decision to the full reader.
  }
  return ParseJsonStrictWithFullReader(text);
}

std::optional<JsonMembers> ReadJsonObjectMembers(std::string_view text) {
  try {
    JsonMembers members;
    // Room for a request's few members without growing the list.
    members.reserve(8);
    if (QuickReader(text).ReadObjectMembers(members)) return members;
  } catch (const std::exception&) {
    // Out of memory here leaves the decision to the caller's full parse.
  }
  return std::nullopt;
}

Result<Json> ParseJsonStrictWithFullReader(std::string_view text) {
  Result<Json> parsed = Parse(text);
  std::size_t nul = text.find('\0');
  if (!parsed.ok() || nul == std::string_view::npos) return parsed;
  // The parser's lexer takes a NUL byte for the end of its input, so a value
  // followed by one came through whatever followed it. A NUL anywhere else
  // fails on its own, so this one stands after the value: shown another
  // stray byte there, the parser reports it, and its text is mended to name
  // the byte it was really given.
  std::string shown(text);
  shown[nul] = '\x01';
  Result<Json> refused = Parse(shown);
  if (refused.ok()) return Status(codes::kInvalidJson, "syntax error");
  std::string message = refused.status().message();
  if (auto mark = message.rfind("<U+0001>"); mark != std::string::npos) message.replace(mark, 8, "<U+0000>");
  return Status(refused.status().code(), std::move(message));
}

bool IsInt64(const Json& j) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return true;
  if (j.is_number_unsigned()) {
    return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return false;
}

bool JsonEquals(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool au = a.is_number_unsigned();
    const bool bu = b.is_number_unsigned();
    if (au == bu) {
      return au ? a.get<std::uint64_t>() == b.get<std::uint64_t>() : a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    const Json& s = au ? b : a;
    const Json& u = au ? a : b;
    const std::int64_t sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !JsonEquals(it.value(), *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!JsonEquals(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

Json ParseJsonOrText(std::string_view text) {
  Result<Json> parsed = ParseJsonStrict(text);
  if (parsed.ok()) return std::move(*parsed);
  return Json(std::string(text));
}

Json StringArray(const std::vector<std::string>& values) {
  Json array = Json::array();
  for (const std::string& value : values) array.push_back(value);
  return array;
}

std::string DumpCompact(const Json& j) {
  std::string out;
  AppendCompact(out, j);
  return out;
}

void AppendCompactJson(std::string& out, const Json& j) { AppendCompact(out, j); }

void AppendJsonString(std::string& out, std::string_view text) { AppendString(out, text); }

std::string DumpPretty(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vorn_policy::base
