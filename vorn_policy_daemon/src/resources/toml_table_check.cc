#include "resources/toml_table_check.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "resources/toml_chars.h"

namespace vorn_policy::resources::detail {
namespace {

enum class Shape : std::uint8_t {
  kTable,
  kTableArray,  // built by [[header]]
  kArray,       // written as a value
  kOther,       // any other value
};

// How the reader has marked a table; it decides whether a later [header]
// may still define the table.
enum class Mark : std::uint8_t {
  kImplicit,          // named on the way to a longer [header]: may be defined
  kUnderArrayHeader,  // named on the way to a [[header]]: the reader refuses wrongly
  kDefined,           // defined by a [header] of its own (or a rewritten one)
  kDotted,            // made by a dotted key
  kInline,            // { ... }: closed, the reader refuses to pass it
};

// The document as TOML defines it, down to the tables that keys and headers
// reach. Contents of arrays and inline tables are checked while they are
// read, then dropped: no later key can reach into them.
struct Node {
  Shape shape = Shape::kTable;
  Mark mark = Mark::kImplicit;
  // Defined in the body of a rewritten header. The reader holds it under
  // the later key, where no later header finds it: every verdict on it is
  // ours to give.
  bool later = false;
  std::size_t at = 0;  // offset of the key that made it
  std::map<std::string, Node, std::less<>> members;
  // The last table of a kTableArray: headers reach no other.
  std::vector<Node> last;
};

enum class Filing { kTableHeader, kArrayHeader, kKeyValue };

// A dotted key as the reader splits it, and where it stands in the text.
struct KeyPath {
  std::vector<std::string> keys;
  std::size_t begin = 0;
  std::size_t end = 0;  // just after the last key
};

// Far beyond what the bridge's nesting bound lets through.
constexpr int kMaxRecursion = 256;

std::string JoinKeys(const KeyPath& path, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('.');
    out.append(path.keys[i]);
  }
  return out;
}

// Every method returns false where the walk ends: where the reader throws,
// where the text cannot be read (the reader fails there or before), or where
// the document is refused (refusal_ is then set).
class Scanner : detail::TextCursor {
 public:
  explicit Scanner(std::string_view text) : TextCursor(text) {}

  TableCheck Run() {
    Document();
    TableCheck check;
    if (refusal_) {
      check.refusal = std::move(refusal_);
      return check;
    }
    if (rewrites_.empty()) return check;
    // U+0001 and a number, short whatever the document's keys.
    std::size_t n = 0;
    while (soh_keys_.count("\x01" + std::to_string(n)) != 0) ++n;
    check.later_key = "\x01" + std::to_string(n);
    std::string inserted = ".\"\\u0001" + std::to_string(n) + "\"";
    for (std::size_t at : rewrites_) check.edits.push_back(TextEdit{at, at, inserted});
    return check;
  }

 private:
  void SkipComment() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }

  // Blanks, a comment, then a line end or the end of the text.
  bool LineEnd() {
    SkipBlanks();
    if (Peek() == '#') SkipComment();
    return AtEnd() || SkipNewline();
  }

  void Document() {
    if (StartsWith("\xEF\xBB\xBF")) pos_ = 3;  // the reader skips a byte-order mark
    Node root;
    if (!Body(root)) return;
    while (!AtEnd()) {
      bool array_of_tables = false;
      KeyPath path;
      if (!Header(array_of_tables, path)) return;
      // The reader reads a table's body before it files the table.
      Node body;
      if (!Body(body)) return;
      if (!File(root, path, std::move(body), array_of_tables ? Filing::kArrayHeader : Filing::kTableHeader)) return;
    }
  }

  // Key/value lines up to the next header or the end of the text.
  bool Body(Node& table) {
    while (true) {
      SkipBlanks();
      if (AtEnd() || Peek() == '[') return true;
      if (Peek() != '#' && Peek() != '\n' && Peek() != '\r') {
        if (!KeyValue(table, 0)) return false;
      }
      if (!LineEnd()) return false;
    }
  }

  bool Header(bool& array_of_tables, KeyPath& path) {
    ++pos_;
    array_of_tables = Peek() == '[';
    if (array_of_tables) ++pos_;
    SkipBlanks();
    if (!Keys(path)) return false;
    SkipBlanks();
    if (Peek() != ']') return false;
    ++pos_;
    if (array_of_tables) {
      if (Peek() != ']') return false;
      ++pos_;
    }
    return LineEnd();
  }

  bool KeyValue(Node& table, int depth) {
    KeyPath path;
    if (!Keys(path)) return false;
    SkipBlanks();
    if (Peek() != '=') return false;
    ++pos_;
    SkipBlanks();
    Node value;
    if (!Value(value, depth)) return false;
    return File(table, path, std::move(value), Filing::kKeyValue);
  }

  // Files `value` under `path` below `table` as the reader does, or would
  // without the rewrites. Where it throws, the walk ends; where the verdict
  // rests on a node the reader holds under the later key, the reader would
  // not see the clash, so the document is refused here instead.
  bool File(Node& table, const KeyPath& path, Node&& value, Filing how) {
    const std::vector<std::string>& keys = path.keys;
    Mark created = how == Filing::kTableHeader   ? Mark::kImplicit
                   : how == Filing::kArrayHeader ? Mark::kUnderArrayHeader
                                                 : Mark::kDotted;
    bool later = false;
    Node* owner = &table;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      auto it = owner->members.find(keys[i]);
      if (it == owner->members.end()) {
        owner = &owner->members[keys[i]];
        owner->mark = created;
        owner->at = path.begin;
        continue;
      }
      Node& passed = it->second;
      later = later || passed.later;
      switch (passed.shape) {
        case Shape::kTable:
          if (passed.mark == Mark::kInline) return Clash(path, i + 1, later);
          owner = &passed;
          break;
        case Shape::kTableArray:
          owner = &passed.last.back();
          break;
        case Shape::kArray:
          return RefuseArray(path, i + 1);
        case Shape::kOther:
          return Clash(path, i + 1, later);
      }
    }
    value.at = path.begin;
    auto it = owner->members.find(keys.back());
    if (it == owner->members.end()) {
      if (how == Filing::kArrayHeader) {
        Node array;
        array.shape = Shape::kTableArray;
        array.at = path.begin;
        array.last.push_back(std::move(value));
        owner->members.emplace(keys.back(), std::move(array));
        return true;
      }
      if (how == Filing::kTableHeader) value.mark = Mark::kDefined;
      owner->members.emplace(keys.back(), std::move(value));
      return true;
    }
    Node& existing = it->second;
    later = later || existing.later;
    if (how == Filing::kArrayHeader) {
      if (existing.shape != Shape::kTableArray) return Clash(path, keys.size(), later);
      existing.last.back() = std::move(value);
      return true;
    }
    if (how == Filing::kKeyValue || existing.shape != Shape::kTable) return Clash(path, keys.size(), later);
    return Define(existing, path, std::move(value), later);
  }

  // A [header] naming a table that exists: the reader merges the body into
  // a table named on the way to a longer header, and throws otherwise.
  bool Define(Node& existing, const KeyPath& path, Node&& body, bool later) {
    if (existing.mark != Mark::kImplicit && existing.mark != Mark::kUnderArrayHeader) {
      return Clash(path, path.keys.size(), later);
    }
    // The reader would throw at the first member defined on both sides; for
    // a rewritten header it cannot tell, so the clash is refused here.
    bool rewrite = existing.mark == Mark::kUnderArrayHeader;
    for (auto& [key, member] : body.members) {
      if (existing.members.count(key) == 0) continue;
      if (!rewrite && !later) return false;
      KeyPath clashing = path;
      clashing.keys.push_back(key);
      clashing.begin = member.at;
      return RefuseClash(clashing, clashing.keys.size());
    }
    for (auto& [key, member] : body.members) {
      member.later = member.later || rewrite;
      existing.members.emplace(key, std::move(member));
    }
    existing.mark = Mark::kDefined;
    if (rewrite) rewrites_.push_back(path.end);
    return true;
  }

  // Where the reader throws; refused instead when it would not see it.
  bool Clash(const KeyPath& path, std::size_t count, bool later) {
    if (!later) return false;
    return RefuseClash(path, count);
  }

  bool RefuseClash(const KeyPath& path, std::size_t count) {
    refusal_ = JoinKeys(path, count) + " is defined twice, at line " + LineOf(path.begin);
    return false;
  }

  bool RefuseArray(const KeyPath& path, std::size_t count) {
    refusal_ = "cannot extend " + JoinKeys(path, count) + ", at line " + LineOf(path.begin) +
               ": it is an array written as a value";
    return false;
  }

  std::string LineOf(std::size_t offset) const {
    auto newlines = std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
    return std::to_string(newlines + 1);
  }

  bool Keys(KeyPath& path) {
    path.begin = pos_;
    while (true) {
      path.keys.emplace_back();
      if (!SimpleKey(path.keys.back())) return false;
      path.end = pos_;
      SkipBlanks();
      if (Peek() != '.') {
        pos_ = path.end;
        return true;
      }
      ++pos_;
      SkipBlanks();
    }
  }

  // Quoted keys with their escapes decoded, since "a" and "\u0061" name one
  // key.
  bool SimpleKey(std::string& key) {
    bool ok = false;
    if (Peek() == '"') {
      ok = ReadBasicString(key);
    } else if (Peek() == '\'') {
      ok = ReadLiteralString(key);
    } else {
      std::size_t start = pos_;
      while (pos_ < text_.size() && IsBareKeyChar(text_[pos_])) ++pos_;
      key.assign(text_.substr(start, pos_ - start));
      ok = !key.empty();
    }
    if (ok && key.starts_with('\x01')) soh_keys_.insert(key);
    return ok;
  }

  bool Value(Node& value, int depth) {
    if (depth > kMaxRecursion) return false;
    switch (Peek()) {
      case '"':
      case '\'':
        value.shape = Shape::kOther;
        return SkipString();
      case '[':
        value.shape = Shape::kArray;
        return Array(depth);
      case '{':
        value.shape = Shape::kTable;
        value.mark = Mark::kInline;
        return InlineTable(depth);
      default:
        value.shape = Shape::kOther;
        return SkipScalar();
    }
  }

  // Numbers, booleans, dates and times hold none of these characters (a
  // date and time may hold one blank).
  bool SkipScalar() {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || c == '\r') break;
      ++pos_;
    }
    return pos_ > start;
  }

  bool SkipString() {
    char quote = Peek();
    if (StartsWith(std::string(3, quote))) {
      pos_ += 3;
      while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c == '\\' && quote == '"') {
          pos_ += 2;
          continue;
        }
        if (c == quote) {
          std::size_t run = 0;
          while (pos_ + run < text_.size() && text_[pos_ + run] == quote) ++run;
          // Up to two quotes before the closing three belong to the content.
          pos_ += run >= 3 ? std::min<std::size_t>(run, 5) : run;
          if (run >= 3) return true;
          continue;
        }
        ++pos_;
      }
      return false;
    }
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') return false;
      if (c == '\\' && quote == '"') {
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == quote) return true;
    }
    return false;
  }

  // Blanks, line ends and comments between the values of an array.
  void SkipArraySpace() {
    while (true) {
      SkipBlanks();
      if (Peek() == '#') SkipComment();
      if (!SkipNewline()) return;
    }
  }

  bool Array(int depth) {
    ++pos_;
    while (true) {
      SkipArraySpace();
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      Node element;
      if (!Value(element, depth + 1)) return false;
      SkipArraySpace();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != ']') return false;
      ++pos_;
      return true;
    }
  }

  // The reader fills an inline table by the same walk as a table body, so
  // its dotted keys can reach an array written inside it.
  bool InlineTable(int depth) {
    ++pos_;
    SkipBlanks();
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    Node table;
    while (true) {
      if (!KeyValue(table, depth + 1)) return false;
      SkipBlanks();
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return false;
      ++pos_;
      SkipBlanks();
    }
  }

  std::optional<std::string> refusal_;
  std::vector<std::size_t> rewrites_;
  std::set<std::string> soh_keys_;  // the keys that could meet the later key
};

// Moves `from` into `into`, table into table where both hold one: later
// headers may have built sub-tables below a table of the rewritten body
// (`k.v = 1` in the body, then `[x.k.w]`), which the reader filed apart.
// Any other member on both sides is a clash the check refuses beforehand.
base::Status Merge(toml::table& into, toml::table& from, const std::string& path) {
  for (auto& [key, member] : from) {
    auto it = into.find(key);
    if (it == into.end()) {
      into.emplace(key, std::move(member));
      continue;
    }
    std::string member_path = path.empty() ? key : path + "." + key;
    if (!it->second.is_table() || !member.is_table()) {
      return base::Status(codes::kInvalidToml, member_path + " is defined twice");
    }
    base::Status status = Merge(it->second.as_table(), member.as_table(), member_path);
    if (!status.ok()) return status;
  }
  return base::OkStatus();
}

// Folds every body held under `later_key` below `value`, whose path is `path`.
base::Status Fold(toml::value& value, const std::string& later_key, std::string& path) {
  if (value.is_array()) {
    for (toml::value& element : value.as_array()) {
      base::Status status = Fold(element, later_key, path);
      if (!status.ok()) return status;
    }
    return base::OkStatus();
  }
  if (!value.is_table()) return base::OkStatus();
  auto& table = value.as_table();
  if (auto later = table.find(later_key); later != table.end() && later->second.is_table()) {
    toml::value body = std::move(later->second);
    table.erase(later);
    base::Status status = Merge(table, body.as_table(), path);
    if (!status.ok()) return status;
  }
  std::size_t length = path.size();
  for (auto& [key, member] : table) {
    if (length > 0) path.push_back('.');
    path.append(key);
    base::Status status = Fold(member, later_key, path);
    path.resize(length);
    if (!status.ok()) return status;
  }
  return base::OkStatus();
}

}  // namespace

TableCheck CheckTableDefinitions(std::string_view text) { return Scanner(text).Run(); }

base::Status FoldLaterDefinitions(toml::value& root, const std::string& later_key) {
  std::string path;
  return Fold(root, later_key, path);
}

std::string ApplyEdits(std::string_view text, std::vector<TextEdit> edits) {
  if (edits.empty()) return std::string(text);
  std::stable_sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t last = 0;
  for (const TextEdit& edit : edits) {
    out.append(text.substr(last, edit.begin - last));
    out.append(edit.replacement);
    last = edit.end;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace vorn_policy::resources::detail
