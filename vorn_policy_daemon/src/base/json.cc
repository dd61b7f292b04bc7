#include "base/json.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace

Result<Json> ParseJsonStrict(std::string_view text) {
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

std::string DumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpPretty(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vorn_policy::base
